#include "text/width.hpp"

#include <algorithm>

#include "text/width_table.hpp"

namespace text {

std::size_t display_width(char32_t cp) noexcept {
  if (cp >= 0x20 && cp < 0x7F) {
    return 1;
  }
  const auto* begin = detail::width_ranges;
  const auto* end = begin + detail::width_range_count;
  const auto* after = std::upper_bound(
      begin, end, cp, [](char32_t c, const detail::width_range& r) { return c < r.first; });
  if (after == begin || cp > (after - 1)->last) {
    return 1;
  }
  return (after - 1)->width;
}

}  // namespace text

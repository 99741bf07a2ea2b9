#include <algorithm>

#include "text/ascii.hpp"
#include "text/case_table.hpp"
#include "text/text.hpp"

namespace text {

char32_t simple_lowercase(char32_t cp) noexcept {
  if (cp < 0x80) {
    return ascii::to_lower(cp);
  }
  const auto* begin = detail::lowercase_runs;
  const auto* end = begin + detail::lowercase_run_count;
  const auto* after = std::upper_bound(
      begin, end, cp, [](char32_t c, const detail::case_run& run) { return c < run.first; });
  if (after == begin) {
    return cp;
  }
  const auto& run = *(after - 1);
  const std::uint32_t offset = cp - run.first;
  if (offset % run.stride != 0 || offset / run.stride >= run.count) {
    return cp;
  }
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

std::string to_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const utf8_unit unit = decode_utf8(bytes);
    if (unit.valid) {
      append_utf8(out, simple_lowercase(unit.code_point));
    } else {
      out.push_back(bytes.front());
    }
    bytes.remove_prefix(unit.size);
  }
  return out;
}

}  // namespace text

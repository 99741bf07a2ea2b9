// Layout of the generated display width table (width_table.cpp, written by tools/gen_width
// from UnicodeData.txt, EastAsianWidth.txt and PropList.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace text::detail {

/// The code points first..last (inclusive) take `width` columns; ranges are sorted and do not
/// overlap, and code points in none of them take 1.
struct width_range {
  std::uint32_t first;
  std::uint32_t last;
  std::uint8_t width;
};

extern const width_range width_ranges[];
extern const std::size_t width_range_count;

}  // namespace text::detail

// Layout of the generated lowercase table (lowercase_table.cpp, written by
// tools/gen_lowercase from UnicodeData.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace text::detail {

/// `count` code points first, first + stride, ... each lowered by adding `delta`.
struct case_run {
  std::uint32_t first;
  std::uint16_t count;
  std::uint8_t stride;
  std::int32_t delta;
};

extern const case_run lowercase_runs[];
extern const std::size_t lowercase_run_count;

}  // namespace text::detail

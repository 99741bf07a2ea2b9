// What every escaper and their entry agree on: how much room a value's output can take, and
// the inert text written in place of a value a filter refuses. A leaf of the escape stage.
#pragma once

#include <cstddef>
#include <string_view>

namespace tmpl::detail {

/// The most bytes any single escaper (or a URL filter with its HTML layer) writes for `n`
/// bytes of input: six per byte (a byte written as \u00XX), and room for a fixed
/// replacement or a pair of quotes.
constexpr std::size_t most_output(std::size_t n) {
  return 6 * n + 32;
}

/// The inert replacements written by filters that refuse a value.
inline constexpr std::string_view blocked_url = "about:invalid#bloqueado";
inline constexpr std::string_view blocked_word = "bloqueado";

}  // namespace tmpl::detail

// The values of number and character constants written in actions, read from the lexer's
// tokens: integers in any base with "_" between digits, floating point in decimal or hex, and
// character constants (a code point).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::detail {

/// A number constant: an integer, or floating point when written with a fraction or an
/// exponent (hex integers never are).
struct number_literal {
  bool floating = false;
  std::int64_t integer = 0;
  double real = 0;
};

/// Reads a number token ("42", "-0x1F", "0o17", "017", "0b101", "1_000", "1.5", "1e3", ".5",
/// "0x1p-2"). Returns an empty string when it is one, else what is wrong, as a message says it.
std::string read_number(std::string_view text, number_literal& out);

/// Reads a character token ("'a'", "'\n'", "'\u00e1'", "'é'") as its code point. Returns an
/// empty string when it is one, else what is wrong.
std::string read_character(std::string_view text, std::int64_t& code_point);

}  // namespace tmpl::detail

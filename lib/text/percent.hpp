// Percent-encoding as URLs use it (RFC 3986): "%" and two hexadecimal digits for a byte, and
// the classes of characters that decide which bytes need it.
#pragma once

#include <string>
#include <string_view>

#include "text/ascii.hpp"

namespace text {

/// RFC 3986 unreserved: letters, digits, "-", ".", "_" and "~", which never need encoding.
constexpr bool is_url_unreserved(char c) noexcept {
  return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

/// RFC 3986 sub-delims: ! $ & ' ( ) * + , ; =
constexpr bool is_url_sub_delim(char c) noexcept {
  switch (c) {
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=': return true;
  default: return false;
  }
}

/// RFC 3986 gen-delims: : / ? # [ ] @
constexpr bool is_url_gen_delim(char c) noexcept {
  switch (c) {
  case ':':
  case '/':
  case '?':
  case '#':
  case '[':
  case ']':
  case '@': return true;
  default: return false;
  }
}

/// Whether `s` starts with a percent escape: "%" and two hexadecimal digits.
constexpr bool starts_with_percent_escape(std::string_view s) noexcept {
  return s.size() >= 3 && s[0] == '%' && ascii::is_hex(s[1]) && ascii::is_hex(s[2]);
}

/// Appends `in` to `out` with every byte that `keep(char)` refuses written as "%XX", in
/// upper-case hex.
template <class Keep>
void append_percent_encoded(std::string& out, std::string_view in, Keep keep) {
  for (const char c : in) {
    if (keep(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      const char escape[] = {'%', ascii::hex_digit(b >> 4U), ascii::hex_digit(b & 0xFU)};
      out.append(escape, sizeof escape);
    }
  }
}

/// Appends the percent-decoded `in` to `out`. Returns false, leaving `out` partly written,
/// when a "%" is not followed by two hexadecimal digits.
[[nodiscard]] bool append_percent_decoded(std::string& out, std::string_view in);

}  // namespace text

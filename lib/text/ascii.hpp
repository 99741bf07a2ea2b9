// ASCII character classes, case and white space for scanners of bytes or code points. Unlike
// <cctype> they take any character type, never depend on a locale and are defined for every
// value, bytes >= 0x80 (negative plain chars) included: those are never letters, digits or
// white space here.
#pragma once

#include <cstddef>
#include <string_view>

namespace text::ascii {

template <class C>
constexpr bool is_alpha(C c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class C>
constexpr bool is_digit(C c) noexcept {
  return c >= '0' && c <= '9';
}

template <class C>
constexpr bool is_alnum(C c) noexcept {
  return is_alpha(c) || is_digit(c);
}

template <class C>
constexpr bool is_hex(C c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// The value of a hexadecimal digit, or -1 when `c` is not one.
template <class C>
constexpr int hex_value(C c) noexcept {
  return is_digit(c)              ? static_cast<int>(c - '0')
         : (c >= 'a' && c <= 'f') ? static_cast<int>(c - 'a') + 10
         : (c >= 'A' && c <= 'F') ? static_cast<int>(c - 'A') + 10
                                  : -1;
}

/// The upper-case hexadecimal digit of the low four bits of `v`.
template <class U>
constexpr char hex_digit(U v) noexcept {
  return "0123456789ABCDEF"[static_cast<std::size_t>(v) & 0xFU];
}

/// The lower-case hexadecimal digit of the low four bits of `v`.
template <class U>
constexpr char hex_digit_lower(U v) noexcept {
  return "0123456789abcdef"[static_cast<std::size_t>(v) & 0xFU];
}

/// White space as HTML, MIME sniffing and URLs read it ("ASCII whitespace"): tab, line feed,
/// form feed, carriage return and space.
template <class C>
constexpr bool is_whitespace(C c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

/// `s` without the white space at its ends.
constexpr std::string_view trim_whitespace(std::string_view s) noexcept {
  while (!s.empty() && is_whitespace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_whitespace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

/// `c` with A-Z lowered; anything else as it is.
template <class C>
constexpr C to_lower(C c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<C>(c + ('a' - 'A')) : c;
}

/// Whether `a` and `b` are equal once A-Z are lowered in both.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) {
      return false;
    }
  }
  return true;
}

/// Whether `s` starts with `prefix`, A-Z lowered in both.
constexpr bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace text::ascii

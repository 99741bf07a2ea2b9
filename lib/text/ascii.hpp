// ASCII character classes for scanners of bytes or code points. Unlike <cctype> they take any
// character type, never depend on a locale and are defined for every value, bytes >= 0x80
// (negative plain chars) included: those are never letters or digits here.
#pragma once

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
  return is_digit(c)               ? static_cast<int>(c - '0')
         : (c >= 'a' && c <= 'f') ? static_cast<int>(c - 'a') + 10
         : (c >= 'A' && c <= 'F') ? static_cast<int>(c - 'A') + 10
                                  : -1;
}

}  // namespace text::ascii

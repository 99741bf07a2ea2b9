// UTF-8 text as byte strings: tolerant decoding, the Unicode simple lowercase mapping, and
// splitting at a separator. Nothing here depends on a locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

/// One unit read from the front of a byte string: a well-formed UTF-8 sequence, or a single
/// byte that does not start one.
struct utf8_unit {
  char32_t code_point;  ///< the scalar value, or the byte itself when !valid
  std::uint8_t size;    ///< bytes consumed: 1 to 4
  bool valid;
};

/// Decodes the first unit of `bytes`, which must not be empty. Overlong forms, surrogates and
/// values above U+10FFFF are not valid; an invalid unit always has size 1, so the bytes after it
/// are read again on their own.
[[nodiscard]] utf8_unit decode_utf8(std::string_view bytes) noexcept;

/// Appends the UTF-8 encoding of the scalar value `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

/// Returns the Unicode simple lowercase mapping of `cp` (UnicodeData.txt field 13), or `cp`
/// itself when it has none. One code point to one; no locale or special casing.
[[nodiscard]] char32_t simple_lowercase(char32_t cp) noexcept;

/// Lowers `bytes` code point by code point with simple_lowercase; bytes that are not valid
/// UTF-8 are copied through unchanged.
[[nodiscard]] std::string to_lower(std::string_view bytes);

/// Returns the text before the first `separator`, or all of `bytes` when there is none.
[[nodiscard]] constexpr std::string_view first_piece(std::string_view bytes,
                                                     char separator) noexcept {
  return bytes.substr(0, bytes.find(separator));
}

}  // namespace text

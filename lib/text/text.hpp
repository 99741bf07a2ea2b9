// UTF-8 text as byte strings: the Unicode simple lowercase mapping and splitting at a
// separator, plus the UTF-8 reading of utf8.hpp. Nothing here depends on a locale.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace text {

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

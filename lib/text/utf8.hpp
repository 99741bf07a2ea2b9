// UTF-8 as byte strings: which bytes are well-formed, tolerant decoding, encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

/// The length of the well-formed UTF-8 sequence at the front of `s` (1 for an ASCII byte), or
/// 0 when there is none: an empty `s`, a stray continuation byte, a truncated sequence, an
/// overlong form, a surrogate or a value above U+10FFFF.
constexpr std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) {
    return 0;
  }
  const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0U) == 0x80U; };
  const unsigned b0 = byte(0);
  if (b0 < 0x80U) {
    return 1;
  }
  if (b0 >= 0xC2U && b0 <= 0xDFU) {
    return s.size() >= 2 && continuation(1) ? 2 : 0;
  }
  if (b0 >= 0xE0U && b0 <= 0xEFU) {
    if (s.size() < 3 || !continuation(1) || !continuation(2)) {
      return 0;
    }
    const unsigned b1 = byte(1);
    return (b0 == 0xE0U && b1 < 0xA0U) || (b0 == 0xEDU && b1 >= 0xA0U) ? 0 : 3;
  }
  if (b0 >= 0xF0U && b0 <= 0xF4U) {
    if (s.size() < 4 || !continuation(1) || !continuation(2) || !continuation(3)) {
      return 0;
    }
    const unsigned b1 = byte(1);
    return (b0 == 0xF0U && b1 < 0x90U) || (b0 == 0xF4U && b1 >= 0x90U) ? 0 : 4;
  }
  return 0;  // a continuation byte, C0/C1 (always overlong) or F5..FF
}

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

}  // namespace text

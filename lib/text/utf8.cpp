#include "text/text.hpp"

namespace text {

namespace {

constexpr bool is_continuation(unsigned char b) noexcept {
  return (b & 0xC0U) == 0x80U;
}

}  // namespace

utf8_unit decode_utf8(std::string_view bytes) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const utf8_unit invalid{b0, 1, false};
  if (b0 < 0x80U) {
    return {b0, 1, true};
  }
  std::size_t size = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2U && b0 <= 0xDFU) {
    size = 2;
    cp = b0 & 0x1FU;
    min = 0x80;
  } else if (b0 >= 0xE0U && b0 <= 0xEFU) {
    size = 3;
    cp = b0 & 0x0FU;
    min = 0x800;
  } else if (b0 >= 0xF0U && b0 <= 0xF4U) {
    size = 4;
    cp = b0 & 0x07U;
    min = 0x10000;
  } else {
    return invalid;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (bytes.size() < size) {
    return invalid;
  }
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(b)) {
      return invalid;
    }
    cp = (cp << 6) | (b & 0x3FU);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return invalid;
  }
  return {cp, static_cast<std::uint8_t>(size), true};
}

void append_utf8(std::string& out, char32_t cp) {
  auto put = [&out](char32_t v) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
  };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

}  // namespace text

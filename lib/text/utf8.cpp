#include "text/utf8.hpp"

namespace text {

utf8_unit decode_utf8(std::string_view bytes) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const std::size_t size = utf8_sequence_length(bytes);
  if (size == 0) {
    return {b0, 1, false};
  }
  // The lead byte's payload: 7, 5, 4 or 3 bits for sequences of 1 to 4 bytes.
  constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = b0 & lead_mask[size];
  for (std::size_t i = 1; i < size; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3FU);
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

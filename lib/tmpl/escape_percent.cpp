// The percent-encoders of URL parts and paths.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "text/ascii.hpp"
#include "text/percent.hpp"
#include "tmpl/escape_blocks.hpp"

namespace tmpl::detail {

namespace {

using text::is_url_unreserved;
using text::ascii::hex_digit;

// Byte classes of the percent-encoders: 0 stays, 1 is encoded.
template <class Pred>
constexpr byte_classes make_byte_set(Pred keep) {
  byte_classes t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[b] = b < 128 && keep(static_cast<char>(b)) ? 0 : 1;
  }
  return t;
}

constexpr byte_classes url_part_keeps = make_byte_set(is_url_unreserved);
constexpr byte_classes url_path_keeps = make_byte_set(
    [](char c) { return is_url_unreserved(c) || c == '/' || c == '@' || c == ':' || c == '+'; });

/// What a percent-encoder writes for each byte, as one word of up to four bytes (the byte
/// itself or "%XX", padded) and its length, so that writing into reserved room takes no
/// branch: every byte stores a whole word and moves on by the length.
struct percent_words {
  std::array<std::array<char, 4>, 256> word{};
  std::array<std::uint8_t, 256> length{};
};

constexpr percent_words make_percent_words(const byte_classes& keep) {
  percent_words t;
  for (std::size_t b = 0; b < 256; ++b) {
    if (keep[b] == 0) {
      t.word[b] = {static_cast<char>(b)};
      t.length[b] = 1;
    } else {
      t.word[b] = {'%', hex_digit(b >> 4U), hex_digit(b & 0xFU)};
      t.length[b] = 3;
    }
  }
  return t;
}

constexpr percent_words url_part_words = make_percent_words(url_part_keeps);
constexpr percent_words url_path_words = make_percent_words(url_path_keeps);

#if TMPL_SIMD && defined(__SSE2__)
/// The mask of the percent-encoders: bit b set when byte b is not unreserved (with `path`,
/// not unreserved nor "/", "@", ":" or "+"). Non-ASCII bytes are all encoded.
template <bool path>
struct percent_mask {
  static constexpr bool keeps_two_byte_letters = false;
  [[gnu::always_inline]] unsigned operator()(__m128i v) const {
    const __m128i letter = bytes_in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i marks =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('~')));
    __m128i kept = _mm_or_si128(letter, marks);
    if constexpr (path) {
      // "-" "." "/" and the digits ":" are two ranges; then "@" and "+".
      kept = _mm_or_si128(
          _mm_or_si128(kept, bytes_in(v, '-', '/')),
          _mm_or_si128(bytes_in(v, '0', ':'), _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('@')),
                                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('+')))));
    } else {
      kept = _mm_or_si128(_mm_or_si128(kept, bytes_in(v, '-', '.')), bytes_in(v, '0', '9'));
    }
    return ~static_cast<unsigned>(_mm_movemask_epi8(kept)) & 0xFFFFU;
  }
};

/// The bytes percent_mask's compares leave unmarked: those whose bit 0x20 set gives "a".."z",
/// "_", "~", and the ranges "-".."." and "0".."9" (with `path`, "-".."/", "0"..":", "@" and
/// "+"). They must be the bytes the encoder's table keeps.
template <bool path>
constexpr bool percent_mask_matches() {
  for (std::size_t b = 0; b < 256; ++b) {
    bool kept = (b < 0x80 && (b | 0x20U) >= 'a' && (b | 0x20U) <= 'z') || b == '_' || b == '~';
    if constexpr (path) {
      kept = kept || (b >= '-' && b <= '/') || (b >= '0' && b <= ':') || b == '@' || b == '+';
    } else {
      kept = kept || (b >= '-' && b <= '.') || (b >= '0' && b <= '9');
    }
    if (kept != ((path ? url_path_keeps : url_part_keeps)[b] == 0)) {
      return false;
    }
  }
  return true;
}
static_assert(percent_mask_matches<false>() && percent_mask_matches<true>());

/// Copies the front of `in` that `mask_of` leaves alone into reserved room at `to`, a block
/// at a time, each block stored whole where it goes (bytes stored past the front are
/// overwritten by what the caller writes next); the last bytes are read as one block ending
/// at the value's end (or as two words), so nothing past the value is read. Returns the
/// length of the front, `to` moved past it. Against the last bytes walked by their table,
/// the block read at the end buys 6956 -> 6941 instructions a render on the 2 KB page, 2380
/// -> 2307 on the example and 53768 -> 53513 on the dense one; against each block copied
/// once its mask is known, the store first buys 6952 -> 6941 and 53557 -> 53513, and costs
/// 2306 -> 2307 on the example (compare.sh --instructions, on 686af96).
template <class Mask>
[[gnu::always_inline]] inline std::size_t copy_kept_front(std::string_view in, char*& to,
                                                          Mask mask_of) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t pos = 0;
  while (size - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    const unsigned mask = mask_of(v);
    if (mask != 0) {
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      to += plain;
      return pos + plain;
    }
    pos += 16;
    to += 16;
  }
  const std::size_t left = size - pos;
  const unsigned mask =
      size >= 16
          ? mask_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size - 16))) >> (16 - left)
          : classify_short(s, size, mask_of).special;
  const std::size_t plain = mask == 0 ? left : static_cast<std::size_t>(std::countr_zero(mask));
  out_buffer::copy(to, s + pos, plain);
  to += plain;
  return pos + plain;
}

/// Percent-encodes into reserved room: the kept front a block at a time, each block stored
/// whole where it goes, then from the first byte to encode on every byte stores a whole word
/// from `t`. Values in URLs are short, and where they have one byte to encode they often have
/// many (spaces, non-ASCII letters), each of which would cost a walk between changed bytes a
/// branch and two copies. The blocks buy 7009 -> 6941 instructions a render on the 2 KB page,
/// 2419 -> 2307 on the example and 54113 -> 53513 on the dense one (compare.sh
/// --instructions, on 686af96).
template <bool path>
[[gnu::always_inline]] inline char* percent_encode_blocks(std::string_view in, char* to,
                                                          const percent_words& t) {
  const std::size_t kept = copy_kept_front(in, to, percent_mask<path>{});
  for (const char c : in.substr(kept)) {
    std::memcpy(to, t.word[byte(c)].data(), 4);
    to += t.length[byte(c)];
  }
  return to;
}
#endif

}  // namespace

constinit const std::array<short_text, 256> percent_escapes = [] {
  std::array<short_text, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char e[] = {'%', hex_digit(b >> 4U), hex_digit(b & 0xFU)};
    t[b] = short_text(std::string_view(e, sizeof e));
  }
  return t;
}();

/// percent_encode into reserved room.
template <bool path>
[[gnu::always_inline]] inline char* percent_encode_into(std::string_view in, char* to) {
  const percent_words& t = path ? url_path_words : url_part_words;
#if TMPL_SIMD && defined(__SSE2__)
  if (in.size() >= 8) {
    return percent_encode_blocks<path>(in, to, t);
  }
#endif
  // The plain front is copied as one run; from the first byte to encode on, every byte
  // stores a whole word: values in URLs are short, and where they have one byte to encode
  // they often have many (spaces, non-ASCII letters), each of which would cost the loop
  // between changed bytes a branch and two copies. The word per byte, here and after the
  // blocks, buys 7029 -> 6941 instructions a render on the 2 KB page, 2311 -> 2307 on the
  // example and 54273 -> 53513 on the dense one against that loop (compare.sh
  // --instructions, on 686af96).
  const std::size_t plain =
      skip_plain(in.data(), 0, in.size(), path ? url_path_keeps : url_part_keeps);
  out_buffer::copy(to, in.data(), plain);
  to += plain;
  for (const char c : in.substr(plain)) {
    std::memcpy(to, t.word[byte(c)].data(), 4);
    to += t.length[byte(c)];
  }
  return to;
}

/// Percent-encodes every byte that the kept set does not hold.
template <class W>
void percent_encode(std::string_view in, W& w, bool path) {
  if constexpr (std::is_same_v<W, raw_writer>) {
    w.move_to(path ? percent_encode_into<true>(in, w.cursor())
                   : percent_encode_into<false>(in, w.cursor()));
  } else {
    escape_bytes(in, w, path ? url_path_keeps : url_part_keeps, [&](std::size_t i) -> special {
      return {1, &percent_escapes[byte(in[i])]};
    });
  }
}

void url_part_route(const escaper_chain& /*chain*/, std::string_view value, out_buffer& out) {
  write_into_room_or_buffer(
      value, out,
      [](std::string_view in, char* room) { return percent_encode_into<false>(in, room); },
      [](std::string_view in, buffer_writer& w) { percent_encode(in, w, false); });
}

void url_path_route(const escaper_chain& /*chain*/, std::string_view value, out_buffer& out) {
  write_into_room_or_buffer(
      value, out,
      [](std::string_view in, char* room) { return percent_encode_into<true>(in, room); },
      [](std::string_view in, buffer_writer& w) { percent_encode(in, w, true); });
}

template void percent_encode(std::string_view, buffer_writer&, bool);
template void percent_encode(std::string_view, raw_writer&, bool);

}  // namespace tmpl::detail

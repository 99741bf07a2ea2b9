// The escapers' walk sixteen bytes at a time, where the build has SSE2: a block's bytes are
// classified by a few compares instead of sixteen table lookups. escape_bytes_fast() picks it
// or the byte walk of escape_toolkit.hpp for each value.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "tmpl/escape_toolkit.hpp"
#include "tmpl/out_buffer.hpp"

#if TMPL_SIMD && defined(__SSE2__)
#  include <bit>

#  include <emmintrin.h>
#endif

namespace tmpl::detail {

#if TMPL_SIMD && defined(__SSE2__)
/// Bytes of a block as bit masks, bit b for byte b: those the escaper does not leave alone
/// (any non-ASCII byte among them), and the lead (C2..DF) and continuation (80..BF) bytes of
/// two-byte UTF-8 sequences.
struct block_bytes {
  unsigned special;
  unsigned lead;
  unsigned continuation;
};

/// Lanes of `v` whose bytes lie in lo..hi (ASCII bounds): shifted so that lo becomes the
/// least signed byte, the range is one signed compare, and no byte outside it lands in it.
[[gnu::always_inline]] inline __m128i bytes_in(__m128i v, char lo, char hi) {
  const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-0x80 + (hi - lo) + 1)));
}

/// block_bytes of `v` for an escaper whose `classify(v)` gives the special bytes.
template <class Classify>
[[gnu::always_inline]] inline block_bytes classify_block(__m128i v, Classify classify) {
  const unsigned special = classify(v);
  if (!Classify::keeps_two_byte_letters || _mm_movemask_epi8(v) == 0) {
    return {special, 0, 0};  // all ASCII, as most blocks are
  }
  // As signed bytes, the continuation bytes 80..BF are those below C0 (-64), and the lead
  // bytes C2..DF lie between C1 (-63) and E0 (-32).
  const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC1))),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0))));
  const __m128i continuation = _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(0xC0)));
  return {special, static_cast<unsigned>(_mm_movemask_epi8(lead)),
          static_cast<unsigned>(_mm_movemask_epi8(continuation))};
}

/// The bytes escape_blocks_into looks at: the special ones but those of a two-byte sequence that
/// lies whole in the block. These are the letters of most accented text, which the escapers
/// leave as they are, and which the scalar walk, taking every such lead byte as the start of
/// a sequence, leaves alone too. A lead byte in the last place is left to the walk, which
/// reads past the block.
[[gnu::always_inline]] inline unsigned to_look_at(const block_bytes& b) {
  const unsigned followed = b.lead & (b.continuation >> 1U);
  return b.special & ~(followed | (followed << 1U));
}

/// The masks of the `n` bytes from `s`, 8 <= n <= 16, read as two words of eight bytes: the
/// first word gives bits 0..7, the last bits n-8..n-1.
template <class Classify>
[[gnu::always_inline]] inline block_bytes classify_short(const char* s, std::size_t n,
                                                         Classify classify) {
  const __m128i v =
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + n - 8)));
  const block_bytes lanes = classify_block(v, classify);
  const auto place = [n](unsigned m) { return (m & 0xFFU) | ((m >> 8U) << (n - 8)); };
  return {place(lanes.special), place(lanes.lead), place(lanes.continuation)};
}

/// The mask of escape_blocks_into for text_classes-style tables (JavaScript and CSS text): bit b
/// set when byte b is neither an ASCII letter or digit nor a space.
struct not_alnum_space {
  static constexpr bool keeps_two_byte_letters = true;
  [[gnu::always_inline]] unsigned operator()(__m128i v) const {
    const __m128i letter = bytes_in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i digit = bytes_in(v, '0', '9');
    const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    const __m128i kept = _mm_or_si128(_mm_or_si128(letter, digit), space);
    return ~static_cast<unsigned>(_mm_movemask_epi8(kept)) & 0xFFFFU;
  }
};

/// escape_bytes into reserved room sixteen bytes at a time, for values of at least eight
/// bytes: `classify(v)` has bit b set when the classes do not leave byte b of v alone. Finding
/// the next byte to look at is most of the work on plain text, and one compare of a block
/// replaces sixteen table lookups; the bytes that at(i) takes together with the one at i (the
/// rest of a non-ASCII sequence) are taken off the mask, so accented text costs one step per
/// letter. Each block of the input is stored whole where its bytes go before its mask is
/// looked at: on plain text that
/// store is the copy, and at a special byte the output goes on from there, overwriting the
/// rest, with the next block read from the byte after. The room holds the most the escaper
/// writes and more than a block besides, so a block stored near its end stays inside. The
/// last bytes (or a value shorter than a block) are read as one overlapping block or two
/// words, never past the value, and written as runs between the special bytes.
template <class Classify, class At>
[[gnu::always_inline]] inline char* escape_blocks_into(std::string_view in, char* to,
                                                       Classify classify, At at) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t pos = 0;  // every byte before it is written, and `to` is where the next goes
  while (size - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    const block_bytes classified = classify_block(v, classify);
    const unsigned mask = to_look_at(classified);
    if (mask == 0) {
      pos += 16;
      to += 16;
      continue;
    }
    const auto j = static_cast<std::size_t>(std::countr_zero(mask));
    if (j == 15 && (classified.lead & 0x8000U) != 0) {
      // An accented letter across the end of the block: it is whole in the next one.
      pos += 15;
      to += 15;
      continue;
    }
    pos += j;
    to += j;
    const special sp = at(pos);
    if (sp.rep != nullptr) {
      std::memcpy(to, sp.rep->bytes.data(), sp.rep->bytes.size());
      to += sp.rep->size;
    } else {
      // Kept as it is: the block holds its first bytes, not always all of them.
      for (std::size_t k = 16 - j; k < sp.length; ++k) {
        to[k] = s[pos + k];
      }
      to += sp.length;
    }
    pos += sp.length;
  }
  if (pos == size) {
    return to;
  }
  // Fewer than sixteen bytes are left: one mask for all of them.
  const std::size_t left = size - pos;
  unsigned mask = 0;
  if (size >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size - 16));
    mask = to_look_at(classify_block(v, classify)) >> (16 - left);
  } else {
    mask = to_look_at(classify_short(s, size, classify));
  }
  std::size_t run = pos;
  while (mask != 0) {
    const std::size_t j = pos + static_cast<std::size_t>(std::countr_zero(mask));
    const special sp = at(j);
    if (sp.rep != nullptr) {
      out_buffer::copy_short(to, s + run, j - run);
      to += j - run;
      std::memcpy(to, sp.rep->bytes.data(), sp.rep->bytes.size());
      to += sp.rep->size;
      run = j + sp.length;
    }
    const std::size_t after = j + sp.length - pos;
    if (after >= left) {
      break;
    }
    mask &= ~0U << after;
  }
  // What is left lies within the last sixteen bytes.
  out_buffer::copy_short(to, s + run, size - run);
  return to + (size - run);
}
#else
/// Builds without SIMD walk the byte classes only.
struct not_alnum_space {};
#endif

/// escape_bytes, sixteen bytes at a time into reserved room where the build has the
/// instructions and the value is long enough; `classify` is as for escape_blocks_into (unused in
/// builds without SIMD, where it may have no call operator).
template <class W, class Classify, class At>
[[gnu::always_inline]] inline void escape_bytes_fast(std::string_view in, W& w,
                                                     const byte_classes& classes,
                                                     [[maybe_unused]] Classify classify, At at) {
#if TMPL_SIMD && defined(__SSE2__)
  // Into room only: buys 7441 -> 7009 instructions a render on the 2 KB page, 2726 -> 2323
  // on the example and 55086 -> 53792 on the dense one (compare.sh --instructions, on
  // 6a9a08f). Through the buffer, as a value takes when the buffer lacks room, no page
  // changed.
  if constexpr (std::is_same_v<W, raw_writer>) {
    if (in.size() >= 8) {
      w.move_to(escape_blocks_into(in, w.cursor(), classify, at));
      return;
    }
  }
#endif
  // Into reserved room, the walk writes through a copy of the writer whose address is not
  // taken, so that its cursor may stay in a register: the stores of bytes could otherwise
  // alias it, and each would wait for the cursor's store and load.
  std::conditional_t<std::is_same_v<W, raw_writer>, raw_writer, W&> out = w;
  escape_bytes(in, out, classes, at);
  if constexpr (std::is_same_v<W, raw_writer>) {
    w = out;
  }
}

}  // namespace tmpl::detail

// What the escapers share: the two ways they write (into reserved room, or through the output
// buffer), the byte classes that say which bytes stay, the one loop that walks a value between
// the bytes that change, and the escapers themselves, each defined in the file of its
// language and made for both writers there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "tmpl/escape.hpp"
#include "tmpl/out_buffer.hpp"

#if TMPL_SIMD && defined(__SSE2__)
#  include <bit>

#  include <emmintrin.h>
#endif

namespace tmpl::detail {

constexpr unsigned char byte(char c) {
  return static_cast<unsigned char>(c);
}

/// A replacement of at most eight bytes, padded, so that a writer with room copies one word.
struct short_text {
  std::array<char, 8> bytes{};
  std::size_t size = 0;

  constexpr short_text() = default;
  constexpr explicit short_text(std::string_view s) {
    for (const char c : s) {
      bytes[size++] = c;
    }
  }
  constexpr std::string_view view() const { return {bytes.data(), size}; }
};

/// Writes escaper output straight into an out_buffer.
class buffer_writer {
 public:
  explicit buffer_writer(out_buffer& out) : out_(out) {}
  /// Bytes of the input, unchanged.
  void run(const char* p, std::size_t n) { out_.write(std::string_view(p, n)); }
  /// Text that replaces some input.
  void put(std::string_view rep) { out_.write(rep); }
  void put_short(const short_text& rep) { out_.write(rep.view()); }

 private:
  out_buffer& out_;
};

/// Writes escaper output into room reserved in an out_buffer, without bounds checks.
class raw_writer {
 public:
  explicit raw_writer(char* to) : to_(to) {}
  void run(const char* p, std::size_t n) {
    out_buffer::copy(to_, p, n);
    to_ += n;
  }
  void put(std::string_view rep) { run(rep.data(), rep.size()); }
  /// The reserved room holds any short text whole: the padding is overwritten later.
  void put_short(const short_text& rep) {
    std::memcpy(to_, rep.bytes.data(), rep.bytes.size());
    to_ += rep.size;
  }
  char* end() const { return to_; }
  /// For escapers that write byte by byte: where writing goes on, and where it stopped.
  char* cursor() const { return to_; }
  void move_to(char* to) { to_ = to; }

 private:
  char* to_;
};

/// A class for every byte value: 0 leaves the byte as it is; escapers give other values
/// meanings of their own.
using byte_classes = std::array<std::uint8_t, 256>;

/// The class, in the tables of escapers that check non-ASCII text, of a byte >= 0x80.
inline constexpr std::uint8_t utf8_start = 1;

/// The first index at or after `i` of a byte that `classes` does not leave alone, or `size`.
[[gnu::always_inline]] inline std::size_t skip_plain(const char* s, std::size_t i, std::size_t size,
                                                     const byte_classes& classes) {
  while (i + 4 <= size && (classes[byte(s[i])] | classes[byte(s[i + 1])] | classes[byte(s[i + 2])] |
                           classes[byte(s[i + 3])]) == 0) {
    i += 4;
  }
  while (i < size && classes[byte(s[i])] == 0) {
    ++i;
  }
  return i;
}

/// What an escaper does at a byte its classes do not leave alone: `length` bytes from there
/// are written as `rep`, or left as they are when `rep` is null.
struct special {
  std::size_t length;
  const short_text* rep;
};

/// The loop of the escapers: walks `in`, copying runs of bytes that `classes` leaves alone
/// as single pieces, and asks `at(i)` what becomes of the bytes at each other index i.
template <class W, class At>
[[gnu::always_inline]] inline void escape_bytes(std::string_view in, W& w,
                                                const byte_classes& classes, At at) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    i = skip_plain(s, i, size, classes);
    if (i == size) {
      break;
    }
    const special sp = at(i);
    if (sp.rep != nullptr) {
      w.run(s + run, i - run);
      w.put_short(*sp.rep);
      run = i + sp.length;
    }
    i += sp.length;
  }
  w.run(s + run, size - run);
}

#if TMPL_SIMD && defined(__SSE2__)
/// Bit b set when byte b of `v` belongs to a well-formed two-byte UTF-8 sequence that lies
/// whole in the block: a lead byte C2..DF and the continuation byte after it. These are the
/// letters of most accented text, which the escapers leave as they are: the scalar walk,
/// which takes every such lead byte as the start of a sequence, leaves both bytes alone too.
/// A lead byte in the last place is left to the walk, which reads past the block.
[[gnu::always_inline]] inline unsigned two_byte_sequences(__m128i v) {
  if (_mm_movemask_epi8(v) == 0) {
    return 0;  // all ASCII, as most blocks are
  }
  // Signed compares after flipping the sign bit compare the bytes as unsigned.
  const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(flipped, _mm_set1_epi8(0xC2 - 0x80 - 1)),
                                     _mm_cmplt_epi8(flipped, _mm_set1_epi8(0xDF - 0x80 + 1)));
  const __m128i continuation =
      _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                     _mm_set1_epi8(static_cast<char>(0x80)));
  const unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
  const unsigned followed = leads & (static_cast<unsigned>(_mm_movemask_epi8(continuation)) >> 1U);
  return followed | (followed << 1U);
}
#endif

/// The mask of escape_blocks for text_classes-style tables (JavaScript and CSS text): bit b
/// set when at[b] is neither an ASCII letter or digit nor a space.
struct not_alnum_space {
#if TMPL_SIMD && defined(__SSE2__)
  [[gnu::always_inline]] unsigned operator()(const char* at) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed compares: bytes >= 0x80 are negative and so in neither range.
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    const __m128i kept = _mm_or_si128(_mm_or_si128(letter, digit), space);
    return ~(static_cast<unsigned>(_mm_movemask_epi8(kept)) | two_byte_sequences(v)) & 0xFFFFU;
  }
#endif
};

#if TMPL_SIMD && defined(__SSE2__)
/// escape_bytes sixteen bytes at a time, for values of at least sixteen bytes: `mask_of(p)`
/// has bit b set when the classes do not leave p[b] alone, but for bytes that at() would
/// leave alone with the byte before them (two_byte_sequences). Finding the next byte to
/// look at is most of the work on plain text, and one compare of a block replaces sixteen
/// table lookups; the bytes that at(i) takes together with the one at i (the rest of a
/// non-ASCII sequence) are taken off the mask, so accented text costs one step per letter.
template <class W, class Mask, class At>
[[gnu::always_inline]] inline void escape_blocks(std::string_view in, W& w, Mask mask_of, At at) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t run = 0;
  std::size_t next = 0;  // the first byte not yet looked at
  while (next < size) {
    // The last block may overlap the one before: its bytes before `next` are done.
    const std::size_t base = next + 16 <= size ? next : size - 16;
    unsigned mask = mask_of(s + base) & (~0U << (next - base));
    next = base + 16;
    while (mask != 0) {
      const std::size_t j = base + static_cast<std::size_t>(std::countr_zero(mask));
      const special sp = at(j);
      if (sp.rep != nullptr) {
        w.run(s + run, j - run);
        w.put_short(*sp.rep);
        run = j + sp.length;
      }
      const std::size_t after = j + sp.length;
      if (after >= base + 16) {
        next = after;  // what at(j) took ends in a later block
        break;
      }
      mask &= ~0U << (after - base);
    }
  }
  w.run(s + run, size - run);
}
#endif

/// escape_bytes, sixteen bytes at a time where the build has the instructions and the value is
/// long enough; `mask_of` is as for escape_blocks (unused in builds without SIMD, where it
/// may have no call operator).
template <class W, class Mask, class At>
[[gnu::always_inline]] inline void escape_bytes_fast(std::string_view in, W& w,
                                                     const byte_classes& classes,
                                                     [[maybe_unused]] Mask mask_of, At at) {
  // Into reserved room, the walk writes through a copy of the writer whose address is not
  // taken, so that its cursor may stay in a register: the stores of bytes could otherwise
  // alias it, and each would wait for the cursor's store and load.
  std::conditional_t<std::is_same_v<W, raw_writer>, raw_writer, W&> out = w;
#if TMPL_SIMD && defined(__SSE2__)
  if (in.size() >= 16) {
    escape_blocks(in, out, mask_of, at);
  } else {
    escape_bytes(in, out, classes, at);
  }
#else
  escape_bytes(in, out, classes, at);
#endif
  if constexpr (std::is_same_v<W, raw_writer>) {
    w = out;
  }
}

/// Writes `in` when `ok`, else the inert `blocked`.
template <class W>
void write_or_block(W& out, std::string_view in, bool ok, std::string_view blocked) {
  if (ok) {
    out.run(in.data(), in.size());
  } else {
    out.put(blocked);
  }
}

// The escapers, for W = buffer_writer or raw_writer.

/// HTML text or a quoted attribute value; with `unquoted`, an unquoted attribute value.
template <class W>
void escape_html(std::string_view in, W& w, bool unquoted);

/// Text inside a JavaScript string, template literal or regular expression.
template <class W>
void escape_js_text(std::string_view in, W& w);

/// Text inside a CSS string.
template <class W>
void escape_css_text(std::string_view in, W& w);

/// Whether `in` is one or more CSS keywords, quantities, colours or names.
bool css_value_ok(std::string_view in);

/// Percent-encodes all but unreserved characters; with `path`, also keeps / @ : +.
template <class W>
void percent_encode(std::string_view in, W& w, bool path);

/// A whole URL: a relative one or one of a safe scheme, normalised; with `html`, also escaped
/// for an HTML attribute value in the same pass.
template <class W>
void filter_url_start(std::string_view in, W& w, bool html);

/// A whole srcset list of safe URLs, normalised.
template <class W>
void filter_srcset(std::string_view in, W& w);

/// Whether `d` is a width, density or height descriptor of a srcset candidate.
bool descriptor_ok(std::string_view d);

}  // namespace tmpl::detail

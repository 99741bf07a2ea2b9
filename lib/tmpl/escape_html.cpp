// The HTML escaper: text and attribute values.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "text/html.hpp"
#include "text/utf8.hpp"
#include "tmpl/escapers.hpp"

#if TMPL_SIMD && defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace tmpl::detail {

namespace {

/// A byte the HTML escapers replace, and its replacement.
struct replaced_byte {
  char c;
  std::string_view with;
};

/// What both escapers replace: NUL (and, by its class, any byte that starts no well-formed
/// UTF-8 sequence) by U+FFFD, the characters that end text or a quoted value by references.
constexpr replaced_byte quoted_replacements[] = {
    {'\0', "\xEF\xBF\xBD"},           {'&', text::html_reference('&')},
    {'<', text::html_reference('<')}, {'>', text::html_reference('>')},
    {'"', text::html_reference('"')}, {'\'', text::html_reference('\'')},
};
/// What ends an unquoted value, or could be read as part of the next attribute.
constexpr replaced_byte unquoted_replacements[] = {
    {'\t', "&#9;"}, {'\n', "&#10;"}, {'\f', "&#12;"}, {'\r', "&#13;"},
    {' ', "&#32;"}, {'=', "&#61;"},  {'`', "&#96;"},
};

// Byte classes of the HTML escapers: 0 stays, utf8_start starts a non-ASCII sequence to
// check, any other value indexes html_replacements: the quoted replacements from
// replacement_class on, then the unquoted ones.
constexpr std::uint8_t replacement_class = 2;

constexpr auto html_replacements = [] {
  std::array<short_text,
             replacement_class + std::size(quoted_replacements) + std::size(unquoted_replacements)>
      t{};
  std::size_t k = replacement_class;
  for (const replaced_byte& r : quoted_replacements) {
    t[k++] = short_text(r.with);
  }
  for (const replaced_byte& r : unquoted_replacements) {
    t[k++] = short_text(r.with);
  }
  return t;
}();

constexpr byte_classes html_classes(bool unquoted) {
  byte_classes t{};
  for (std::size_t b = 0x80; b < 256; ++b) {
    t[b] = utf8_start;
  }
  std::uint8_t k = replacement_class;
  for (const replaced_byte& r : quoted_replacements) {
    t[byte(r.c)] = k++;
  }
  for (const replaced_byte& r : unquoted_replacements) {
    t[byte(r.c)] = unquoted ? k : 0;
    ++k;
  }
  return t;
}
constexpr auto html_quoted = html_classes(false);
constexpr auto html_unquoted = html_classes(true);

/// What becomes of the byte at in[i], which `classes` does not leave alone.
[[gnu::always_inline]] inline special html_special(std::string_view in, std::size_t i,
                                                   const byte_classes& classes) {
  std::uint8_t k = classes[byte(in[i])];
  if (k == utf8_start) {
    const std::size_t n = text::utf8_sequence_length(in.substr(i));
    if (n != 0) {
      return {n, nullptr};
    }
    k = replacement_class;
  }
  return {1, &html_replacements[k]};
}

#if TMPL_SIMD && defined(__SSE2__)
/// Bit b set when at[b] is a byte html_quoted does not leave alone: NUL, '"', '&' or '\'',
/// '<' or '>', and (the sign bit) any non-ASCII byte.
[[gnu::always_inline]] inline unsigned html_special_mask(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i zero = _mm_setzero_si128();
  const __m128i quot = _mm_set1_epi8('"');
  const __m128i amp = _mm_set1_epi8('\'');   // '&' | 1 and '\'' | 1
  const __m128i angle = _mm_set1_epi8('>');  // '<' | 2 and '>' | 2
  const __m128i m =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, quot)),
                   _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), amp),
                                _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), angle)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(m, v)));
}

/// The quoted escaper, sixteen bytes at a time, for values of at least sixteen bytes. Most
/// values written into HTML are plain text, so finding the next byte to replace is most of
/// the work: one compare of a block stands for sixteen table lookups, and the gain grows with
/// the plain runs. Measured with tmpl_bench under callgrind: 12.4k instructions per render of
/// the 2 KB page against 12.8k for the scalar loop, 345k against 348k for the value-dense page
/// (short values). PROJECT_SIMD=OFF builds without it.
template <class W>
void escape_html_blocks(std::string_view in, W& w) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t run = 0;
  std::size_t i = 0;
  // Each block of sixteen bytes is read once; its mask names the bytes to look at, among them
  // the rest of non-ASCII sequences, which are skipped once their start is checked.
  std::size_t block = 0;
  while (block < size) {
    // The last block may overlap the one before: its bytes before `block` are done.
    const std::size_t base = block + 16 <= size ? block : size - 16;
    unsigned mask = html_special_mask(s + base) & (~0U << (block - base));
    while (mask != 0) {
      const std::size_t j = base + static_cast<std::size_t>(std::countr_zero(mask));
      mask &= mask - 1;
      if (j < i) {
        continue;
      }
      const special sp = html_special(in, j, html_quoted);
      if (sp.rep == nullptr) {
        i = j + sp.length;
        continue;
      }
      w.run(s + run, j - run);
      w.put_short(*sp.rep);
      run = i = j + 1;
    }
    block = base + 16;
  }
  w.run(s + run, size - run);
}
#endif

}  // namespace

template <class W>
void escape_html(std::string_view in, W& w, bool unquoted) {
#if TMPL_SIMD && defined(__SSE2__)
  if (!unquoted && in.size() >= 16) {
    escape_html_blocks(in, w);
    return;
  }
#endif
  const byte_classes& classes = unquoted ? html_unquoted : html_quoted;
  escape_bytes(in, w, classes, [&](std::size_t i) { return html_special(in, i, classes); });
}

template void escape_html(std::string_view, buffer_writer&, bool);
template void escape_html(std::string_view, raw_writer&, bool);

}  // namespace tmpl::detail

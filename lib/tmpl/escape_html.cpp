// The HTML escaper: text and attribute values.
#include "tmpl/escape_html.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "text/html.hpp"
#include "text/utf8.hpp"
#include "tmpl/escape_blocks.hpp"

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
struct html_special {
  std::string_view in;
  const byte_classes& classes;

  [[gnu::always_inline]] special operator()(std::size_t i) const {
    std::uint8_t k = classes[byte(in[i])];
    if (k == utf8_start) {
      const std::size_t n = utf8_length_at(in, i);
      if (n != 0) {
        return {n, nullptr};
      }
      k = replacement_class;
    }
    return {1, &html_replacements[k]};
  }
};

/// The mask of escape_blocks_into for the HTML escapers: bit b set when byte b is one they do
/// not leave alone: NUL, '"', '&' or '\'', '<' or '>', (the sign bit) any non-ASCII byte, and
/// with `unquoted` also white space, '=' and '`'.
template <bool unquoted>
struct html_special_mask {
#if TMPL_SIMD && defined(__SSE2__)
  static constexpr bool keeps_two_byte_letters = true;
  [[gnu::always_inline]] unsigned operator()(__m128i v) const {
    const __m128i zero = _mm_setzero_si128();
    const __m128i quot = _mm_set1_epi8('"');
    const __m128i amp = _mm_set1_epi8('\'');   // '&' | 1 and '\'' | 1
    const __m128i angle = _mm_set1_epi8('>');  // '<' | 2 and '>' | 2
    __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, quot)),
                     _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), amp),
                                  _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), angle)));
    if constexpr (unquoted) {
      // Tab, newline, form feed and carriage return: 9, 10, 12 and 13, the bytes from 9 to
      // 13 but 11; then space, "=" and "`".
      const __m128i control = bytes_in(v, 9, 13);
      const __m128i not_vt = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)), control);
      m = _mm_or_si128(_mm_or_si128(m, not_vt),
                       _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('='))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('`'))));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(m, v)));
  }
#endif
};

#if TMPL_SIMD && defined(__SSE2__)
/// The bytes html_special_mask's compares mark: NUL, '"', those that bit 0 set makes '\''
/// or bit 1 set makes '>', the sign bit, and unquoted 9..13 but 11, space, '=' and '`'. They
/// must be the bytes the escaper's classes do not leave alone.
template <bool unquoted>
constexpr bool html_special_mask_matches() {
  for (std::size_t b = 0; b < 256; ++b) {
    bool marked = b == 0 || b == '"' || (b | 1U) == '\'' || (b | 2U) == '>' || b >= 0x80;
    if constexpr (unquoted) {
      marked = marked || (b >= 9 && b <= 13 && b != 11) || b == ' ' || b == '=' || b == '`';
    }
    if (marked != ((unquoted ? html_unquoted : html_quoted)[b] != 0)) {
      return false;
    }
  }
  return true;
}
static_assert(html_special_mask_matches<false>() && html_special_mask_matches<true>());
#endif

/// One of the two HTML escapers through an out_buffer.
template <bool unquoted>
[[gnu::noinline]] void escape_html_buffered(std::string_view in, buffer_writer& w) {
  const byte_classes& classes = unquoted ? html_unquoted : html_quoted;
  escape_bytes_fast(in, w, classes, html_special_mask<unquoted>{}, html_special{in, classes});
}

/// One of the two HTML escapers into reserved room, the cursor kept in a register.
template <bool unquoted>
[[gnu::always_inline]] inline char* escape_html_to(std::string_view in, char* to) {
  const byte_classes& classes = unquoted ? html_unquoted : html_quoted;
  raw_writer w(to);
  escape_bytes_fast(in, w, classes, html_special_mask<unquoted>{}, html_special{in, classes});
  return w.end();
}

}  // namespace

template <class W>
void escape_html(std::string_view in, W& w, bool unquoted) {
  if constexpr (std::is_same_v<W, raw_writer>) {
    w.move_to(unquoted ? escape_html_to<true>(in, w.cursor()) : escape_html_into(in, w.cursor()));
  } else if (unquoted) {
    escape_html_buffered<true>(in, w);
  } else {
    escape_html_buffered<false>(in, w);
  }
}

char* escape_html_into(std::string_view in, char* room) {
  return escape_html_to<false>(in, room);
}

template void escape_html(std::string_view, buffer_writer&, bool);
template void escape_html(std::string_view, raw_writer&, bool);

}  // namespace tmpl::detail

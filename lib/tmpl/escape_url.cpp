// The filters of whole URLs and srcset lists: a safe scheme or none, the URL normalised.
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
#include "tmpl/url_schemes.hpp"

namespace tmpl::detail {

namespace {

using text::ascii::hex_digit;
using text::ascii::is_alnum;
using text::ascii::is_digit;
using text::ascii::is_whitespace;
using text::ascii::to_lower;

using text::is_url_unreserved;

/// Characters a normalised URL keeps as they are (besides a valid %XX escape): the unreserved
/// and reserved characters but the single quote and the parentheses.
constexpr bool is_url_kept(char c) {
  return is_url_unreserved(c) || text::is_url_gen_delim(c) ||
         (text::is_url_sub_delim(c) && c != '\'' && c != '(' && c != ')');
}

constexpr bool is_url_strippable(char c) {
  return byte(c) <= 0x20U;
}

/// The value as the URL parser reads it: without leading and trailing C0 controls and spaces.
std::string_view strip_url(std::string_view s) {
  while (!s.empty() && is_url_strippable(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_url_strippable(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

/// The bytes that end the part of a URL a scheme can be in ("/", "?", "#"), and ":", which
/// ends a scheme.
constexpr byte_classes scheme_ends = [] {
  byte_classes t{};
  t['/'] = 1;
  t['?'] = 1;
  t['#'] = 1;
  t[':'] = 1;
  return t;
}();

/// The index of the first of scheme_ends in `s`, or its size.
std::size_t scheme_end(std::string_view s) {
  const char* const p = s.data();
  const std::size_t size = s.size();
  return skip_plain(p, 0, size, scheme_ends);
}

/// A safe scheme with its ":" as the first word of a URL reads: the bytes, and the mask of
/// them.
struct scheme_word {
  std::uint64_t bytes = 0;
  std::uint64_t mask = 0;
  std::uint64_t lower = 0;  // bit 0x20 of each letter
};

constexpr auto safe_scheme_words = [] {
  std::array<scheme_word, safe_url_schemes.size()> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string_view name = safe_url_schemes[i];
    for (std::size_t k = 0; k < name.size(); ++k) {
      t[i].bytes |= std::uint64_t{byte(name[k])} << (8 * k);
      t[i].lower |= std::uint64_t{0x20} << (8 * k);
    }
    t[i].bytes |= std::uint64_t{':'} << (8 * name.size());
    t[i].mask = (std::uint64_t{1} << (8 * (name.size() + 1))) - 1;
  }
  return t;
}();

/// Whether `s` starts with a safe scheme and its ":", in any case, with no tab or newline
/// inside: the usual URL with a scheme, decided from its first word without a walk to the
/// scheme's end. Bit 0x20 set lowers a letter's case and turns no other byte into a letter.
/// Buys 7418 -> 7009 instructions a render on the 2 KB page (compare.sh --instructions, on
/// 6a9a08f).
[[gnu::always_inline]] inline bool starts_with_safe_scheme(std::string_view s, bool image) {
  if constexpr (std::endian::native == std::endian::little) {
    if (s.size() >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data(), sizeof word);
      const std::size_t n = image ? image_url_schemes : safe_scheme_words.size();
      for (std::size_t i = 0; i < n; ++i) {
        const scheme_word& w = safe_scheme_words[i];
        if (((word | w.lower) & w.mask) == w.bytes) {
          return true;
        }
      }
    }
  }
  return false;
}

/// url_scheme_allowed() past its first byte, read byte by byte.
[[gnu::noinline]] bool scheme_read_allowed(std::string_view s, bool image) {
  const std::size_t end = scheme_end(s);
  if (end == s.size() || s[end] != ':') {
    return true;
  }
  std::array<char, longest_safe_url_scheme> lowered{};
  std::size_t len = 0;
  for (const char c : s.substr(0, end)) {
    if (c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (len == lowered.size()) {
      return false;  // longer than any safe scheme
    }
    lowered[len++] = to_lower(c);
  }
  return is_safe_url_scheme(std::string_view(lowered.data(), len), image);
}

/// Whether the URL has no scheme, or one of the safe schemes (with `image`, one an image may
/// have); tab and newlines ignored, as the URL parser removes them. Any ":" before the first
/// "/", "?" or "#" counts as ending a scheme.
[[gnu::always_inline]] inline bool url_scheme_allowed(std::string_view s, bool image) {
  // A path, query or fragment on its own, as most URLs in pages are: no scheme to look for.
  if (s.empty() || scheme_ends[byte(s[0])] != 0) {
    return s.empty() || s[0] != ':';
  }
  return starts_with_safe_scheme(s, image) || scheme_read_allowed(s, image);
}

// Byte classes of a normalised URL.
enum url_class : std::uint8_t { url_keep, url_encode, url_drop, url_percent, url_amp };

constexpr std::array<std::uint8_t, 256> url_classes(bool in_srcset) {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    t[b] = b < 0x80 && is_url_kept(c) && !(in_srcset && c == ',') ? url_keep : url_encode;
  }
  t['\t'] = url_drop;
  t['\n'] = url_drop;
  t['\r'] = url_drop;
  t['%'] = url_percent;
  t['&'] = url_amp;
  return t;
}
constexpr auto url_normal = url_classes(false);
constexpr auto url_normal_in_srcset = url_classes(true);

constexpr short_text amp_reference("&amp;");
constexpr short_text nothing("");

/// What the normalised URL writes for each byte but a "%" that starts a valid escape: the
/// byte, "%XX", nothing (tab and newlines), or with `html` "&amp;" for "&"; as one padded
/// word of eight bytes and its length, so that each byte stores a whole word.
struct url_words {
  std::array<std::array<char, 8>, 256> word{};
  std::array<std::uint8_t, 256> length{};
};

constexpr url_words make_url_words(bool html) {
  url_words t;
  for (std::size_t b = 0; b < 256; ++b) {
    if (url_normal[b] == url_keep || (url_normal[b] == url_amp && !html)) {
      t.word[b] = {static_cast<char>(b)};
      t.length[b] = 1;
    } else if (url_normal[b] == url_amp) {
      t.word[b] = {'&', 'a', 'm', 'p', ';'};
      t.length[b] = 5;
    } else if (url_normal[b] != url_drop) {
      t.word[b] = {'%', hex_digit(b >> 4U), hex_digit(b & 0xFU)};
      t.length[b] = 3;
    }
  }
  return t;
}
constexpr url_words url_words_plain = make_url_words(false);
constexpr url_words url_words_html = make_url_words(true);

/// Writes what the normalised URL makes of in[k] at `to`; returns where it stopped.
template <bool html>
[[gnu::always_inline]] inline char* write_url_byte(std::string_view in, std::size_t k, char* to) {
  const char c = in[k];
  if (c == '%' && text::starts_with_percent_escape(in.substr(k))) {
    *to = '%';
    return to + 1;
  }
  const url_words& t = html ? url_words_html : url_words_plain;
  std::memcpy(to, t.word[byte(c)].data(), sizeof t.word[0]);
  return to + t.length[byte(c)];
}

#if TMPL_SIMD && defined(__SSE2__)
/// Whether url_normal does not keep byte `b` as it is: outside "!".."~", or one of the bytes
/// the normalised URL encodes or looks at (" % & ' ( ) < > \\ ^ ` { | }). The mask below
/// tests the same ranges and bytes.
constexpr bool url_not_kept(std::size_t b) {
  return b < 0x21 || b > 0x7E || (b >= 0x25 && b <= 0x29) || b == 0x22 || b == 0x3C || b == 0x3E ||
         b == 0x5C || b == 0x5E || b == 0x60 || (b >= 0x7B && b <= 0x7D);
}
constexpr bool url_not_kept_matches() {
  for (std::size_t b = 0; b < 256; ++b) {
    if (url_not_kept(b) != (url_normal[b] != url_keep)) {
      return false;
    }
  }
  return true;
}
static_assert(url_not_kept_matches());

/// The mask of url_not_kept, in few operations: a signed compare takes the bytes below "!"
/// and every non-ASCII byte at once, another "{" to DEL (but "~"); bit 1 set folds "<" onto
/// ">" and "\\" onto "^".
struct url_mask {
  static constexpr bool keeps_two_byte_letters = false;
  [[gnu::always_inline]] unsigned operator()(__m128i v) const {
    const auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8('!'));
    const __m128i high = _mm_andnot_si128(is(v, '~'), _mm_cmpgt_epi8(v, _mm_set1_epi8('z')));
    const __m128i with_bit_1 = _mm_or_si128(v, _mm_set1_epi8(2));
    const __m128i folded = _mm_or_si128(is(with_bit_1, '>'), is(with_bit_1, '^'));
    const __m128i some = _mm_or_si128(_mm_or_si128(is(v, '"'), is(v, '`')), bytes_in(v, '%', ')'));
    const __m128i m = _mm_or_si128(_mm_or_si128(low, high), _mm_or_si128(folded, some));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }
};

/// Writes the bytes from `pos` to `end` of a normalised URL whose `mask` (bit 0 for `pos`,
/// not 0) gives the few bytes to change (a space, the "&" of a query), in runs between them,
/// at `to`, where with `stored` the block from `pos` is stored already. Against such a block
/// written a byte at a time, the runs buy 7142 -> 6941 instructions a render on the 2 KB page;
/// the block stored before its mask is looked at, against stored only when it has nothing to
/// change, 6955 -> 6941; neither changes the other pages (compare.sh --instructions, on
/// 686af96).
template <bool html>
[[gnu::always_inline]] inline char* write_url_runs(std::string_view in, std::size_t pos,
                                                   std::size_t end, unsigned mask, char* to,
                                                   bool stored) {
  const char* const s = in.data();
  // The run before the first byte to change is there already when the block was stored
  // whole where it goes.
  std::size_t run = pos + static_cast<std::size_t>(std::countr_zero(mask));
  if (!stored) {
    out_buffer::copy(to, s + pos, run - pos);
  }
  to += run - pos;
  while (true) {
    to = write_url_byte<html>(in, run, to);
    ++run;
    mask &= mask - 1;
    if (mask == 0) {
      break;
    }
    const std::size_t j = pos + static_cast<std::size_t>(std::countr_zero(mask));
    out_buffer::copy(to, s + run, j - run);
    to += j - run;
    run = j;
  }
  out_buffer::copy(to, s + run, end - run);
  return to + (end - run);
}

/// write_normalised_url outside a srcset, into reserved room, for URLs of eight bytes or more,
/// a block at a time: a block of bytes kept as they are is stored whole, one with bytes to
/// change is written in runs between them. The last bytes are read as the block that ends at
/// the value's end, or as two words, so nothing past the value is read.
/// Buys 7189 -> 7009 instructions a render on the 2 KB page against write_normalised_url into
/// the room (compare.sh --instructions, on 6a9a08f).
template <bool html>
[[gnu::always_inline]] inline char* normalise_url_into(std::string_view in, char* to) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t pos = 0;
  while (size - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    const unsigned mask = url_mask{}(v);
    if (mask == 0) {
      to += 16;
    } else {
      to = write_url_runs<html>(in, pos, pos + 16, mask, to, true);
    }
    pos += 16;
  }
  if (pos == size) {
    return to;
  }
  const std::size_t left = size - pos;
  const unsigned mask =
      size >= 16 ? url_mask{}(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size - 16))) >>
                       (16 - left)
                 : classify_short(s, size, url_mask{}).special;
  if (mask == 0) {
    out_buffer::copy(to, s + pos, left);
    return to + left;
  }
  return write_url_runs<html>(in, pos, size, mask, to, false);
}
#endif

/// Writes a URL with tab and newlines removed and every byte outside the kept set (and, in a
/// srcset, the comma) percent-encoded; a valid %XX stays. With `html`, the "&" it keeps is
/// written "&amp;": the URL escaped for an HTML attribute value in one pass, as "&" is the
/// only byte of its alphabet that HTML escaping changes. This walk between the bytes to
/// change serves any writer; a whole URL into reserved room has faster forms below.
template <class W>
[[gnu::noinline]] void write_normalised_url(std::string_view in, W& w, bool in_srcset, bool html) {
  const auto& classes = in_srcset ? url_normal_in_srcset : url_normal;
  escape_bytes(in, w, classes, [&](std::size_t i) -> special {
    const char c = in[i];
    switch (classes[byte(c)]) {
    case url_percent:
      if (text::starts_with_percent_escape(in.substr(i))) {
        return {1, nullptr};
      }
      break;
    case url_amp: return {1, html ? &amp_reference : nullptr};
    case url_drop: return {1, &nothing};
    default: break;
    }
    return {1, &percent_escapes[byte(c)]};
  });
}

/// Walks the candidates of a srcset list: calls on_url(url) and on_descriptor(d) in order.
/// Returns false as soon as a callback does.
template <class Url, class Descriptor>
bool walk_srcset(std::string_view s, Url on_url, Descriptor on_descriptor) {
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && (is_whitespace(s[i]) || s[i] == ',')) {
      ++i;
    }
    if (i == s.size()) {
      return true;
    }
    std::size_t end = i;
    while (end < s.size() && !is_whitespace(s[end])) {
      ++end;
    }
    std::string_view url = s.substr(i, end - i);
    i = end;
    bool ended = false;
    if (url.back() == ',') {
      while (!url.empty() && url.back() == ',') {
        url.remove_suffix(1);
      }
      ended = true;
    }
    if (url.empty() || !on_url(url)) {
      return false;
    }
    while (!ended) {
      while (i < s.size() && is_whitespace(s[i])) {
        ++i;
      }
      if (i == s.size()) {
        break;
      }
      if (s[i] == ',') {
        ++i;
        break;
      }
      std::size_t dend = i;
      while (dend < s.size() && !is_whitespace(s[dend]) && s[dend] != ',') {
        ++dend;
      }
      if (!on_descriptor(s.substr(i, dend - i))) {
        return false;
      }
      i = dend;
    }
  }
}

}  // namespace

/// filter_url_start into reserved room: the usual URL, with nothing to strip, read for its
/// scheme from its first word and normalised in the same call.
template <bool html>
[[gnu::always_inline]] inline char* filter_url_start_into(std::string_view in, char* to) {
  std::string_view s = in;
  if (s.empty() || is_url_strippable(s.front()) || is_url_strippable(s.back())) {
    s = strip_url(s);
    if (s.empty()) {
      return to;
    }
  }
  if (!url_scheme_allowed(s, false)) {
    std::memcpy(to, blocked_url.data(), blocked_url.size());
    return to + blocked_url.size();
  }
  if (s.size() >= 8) {
#if TMPL_SIMD && defined(__SSE2__)
    return normalise_url_into<html>(s, to);
#else
    raw_writer w(to);
    write_normalised_url(s, w, false, html);
    return w.end();
#endif
  }
  // A word per byte: a short URL costs less so than walked between its bytes to change.
  // Against write_normalised_url, buys 6999 -> 6941 instructions a render on the 2 KB page
  // and nothing on the others (compare.sh --instructions, on 686af96).
  for (std::size_t k = 0; k < s.size(); ++k) {
    to = write_url_byte<html>(s, k, to);
  }
  return to;
}

template <class W>
void filter_url_start(std::string_view in, W& out, bool html) {
  if constexpr (std::is_same_v<W, raw_writer>) {
    out.move_to(html ? filter_url_start_into<true>(in, out.cursor())
                     : filter_url_start_into<false>(in, out.cursor()));
  } else {
    const std::string_view s = strip_url(in);
    if (!url_scheme_allowed(s, false)) {
      out.put(blocked_url);
      return;
    }
    write_normalised_url(s, out, false, html);
  }
}

// ---- srcset ----

bool descriptor_ok(std::string_view d) {
  if (d.size() < 2) {
    return false;
  }
  const char unit = d.back();
  const std::string_view num = d.substr(0, d.size() - 1);
  std::size_t i = 0;
  while (i < num.size() && is_digit(num[i])) {
    ++i;
  }
  if (i == 0) {
    return false;
  }
  if (i == num.size()) {
    return unit == 'w' || unit == 'x' || unit == 'h';
  }
  if (unit != 'x' || num[i] != '.' || i + 1 == num.size()) {
    return false;
  }
  for (++i; i < num.size(); ++i) {
    if (!is_digit(num[i])) {
      return false;
    }
  }
  return true;
}

template <class W>
void filter_srcset(std::string_view in, W& out) {
  const bool ok = walk_srcset(
      in,
      [](std::string_view url) {
        return url_scheme_allowed(url, true) && url.find('(') == std::string_view::npos;
      },
      descriptor_ok);
  if (!ok) {
    out.put(blocked_url);
    return;
  }
  bool first = true;
  (void)walk_srcset(
      in,
      [&](std::string_view url) {
        if (!first) {
          out.put(", ");
        }
        first = false;
        write_normalised_url(url, out, true, false);
        return true;
      },
      [&](std::string_view d) {
        out.put(" ");
        out.run(d.data(), d.size());
        return true;
      });
}

void url_html_route(const escaper_chain& /*chain*/, std::string_view value, out_buffer& out) {
  write_into_room_or_buffer(
      value, out,
      [](std::string_view in, char* room) { return filter_url_start_into<true>(in, room); },
      [](std::string_view in, buffer_writer& w) { filter_url_start(in, w, true); });
}

template <class W>
void normalise_url(std::string_view in, W& out) {
  write_normalised_url(strip_url(in), out, false, false);
}

template void normalise_url(std::string_view, buffer_writer&);
template void filter_url_start(std::string_view, buffer_writer&, bool);
template void filter_url_start(std::string_view, raw_writer&, bool);
template void filter_srcset(std::string_view, buffer_writer&);
template void filter_srcset(std::string_view, raw_writer&);

}  // namespace tmpl::detail

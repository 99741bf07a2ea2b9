#include "tmpl/escape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "text/ascii.hpp"
#include "tmpl/attributes.hpp"

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace tmpl::detail {

namespace {

constexpr std::string_view replacement_char = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char hex_digits[] = "0123456789ABCDEF";

using text::ascii::is_alnum;
using text::ascii::is_alpha;
using text::ascii::is_digit;
using text::ascii::is_hex;

constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr unsigned char byte(char c) {
  return static_cast<unsigned char>(c);
}

/// Writes escaper output to a sink. Unchanged runs of the input and short replacements are
/// gathered in a small buffer so that a value costs few sink calls; long unchanged runs, and a
/// value with nothing to replace, go out as single pieces of the input itself.
class sink_writer {
 public:
  explicit sink_writer(const sink& out) : out_(out) {}
  sink_writer(const sink_writer&) = delete;
  sink_writer& operator=(const sink_writer&) = delete;

  /// Bytes of the input, unchanged; runs that follow each other in the input join.
  void run(const char* p, std::size_t n) {
    if (n == 0) {
      return;
    }
    if (pending_size_ != 0 && pending_ + pending_size_ == p) {
      pending_size_ += n;
      return;
    }
    emit_pending();
    pending_ = p;
    pending_size_ = n;
  }
  /// Text that replaces some input.
  void put(std::string_view rep) {
    emit_pending();
    copy(rep);
  }
  template <class Short>
  void put_short(const Short& rep) {
    put(rep.view());
  }
  void finish() {
    if (used_ == 0 && pending_size_ != 0) {
      out_.write(std::string_view(pending_, pending_size_));
      pending_size_ = 0;
      return;
    }
    emit_pending();
    flush();
  }

 private:
  static constexpr std::size_t direct_run = 64;

  void emit_pending() {
    if (pending_size_ == 0) {
      return;
    }
    const std::string_view piece(pending_, pending_size_);
    pending_size_ = 0;
    if (piece.size() >= direct_run) {
      flush();
      out_.write(piece);
      return;
    }
    copy(piece);
  }
  void copy(std::string_view piece) {
    if (piece.size() > buffer_.size() - used_) {
      flush();
      if (piece.size() > buffer_.size()) {
        out_.write(piece);
        return;
      }
    }
    std::copy(piece.begin(), piece.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += piece.size();
  }
  void flush() {
    if (used_ != 0) {
      out_.write(std::string_view(buffer_.data(), used_));
      used_ = 0;
    }
  }

  const sink& out_;
  const char* pending_ = nullptr;
  std::size_t pending_size_ = 0;
  std::size_t used_ = 0;
  std::array<char, 128> buffer_;
};

/// Writes escaper output straight into an out_buffer.
class buffer_writer {
 public:
  explicit buffer_writer(out_buffer& out) : out_(out) {}
  void run(const char* p, std::size_t n) { out_.write(std::string_view(p, n)); }
  void put(std::string_view rep) { out_.write(rep); }
  template <class Short>
  void put_short(const Short& rep) {
    out_.write(rep.view());
  }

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
  template <class Short>
  void put_short(const Short& rep) {
    std::memcpy(to_, rep.bytes.data(), rep.bytes.size());
    to_ += rep.size;
  }
  char* end() const { return to_; }

 private:
  char* to_;
};

/// The most bytes any single escaper (or a URL filter with its HTML layer) writes for `n`
/// bytes of input: six per byte (a byte written as \u00XX), and room for a fixed
/// replacement or a pair of quotes.
constexpr std::size_t most_output(std::size_t n) {
  return 6 * n + 32;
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

/// Length of the well-formed UTF-8 sequence at in[i] (a byte >= 0x80), or 0 when there is none:
/// overlong forms, surrogates and values above U+10FFFF are not well-formed.
inline std::size_t utf8_length(std::string_view in, std::size_t i) {
  const unsigned b0 = byte(in[i]);
  const std::size_t left = in.size() - i;
  auto continuation = [&](std::size_t k) { return (byte(in[i + k]) & 0xC0U) == 0x80U; };
  if (b0 >= 0xC2U && b0 <= 0xDFU) {
    return left >= 2 && continuation(1) ? 2 : 0;
  }
  if (b0 >= 0xE0U && b0 <= 0xEFU) {
    if (left < 3 || !continuation(1) || !continuation(2)) {
      return 0;
    }
    const unsigned b1 = byte(in[i + 1]);
    return (b0 == 0xE0U && b1 < 0xA0U) || (b0 == 0xEDU && b1 >= 0xA0U) ? 0 : 3;
  }
  if (b0 >= 0xF0U && b0 <= 0xF4U) {
    if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) {
      return 0;
    }
    const unsigned b1 = byte(in[i + 1]);
    return (b0 == 0xF0U && b1 < 0x90U) || (b0 == 0xF4U && b1 >= 0x90U) ? 0 : 4;
  }
  return 0;
}

// ---- HTML ----

// Byte classes of the HTML escapers: 0 stays, 1 starts a non-ASCII sequence to check, any
// other value indexes html_replacements.
constexpr std::uint8_t utf8_start = 1;
constexpr std::string_view html_replacements[] = {
    "",     "",      replacement_char, "&amp;", "&lt;",  "&gt;",  "&#34;", "&#39;",
    "&#9;", "&#10;", "&#12;",          "&#13;", "&#32;", "&#61;", "&#96;"};

/// A replacement of at most eight bytes, padded, so that a writer with room copies one word.
struct short_text {
  std::array<char, 8> bytes{};
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

constexpr auto html_short_replacements = [] {
  std::array<short_text, std::size(html_replacements)> t{};
  for (std::size_t k = 0; k < t.size(); ++k) {
    for (const char c : html_replacements[k]) {
      t[k].bytes[t[k].size++] = c;
    }
  }
  return t;
}();

/// `prefix` and the two hex digits of every byte: "%XX", "\\u00XX".
constexpr std::array<short_text, 256> hex_escapes(std::string_view prefix) {
  std::array<short_text, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    for (const char c : prefix) {
      t[b].bytes[t[b].size++] = c;
    }
    t[b].bytes[t[b].size++] = hex_digits[b >> 4U];
    t[b].bytes[t[b].size++] = hex_digits[b & 0xFU];
  }
  return t;
}
constexpr auto percent_escapes = hex_escapes("%");
constexpr auto js_byte_escapes = hex_escapes("\\u00");

constexpr std::array<std::uint8_t, 256> html_classes(bool unquoted) {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t b = 0x80; b < 256; ++b) {
    t[b] = utf8_start;
  }
  t[0] = 2;
  t['&'] = 3;
  t['<'] = 4;
  t['>'] = 5;
  t['"'] = 6;
  t['\''] = 7;
  if (unquoted) {
    t['\t'] = 8;
    t['\n'] = 9;
    t['\f'] = 10;
    t['\r'] = 11;
    t[' '] = 12;
    t['='] = 13;
    t['`'] = 14;
  }
  return t;
}
constexpr auto html_quoted = html_classes(false);
constexpr auto html_unquoted = html_classes(true);

/// The first index at or after `i` of a byte that `classes` does not leave alone, or `size`.
[[gnu::always_inline]] inline std::size_t skip_plain(const char* s, std::size_t i, std::size_t size,
                                                     const std::array<std::uint8_t, 256>& classes) {
  while (i + 4 <= size && (classes[byte(s[i])] | classes[byte(s[i + 1])] | classes[byte(s[i + 2])] |
                           classes[byte(s[i + 3])]) == 0) {
    i += 4;
  }
  while (i < size && classes[byte(s[i])] == 0) {
    ++i;
  }
  return i;
}

#if defined(__SSE2__)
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
#endif

/// As skip_plain with html_quoted, sixteen bytes at a time where the processor allows.
[[gnu::always_inline]] inline std::size_t skip_plain_html(const char* s, std::size_t i,
                                                          std::size_t size) {
#if defined(__SSE2__)
  const auto special = html_special_mask;
  while (i + 16 <= size) {
    const unsigned mask = special(s + i);
    if (mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
    i += 16;
  }
  if (size >= 16 && i < size) {
    // The last sixteen bytes, of which those before i are already known to be plain.
    const unsigned mask = special(s + size - 16) >> (16 - (size - i));
    return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : size;
  }
#endif
  return skip_plain(s, i, size, html_quoted);
}

template <class W>
void escape_html(std::string_view in, W& w, const std::array<std::uint8_t, 256>& classes) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  const bool quoted = &classes == &html_quoted;
  std::size_t run = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (quoted && size >= 16) {
    // Each block of sixteen bytes is read once; its mask names the bytes to look at, among
    // them the rest of non-ASCII sequences, which are skipped once their start is checked.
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
        std::uint8_t k = classes[byte(s[j])];
        if (k == utf8_start) {
          const std::size_t n = utf8_length(in, j);
          if (n != 0) {
            i = j + n;
            continue;
          }
          k = 2;  // the replacement character
        }
        w.run(s + run, j - run);
        w.put_short(html_short_replacements[k]);
        run = i = j + 1;
      }
      block = base + 16;
    }
    w.run(s + run, size - run);
    return;
  }
#endif
  while (true) {
    i = quoted ? skip_plain_html(s, i, size) : skip_plain(s, i, size, classes);
    if (i == size) {
      break;
    }
    std::uint8_t k = classes[byte(s[i])];
    if (k == utf8_start) {
      const std::size_t n = utf8_length(in, i);
      if (n != 0) {
        i += n;
        continue;
      }
      k = 2;  // the replacement character
    }
    w.run(s + run, i - run);
    w.put_short(html_short_replacements[k]);
    run = ++i;
  }
  w.run(s + run, size - run);
}

// ---- JavaScript ----

// Byte classes of the JavaScript escaper: 0 stays, 1 starts a non-ASCII sequence, 2 becomes
// \u00XX.
constexpr std::array<std::uint8_t, 256> js_classes = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    t[b] = b >= 0x80 ? 1 : (is_alnum(c) || c == ' ') ? 0 : 2;
  }
  return t;
}();

/// Escapes for inside a JavaScript string, template literal or regular expression: only
/// letters, digits, space and non-ASCII text (but U+2028, U+2029) stay as they are.
template <class W>
void escape_js_text(std::string_view in, W& w) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    i = skip_plain(s, i, size, js_classes);
    if (i == size) {
      break;
    }
    const char c = s[i];
    const std::uint8_t k = js_classes[byte(c)];
    if (k == 2) {
      w.run(s + run, i - run);
      w.put_short(js_byte_escapes[byte(c)]);
      run = ++i;
      continue;
    }
    const std::size_t n = utf8_length(in, i);
    if (n == 0) {
      w.run(s + run, i - run);
      w.put("\\uFFFD");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in older script engines.
    if (n == 3 && s[i] == '\xE2' && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      w.run(s + run, i - run);
      w.put(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      run = i + 3;
    }
    i += n;
  }
  w.run(s + run, size - run);
}

// ---- CSS ----

/// Hex-escapes everything but letters, digits, space and non-ASCII text; the escape always
/// ends with a space so that a following hex digit cannot extend it.
template <class W>
void escape_css_text(std::string_view in, W& w) {
  const char* const s = in.data();
  std::array<char, 4> esc{'\\', '0', '0', ' '};
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = s[i];
    if (byte(c) < 0x80U) {
      if (c == '\0') {
        w.run(s + run, i - run);
        w.put("\\FFFD ");
        run = i + 1;
      } else if (!is_alnum(c) && c != ' ') {
        std::size_t n = 0;
        if (byte(c) >= 0x10U) {
          esc[1 + n++] = hex_digits[byte(c) >> 4U];
        }
        esc[1 + n++] = hex_digits[byte(c) & 0xFU];
        esc[1 + n] = ' ';
        w.run(s + run, i - run);
        w.put(std::string_view(esc.data(), n + 2));
        run = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(in, i);
    if (n == 0) {
      w.run(s + run, i - run);
      w.put("\\FFFD ");
      run = i + 1;
    }
    i += n == 0 ? 1 : n;
  }
  w.run(s + run, in.size() - run);
}

bool contains_word(std::string_view s, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && lower(s[i + k]) == word[k]) {
      ++k;
    }
    if (k == word.size()) {
      return true;
    }
  }
  return false;
}

/// Length of a CSS identifier (lower-cased reading) at the front of `s`, or 0.
std::size_t css_ident_length(std::string_view s) {
  std::size_t i = 0;
  for (int k = 0; k < 2 && i < s.size() && s[i] == '-'; ++k) {
    ++i;
  }
  auto ident_char = [&](std::size_t at, bool first, std::size_t& size) {
    const char c = s[at];
    size = 1;
    if (byte(c) >= 0x80U) {
      size = utf8_length(s, at);
      return size != 0;
    }
    return is_alpha(c) || c == '_' || (!first && (is_digit(c) || c == '-'));
  };
  std::size_t size = 0;
  if (i >= s.size() || !ident_char(i, true, size)) {
    return 0;
  }
  i += size;
  while (i < s.size() && ident_char(i, false, size)) {
    i += size;
  }
  return i;
}

/// Length of a CSS number with optional unit or % at the front of `s`, or 0.
std::size_t css_number_length(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
  }
  const bool has_int = i > int_start;
  if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
    i += 2;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
    }
  } else if (!has_int) {
    return 0;
  }
  if (i < s.size() && s[i] == '%') {
    return i + 1;
  }
  std::size_t unit = 0;
  while (i + unit < s.size() && is_alpha(s[i + unit])) {
    ++unit;
  }
  return unit <= 4 ? i + unit : 0;
}

/// Whether `token` is one keyword, quantity, colour, name or !important.
bool css_token_ok(std::string_view token) {
  if (token == "!important" || token == "!IMPORTANT") {
    return contains_word(token, "!important");
  }
  if (token.size() > 1 && token[0] == '#') {
    const std::string_view rest = token.substr(1);
    bool all_hex = rest.size() >= 3 && rest.size() <= 8;
    for (const char c : rest) {
      all_hex = all_hex && is_hex(c);
    }
    if (all_hex) {
      return true;
    }
  }
  std::string_view ident = token;
  if (!ident.empty() && (ident[0] == '.' || ident[0] == '#')) {
    ident.remove_prefix(1);
  }
  if (!ident.empty() && css_ident_length(ident) == ident.size()) {
    return true;
  }
  return !token.empty() && css_number_length(token) == token.size();
}

bool css_value_ok(std::string_view in) {
  if (contains_word(in, "expression") || contains_word(in, "binding")) {
    return false;
  }
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == ' ' || in[i] == ',') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < in.size() && in[end] != ' ' && in[end] != ',') {
      ++end;
    }
    if (!css_token_ok(in.substr(i, end - i))) {
      return false;
    }
    i = end;
  }
  return true;
}

// ---- URLs ----

constexpr bool is_url_unreserved(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

/// Characters a normalised URL keeps as they are (besides a valid %XX escape).
constexpr bool is_url_kept(char c) {
  if (is_url_unreserved(c)) {
    return true;
  }
  switch (c) {
  case ':':
  case '/':
  case '?':
  case '#':
  case '[':
  case ']':
  case '@':
  case '!':
  case '$':
  case '&':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=': return true;
  default: return false;
  }
}

/// Which bytes a percent-encoder keeps (0) and encodes (1).
using byte_set = std::array<std::uint8_t, 256>;

template <class Pred>
constexpr byte_set make_byte_set(Pred keep) {
  byte_set t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[b] = b < 128 && keep(static_cast<char>(b)) ? 0 : 1;
  }
  return t;
}

constexpr byte_set url_part_keeps = make_byte_set(is_url_unreserved);
constexpr byte_set url_path_keeps = make_byte_set(
    [](char c) { return is_url_unreserved(c) || c == '/' || c == '@' || c == ':' || c == '+'; });

/// Percent-encodes every byte that `keep` does not hold.
template <class W>
void percent_encode(std::string_view in, W& w, const byte_set& keep) {
  const char* const s = in.data();
  std::size_t run = 0;
  const std::size_t size = in.size();
  for (std::size_t i = 0; i < size; ++i) {
    i = skip_plain(s, i, size, keep);
    if (i == size) {
      break;
    }
    const char c = s[i];
    w.run(s + run, i - run);
    w.put_short(percent_escapes[byte(c)]);
    run = i + 1;
  }
  w.run(s + run, in.size() - run);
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

/// Whether the URL has no scheme, or one of `allowed` (tab and newlines ignored, as the URL
/// parser removes them). Any ":" before the first "/", "?" or "#" counts as ending a scheme.
// Byte classes of the scheme reader: 0 may belong to a scheme, 1 is ignored, 2 ends the part
// a scheme can be in, 3 ends a scheme.
constexpr std::array<std::uint8_t, 256> scheme_classes = [] {
  std::array<std::uint8_t, 256> t{};
  t['\t'] = 1;
  t['\n'] = 1;
  t['\r'] = 1;
  t['/'] = 2;
  t['?'] = 2;
  t['#'] = 2;
  t[':'] = 3;
  return t;
}();

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

bool url_scheme_allowed(std::string_view s, std::initializer_list<std::string_view> allowed) {
  std::array<char, 8> scheme{};
  std::size_t len = 0;
  bool too_long = false;  // longer than any allowed scheme; still look for ":"
  for (const char c : s) {
    switch (scheme_classes[byte(c)]) {
    case 1: continue;
    case 2: return true;
    case 3: {
      if (too_long) {
        return false;
      }
      const std::string_view got(scheme.data(), len);
      for (const std::string_view a : allowed) {
        if (same_text(got, a)) {
          return true;
        }
      }
      return false;
    }
    default:
      if (len < scheme.size()) {
        scheme[len++] = lower(c);
      } else {
        too_long = true;
      }
    }
  }
  return true;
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

/// Writes a URL with tab and newlines removed and every byte outside the kept set (and, in a
/// srcset, the comma) percent-encoded; a valid %XX stays. With `html`, the "&" it keeps is
/// written "&amp;": the URL escaped for an HTML attribute value in one pass, as "&" is the
/// only byte of its alphabet that HTML escaping changes.
template <class W>
void write_normalised_url(std::string_view in, W& w, bool in_srcset, bool html) {
  const auto& classes = in_srcset ? url_normal_in_srcset : url_normal;
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    i = skip_plain(s, i, size, classes);
    if (i == size) {
      break;
    }
    const char c = s[i];
    switch (classes[byte(c)]) {
    case url_percent:
      if (i + 2 < size && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
        ++i;
        continue;
      }
      break;
    case url_amp:
      if (!html) {
        ++i;
        continue;
      }
      w.run(s + run, i - run);
      w.put("&amp;");
      run = ++i;
      continue;
    case url_drop:
      w.run(s + run, i - run);
      run = ++i;
      continue;
    default: break;
    }
    w.run(s + run, i - run);
    w.put_short(percent_escapes[byte(c)]);
    run = ++i;
  }
  w.run(s + run, size - run);
}

template <class W>
void filter_url_start(std::string_view in, W& out, bool html = false) {
  const std::string_view s = strip_url(in);
  if (!url_scheme_allowed(s, {"http", "https", "mailto"})) {
    out.put(blocked_url);
    return;
  }
  write_normalised_url(s, out, false, html);
}

// ---- srcset ----

constexpr bool is_html_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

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

/// Walks the candidates of a srcset list: calls on_url(url) and on_descriptor(d) in order, and
/// on_end() after each candidate. Returns false as soon as a callback does.
template <class Url, class Descriptor, class End>
bool walk_srcset(std::string_view s, Url on_url, Descriptor on_descriptor, End on_end) {
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && (is_html_space(s[i]) || s[i] == ',')) {
      ++i;
    }
    if (i == s.size()) {
      return true;
    }
    std::size_t end = i;
    while (end < s.size() && !is_html_space(s[end])) {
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
      while (i < s.size() && is_html_space(s[i])) {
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
      while (dend < s.size() && !is_html_space(s[dend]) && s[dend] != ',') {
        ++dend;
      }
      if (!on_descriptor(s.substr(i, dend - i))) {
        return false;
      }
      i = dend;
    }
    if (!on_end()) {
      return false;
    }
  }
}

template <class W>
void filter_srcset(std::string_view in, W& out) {
  const bool ok = walk_srcset(
      in,
      [](std::string_view url) {
        return url_scheme_allowed(url, {"http", "https"}) &&
               url.find('(') == std::string_view::npos;
      },
      descriptor_ok, [] { return true; });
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
      },
      [] { return true; });
}

// ---- names ----

template <class W>
void filter_attr_name(std::string_view in, W& out, bool strict) {
  bool ok = !in.empty() && is_alpha(in[0]);
  std::array<char, 32> name{};
  for (std::size_t i = 0; i < in.size() && ok; ++i) {
    ok = (is_alnum(in[i]) || in[i] == '_' || in[i] == '-') && i < name.size();
    if (ok) {
      name[i] = lower(in[i]);
    }
  }
  if (ok) {
    const std::string_view n(name.data(), in.size());
    ok = classify_attribute("", n) == attr_kind::plain;
    if (strict) {
      for (const std::string_view tag :
           {"script", "meta", "base", "link", "object", "embed", "applet"}) {
        ok = ok && classify_attribute(tag, n) == attr_kind::plain;
      }
      for (const std::string_view refused :
           {"content", "http-equiv", "charset", "type", "language"}) {
        ok = ok && n != refused;
      }
    }
  }
  write_or_block(out, in, ok, blocked_word);
}

// ---- chains ----

template <class W>
void apply(escaper e, std::string_view in, W& out) {
  switch (e) {
  case escaper::html: escape_html(in, out, html_quoted); return;
  case escaper::attr_unquoted:
  case escaper::attr_unquoted_start: escape_html(in, out, html_unquoted); return;
  case escaper::attr_name: filter_attr_name(in, out, false); return;
  case escaper::attr_name_strict: filter_attr_name(in, out, true); return;
  case escaper::url_start: filter_url_start(in, out); return;
  case escaper::url_path: percent_encode(in, out, url_path_keeps); return;
  case escaper::url_part: percent_encode(in, out, url_part_keeps); return;
  case escaper::srcset: filter_srcset(in, out); return;
  case escaper::srcset_descriptor: write_or_block(out, in, descriptor_ok(in), blocked_word); return;
  case escaper::js_value:
    out.put("\"");
    escape_js_text(in, out);
    out.put("\"");
    return;
  case escaper::js_text: escape_js_text(in, out); return;
  case escaper::js_regex:
    if (in.empty()) {
      out.put("(?:)");
    } else {
      escape_js_text(in, out);
    }
    return;
  case escaper::css_text: escape_css_text(in, out); return;
  case escaper::css_value: write_or_block(out, in, css_value_ok(in), blocked_word); return;
  case escaper::discard:
  case escaper::count_: return;
  }
}

void apply_to_sink(escaper e, std::string_view in, const sink& out) {
  sink_writer w(out);
  apply(e, in, w);
  w.finish();
}

/// Whether the chain starts with a URL filter whose output then goes through the HTML escaper,
/// which the filter does itself in one pass.
bool url_then_html(const escaper* steps, std::size_t n) {
  return n >= 2 && steps[0] == escaper::url_start && steps[1] == escaper::html;
}

void run_chain(const escaper* steps, std::size_t n, std::string_view in, const sink& out) {
  if (n == 2 && url_then_html(steps, n)) {
    sink_writer w(out);
    filter_url_start(in, w, true);
    w.finish();
    return;
  }
  if (n == 1) {
    apply_to_sink(steps[0], in, out);
    return;
  }
  auto next = [&](std::string_view piece) { run_chain(steps + 1, n - 1, piece, out); };
  apply_to_sink(steps[0], in, sink(next));
}

/// As run_chain, into a buffer: each step but the last writes into a small buffer of its own,
/// whose pieces the next steps escape in turn. Pieces end only between the replacements and
/// unchanged runs of a step, as with sinks.
void run_chain(const escaper* steps, std::size_t n, std::string_view in, out_buffer& out) {
  if (n == 1) {
    buffer_writer w(out);
    apply(steps[0], in, w);
    return;
  }
  if (n == 2 && url_then_html(steps, n)) {
    buffer_writer w(out);
    filter_url_start(in, w, true);
    return;
  }
  auto next = [&](std::string_view piece) { run_chain(steps + 1, n - 1, piece, out); };
  const sink to_next(next);
  std::array<char, 1024> room;
  out_buffer middle(room.data(), room.size(), to_next);
  buffer_writer w(middle);
  apply(steps[0], in, w);
  middle.flush();
}

}  // namespace

void escape(const escaper_chain& chain, std::string_view value, const sink& out) {
  if (chain.size == 0) {
    return;
  }
  if (chain.steps[chain.size - 1] != escaper::attr_unquoted_start) {
    run_chain(chain.steps.data(), chain.size, value, out);
    return;
  }
  // An empty unquoted value would let the next attribute become the value: write "" instead.
  bool wrote = false;
  auto counted = [&](std::string_view piece) {
    wrote = wrote || !piece.empty();
    out.write(piece);
  };
  run_chain(chain.steps.data(), chain.size, value, sink(counted));
  if (!wrote) {
    out.write("\"\"");
  }
}

void escape(const escaper_chain& chain, std::string_view value, out_buffer& out) {
  const bool one_pass = (chain.size == 1 && chain.steps[0] != escaper::attr_unquoted_start) ||
                        (chain.size == 2 && url_then_html(chain.steps.data(), chain.size));
  if (one_pass) {
    // The usual case: one pass, into room reserved for the most it can write.
    if (char* room = out.room_for(most_output(value.size()))) {
      raw_writer w(room);
      const auto step = chain.steps[0];
      if (step == escaper::html) {
        escape_html(value, w, html_quoted);
      } else if (chain.size == 2) {
        filter_url_start(value, w, true);
      } else {
        apply(step, value, w);
      }
      out.wrote_to(w.end());
      return;
    }
  }
  if (chain.size == 0) {
    return;
  }
  if (chain.steps[chain.size - 1] != escaper::attr_unquoted_start) {
    run_chain(chain.steps.data(), chain.size, value, out);
    return;
  }
  // An empty unquoted value would let the next attribute become the value: write "" instead.
  const std::size_t before = out.written();
  run_chain(chain.steps.data(), chain.size, value, out);
  if (out.written() == before) {
    out.write("\"\"");
  }
}

void out_buffer::write_long(std::string_view piece) {
  flush();
  if (piece.size() <= static_cast<std::size_t>(end_ - cur_)) {
    std::memcpy(cur_, piece.data(), piece.size());
    cur_ += piece.size();
    return;
  }
  flushed_ += piece.size();
  target_.write(piece);
}

}  // namespace tmpl::detail

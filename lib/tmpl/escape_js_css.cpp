// The JavaScript and CSS escapers and the CSS value filter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "tmpl/escape_blocks.hpp"

namespace tmpl::detail {

namespace {

using text::ascii::hex_digit;
using text::ascii::is_alnum;
using text::ascii::is_alpha;
using text::ascii::is_digit;
using text::ascii::is_hex;

// ---- JavaScript ----

// Byte classes of the JavaScript and CSS escapers, which leave letters, digits, space and
// well-formed non-ASCII text as they are: 0 stays, utf8_start starts a non-ASCII sequence to
// check, 2 is escaped.
constexpr byte_classes text_classes = [] {
  byte_classes t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    t[b] = b >= 0x80 ? utf8_start : (is_alnum(c) || c == ' ') ? 0 : 2;
  }
  return t;
}();

#if TMPL_SIMD && defined(__SSE2__)
/// The bytes not_alnum_space's compares mark: all but those whose bit 0x20 set gives "a".."z",
/// the digits and the space (the signed ranges hold no non-ASCII byte). They must be the bytes
/// text_classes does not leave alone.
constexpr bool not_alnum_space_matches() {
  for (std::size_t b = 0; b < 256; ++b) {
    const bool kept = (b < 0x80 && ((b | 0x20U) >= 'a' && (b | 0x20U) <= 'z')) ||
                      (b >= '0' && b <= '9') || b == ' ';
    if (kept != (text_classes[b] == 0)) {
      return false;
    }
  }
  return true;
}
static_assert(not_alnum_space_matches());
#endif

/// "\\u00XX" for every byte.
constexpr auto js_byte_escapes = [] {
  std::array<short_text, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char e[] = {'\\', 'u', '0', '0', hex_digit(b >> 4U), hex_digit(b & 0xFU)};
    t[b] = short_text(std::string_view(e, sizeof e));
  }
  return t;
}();

constexpr short_text js_replacement("\\uFFFD");
constexpr short_text js_line_separator("\\u2028");
constexpr short_text js_paragraph_separator("\\u2029");

// ---- CSS ----

/// A backslash, the byte in hex without leading zeros, and a space, so that a hex digit after
/// the escape cannot extend it; NUL becomes the replacement character.
constexpr auto css_escapes = [] {
  std::array<short_text, 128> t{};
  for (std::size_t b = 0; b < 128; ++b) {
    std::array<char, 4> e{'\\'};
    std::size_t n = 1;
    if (b >= 0x10) {
      e[n++] = hex_digit(b >> 4U);
    }
    e[n++] = hex_digit(b & 0xFU);
    e[n++] = ' ';
    t[b] = short_text(std::string_view(e.data(), n));
  }
  t[0] = short_text("\\FFFD ");
  return t;
}();

constexpr short_text css_replacement("\\FFFD ");

/// Whether `s` holds "expression" or "binding" in any case: one pass, comparing only where a
/// byte starts one of them.
bool holds_refused_word(std::string_view s) {
  constexpr std::string_view expression = "expression";
  constexpr std::string_view binding = "binding";
  for (std::size_t i = 0; i + binding.size() <= s.size(); ++i) {
    const char c = text::ascii::to_lower(s[i]);
    if ((c == 'e' && text::ascii::istarts_with(s.substr(i), expression)) ||
        (c == 'b' && text::ascii::istarts_with(s.substr(i), binding))) {
      return true;
    }
  }
  return false;
}

// Classes of bytes in a CSS identifier, as bits: what may follow the first character, what
// may also be the first, and the bytes that start a non-ASCII sequence, which counts when it
// is well-formed.
constexpr std::uint8_t ident_follow = 1;
constexpr std::uint8_t ident_start = 2;
constexpr std::uint8_t ident_utf8 = 4;

constexpr std::array<std::uint8_t, 256> ident_classes = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (b >= 0x80) {
      t[b] = ident_utf8;
    } else if (is_alpha(c) || c == '_') {
      t[b] = ident_start | ident_follow;
    } else if (is_digit(c) || c == '-') {
      t[b] = ident_follow;
    }
  }
  return t;
}();

/// Length of a CSS identifier at the front of `s`, or 0.
std::size_t css_ident_length(std::string_view s) {
  const char* const p = s.data();
  const std::size_t size = s.size();
  std::size_t i = 0;
  for (int k = 0; k < 2 && i < size && p[i] == '-'; ++k) {
    ++i;
  }
  // The first character may not be a digit or "-"; after it, ASCII name bytes are skipped in
  // one tight loop, and a non-ASCII sequence counts when it is well-formed.
  std::uint8_t allowed = ident_start;
  while (i < size) {
    const std::uint8_t k = ident_classes[byte(p[i])];
    if ((k & allowed) != 0) {
      ++i;
      while (i < size && (ident_classes[byte(p[i])] & ident_follow) != 0) {
        ++i;
      }
    } else if (k == ident_utf8) {
      const std::size_t n = text::utf8_sequence_length(std::string_view(p + i, size - i));
      if (n == 0) {
        break;
      }
      i += n;
    } else {
      break;
    }
    allowed = ident_follow;
  }
  return allowed == ident_start ? 0 : i;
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

/// 1 for a hex digit.
constexpr byte_classes hex_classes = [] {
  byte_classes t{};
  for (std::size_t b = 0; b < 128; ++b) {
    t[b] = is_hex(static_cast<char>(b)) ? 1 : 0;
  }
  return t;
}();

/// Whether `token` is "#" and three to eight hex digits: a colour.
bool is_hex_colour(std::string_view token) {
  if (token.size() < 4 || token.size() > 9 || token[0] != '#') {
    return false;
  }
  bool all_hex = true;
  for (const char c : token.substr(1)) {
    all_hex = all_hex && hex_classes[byte(c)] != 0;
  }
  return all_hex;
}

/// Whether `token` is one quantity, colour or !important (the tokens that are not names).
bool css_other_token_ok(std::string_view token) {
  if (is_hex_colour(token)) {
    return true;
  }
  if (token == "!important" || token == "!IMPORTANT") {
    return true;
  }
  return !token.empty() && css_number_length(token) == token.size();
}

constexpr bool is_css_separator(char c) {
  return c == ' ' || c == ',';
}

}  // namespace

namespace {

/// What becomes of the byte at in[i] in JavaScript text, which text_classes does not leave
/// alone.
struct js_special {
  std::string_view in;

  [[gnu::always_inline]] special operator()(std::size_t i) const {
    const char c = in[i];
    if (text_classes[byte(c)] != utf8_start) {
      return {1, &js_byte_escapes[byte(c)]};
    }
    const std::size_t n = utf8_length_at(in, i);
    if (n == 0) {
      return {1, &js_replacement};
    }
    // U+2028 and U+2029 end lines in older script engines.
    if (n == 3 && c == '\xE2' && in[i + 1] == '\x80' &&
        (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      return {3, in[i + 2] == '\xA8' ? &js_line_separator : &js_paragraph_separator};
    }
    return {n, nullptr};
  }
};

/// The same in CSS text.
struct css_special {
  std::string_view in;

  [[gnu::always_inline]] special operator()(std::size_t i) const {
    const char c = in[i];
    if (text_classes[byte(c)] != utf8_start) {
      return {1, &css_escapes[byte(c)]};
    }
    const std::size_t n = utf8_length_at(in, i);
    return n == 0 ? special{1, &css_replacement} : special{n, nullptr};
  }
};

}  // namespace

/// Escapes for inside a JavaScript string, template literal or regular expression: only
/// letters, digits, space and non-ASCII text (but U+2028, U+2029) stay as they are.
template <class W>
void escape_js_text(std::string_view in, W& w) {
  escape_bytes_fast(in, w, text_classes, not_alnum_space{}, js_special{in});
}

/// Hex-escapes everything but letters, digits, space and non-ASCII text.
template <class W>
void escape_css_text(std::string_view in, W& w) {
  escape_bytes_fast(in, w, text_classes, not_alnum_space{}, css_special{in});
}

/// Bytes that no accepted value holds (1), and those it may (0): letters, digits, non-ASCII,
/// the separators and "-", "_", ".", "#", "!", "+" and "%".
constexpr byte_classes css_value_refused = [] {
  byte_classes t{};
  for (std::size_t b = 0; b < 128; ++b) {
    const char c = static_cast<char>(b);
    const bool may = is_alnum(c) || c == ' ' || c == ',' || c == '-' || c == '_' || c == '.' ||
                     c == '#' || c == '!' || c == '+' || c == '%';
    t[b] = may ? 0 : 1;
  }
  return t;
}();

namespace {

/// Whether `in` holds a byte of css_value_refused.
bool holds_refused_byte(std::string_view in) {
  return skip_plain(in.data(), 0, in.size(), css_value_refused) != in.size();
}

}  // namespace

bool css_value_ok(std::string_view in) {
  // A colour alone, the usual value, is taken before the look for refused bytes and the token
  // walk. Buys 7143 -> 7009 instructions a render on the 2 KB page (compare.sh
  // --instructions, on 6a9a08f).
  if (is_hex_colour(in)) {
    return true;
  }
  // Most values that are not CSS hold a byte no token can (a quote, a colon, a parenthesis):
  // a quick look for one refuses them before any token is read. Buys 55593 -> 53513
  // instructions a render on the dense page and 6942 -> 6941 on the 2 KB one (compare.sh
  // --instructions, on 686af96).
  if (holds_refused_byte(in)) {
    return false;
  }
  // One walk over the tokens, each read as a name (the usual token, possibly after "." or
  // "#") as far as it goes: when that reaches the token's end, the token is a name, else the
  // other kinds are tried. The refused words are letters only, so they can only be inside a
  // name, which is looked at again for them.
  const char* const p = in.data();
  const std::size_t size = in.size();
  std::size_t i = 0;
  while (i < size) {
    if (is_css_separator(p[i])) {
      ++i;
      continue;
    }
    const std::size_t prefix = p[i] == '.' || p[i] == '#' ? 1 : 0;
    const std::size_t name = css_ident_length(std::string_view(p + i + prefix, size - i - prefix));
    std::size_t end = i + prefix + name;
    if (name != 0 && (end == size || is_css_separator(p[end]))) {
      if (holds_refused_word(std::string_view(p + i, end - i))) {
        return false;
      }
    } else {
      while (end < size && !is_css_separator(p[end])) {
        ++end;
      }
      if (!css_other_token_ok(std::string_view(p + i, end - i))) {
        return false;
      }
    }
    i = end;
  }
  return true;
}

void js_text_route(const escaper_chain& /*chain*/, std::string_view value, out_buffer& out) {
  // Through the buffer in a function of its own, so that the usual path keeps its registers:
  // against one_pass, buys 7072 -> 7009 instructions a render on the 2 KB page and 2344 ->
  // 2323 on the example (compare.sh --instructions, on 6a9a08f).
  write_into_room_or_buffer(
      value, out,
      [](std::string_view in, char* room) {
        raw_writer w(room);
        escape_bytes_fast(in, w, text_classes, not_alnum_space{}, js_special{in});
        return w.end();
      },
      [](std::string_view in, buffer_writer& w) { escape_js_text(in, w); });
}

template void escape_js_text(std::string_view, buffer_writer&);
template void escape_js_text(std::string_view, raw_writer&);
template void escape_css_text(std::string_view, buffer_writer&);
template void escape_css_text(std::string_view, raw_writer&);

}  // namespace tmpl::detail

#include "tmpl/escape.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tmpl::detail {

namespace {

constexpr std::string_view replacement_char = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char hex_digits[] = "0123456789ABCDEF";

constexpr bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
constexpr bool is_hex(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr unsigned char byte(char c) {
  return static_cast<unsigned char>(c);
}

/// Writes the input through, replacing some spans. Short runs and replacements are gathered
/// in a small buffer so that a value costs few sink calls; long unchanged runs, and a value
/// with nothing to replace, go out as single pieces of the input itself.
class run_writer {
 public:
  run_writer(std::string_view in, const sink& out) : in_(in), out_(out) {}
  run_writer(const run_writer&) = delete;
  run_writer& operator=(const run_writer&) = delete;

  /// Replaces in[at, at+n) by `rep`.
  void replace(std::size_t at, std::size_t n, std::string_view rep) {
    put(in_.substr(run_, at - run_));
    put(rep);
    run_ = at + n;
  }
  void finish() {
    if (run_ == 0 && used_ == 0) {
      out_.write(in_);
      return;
    }
    put(in_.substr(run_));
    flush();
  }

 private:
  static constexpr std::size_t direct_run = 64;

  void put(std::string_view piece) {
    if (piece.size() > buffer_.size() - used_) {
      flush();
      if (piece.size() >= direct_run) {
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

  std::string_view in_;
  const sink& out_;
  std::size_t run_ = 0;
  std::size_t used_ = 0;
  std::array<char, 128> buffer_;
};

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

void escape_html(std::string_view in, const sink& out, bool unquoted) {
  const auto& classes = unquoted ? html_unquoted : html_quoted;
  run_writer w(in, out);
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t k = classes[byte(in[i])];
    if (k == 0) {
      ++i;
    } else if (k == utf8_start) {
      const std::size_t n = utf8_length(in, i);
      if (n == 0) {
        w.replace(i, 1, replacement_char);
        ++i;
      } else {
        i += n;
      }
    } else {
      w.replace(i, 1, html_replacements[k]);
      ++i;
    }
  }
  w.finish();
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
void escape_js_text(std::string_view in, const sink& out) {
  run_writer w(in, out);
  std::array<char, 6> esc{'\\', 'u', '0', '0', '0', '0'};
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    const std::uint8_t k = js_classes[byte(c)];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 2) {
      esc[4] = hex_digits[byte(c) >> 4U];
      esc[5] = hex_digits[byte(c) & 0xFU];
      w.replace(i, 1, std::string_view(esc.data(), esc.size()));
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(in, i);
    if (n == 0) {
      w.replace(i, 1, "\\uFFFD");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in older script engines.
    if (n == 3 && in[i] == '\xE2' && in[i + 1] == '\x80' &&
        (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      w.replace(i, 3, in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    }
    i += n;
  }
  w.finish();
}

// ---- CSS ----

/// Hex-escapes everything but letters, digits, space and non-ASCII text; the escape always
/// ends with a space so that a following hex digit cannot extend it.
void escape_css_text(std::string_view in, const sink& out) {
  run_writer w(in, out);
  std::array<char, 4> esc{'\\', '0', '0', ' '};
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (byte(c) < 0x80U) {
      if (c == '\0') {
        w.replace(i, 1, "\\FFFD ");
      } else if (!is_alnum(c) && c != ' ') {
        std::size_t n = 0;
        if (byte(c) >= 0x10U) {
          esc[1 + n++] = hex_digits[byte(c) >> 4U];
        }
        esc[1 + n++] = hex_digits[byte(c) & 0xFU];
        esc[1 + n] = ' ';
        w.replace(i, 1, std::string_view(esc.data(), n + 2));
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(in, i);
    if (n == 0) {
      w.replace(i, 1, "\\FFFD ");
    }
    i += n == 0 ? 1 : n;
  }
  w.finish();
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

/// Which bytes a percent-encoder keeps.
using byte_set = std::array<bool, 256>;

template <class Pred>
constexpr byte_set make_byte_set(Pred keep) {
  byte_set t{};
  for (std::size_t b = 0; b < 128; ++b) {
    t[b] = keep(static_cast<char>(b));
  }
  return t;
}

constexpr byte_set url_part_keeps = make_byte_set(is_url_unreserved);
constexpr byte_set url_path_keeps = make_byte_set(
    [](char c) { return is_url_unreserved(c) || c == '/' || c == '@' || c == ':' || c == '+'; });
constexpr byte_set url_kept = make_byte_set(is_url_kept);
constexpr byte_set url_kept_in_srcset =
    make_byte_set([](char c) { return c != ',' && is_url_kept(c); });

/// Percent-encodes every byte that `keep` does not hold; with `escapes`, a valid %XX stays.
void percent_encode(std::string_view in, const sink& out, const byte_set& keep, bool escapes) {
  run_writer w(in, out);
  std::array<char, 3> esc{'%', '0', '0'};
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (keep[byte(c)]) {
      continue;
    }
    if (escapes && c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      continue;
    }
    esc[1] = hex_digits[byte(c) >> 4U];
    esc[2] = hex_digits[byte(c) & 0xFU];
    w.replace(i, 1, std::string_view(esc.data(), esc.size()));
  }
  w.finish();
}

constexpr bool is_url_strippable(char c) {
  return byte(c) <= 0x20U;
}
constexpr bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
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
bool url_scheme_allowed(std::string_view s, std::initializer_list<std::string_view> allowed) {
  std::array<char, 8> scheme{};
  std::size_t len = 0;
  for (const char c : s) {
    if (is_tab_or_newline(c)) {
      continue;
    }
    if (c == '/' || c == '?' || c == '#') {
      return true;
    }
    if (c == ':') {
      const std::string_view got(scheme.data(), len);
      for (const std::string_view a : allowed) {
        if (got == a) {
          return true;
        }
      }
      return false;
    }
    if (len == scheme.size()) {
      len = scheme.size() + 1;  // longer than any allowed scheme; keep looking for ":"
      continue;
    }
    if (len < scheme.size()) {
      scheme[len++] = lower(c);
    }
  }
  return true;
}

/// Writes a URL with tab and newlines removed and every byte outside the kept set (and, in a
/// srcset, the comma) percent-encoded.
void write_normalised_url(std::string_view s, const sink& out, bool in_srcset) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;
    while (end < s.size() && !is_tab_or_newline(s[end])) {
      ++end;
    }
    percent_encode(s.substr(i, end - i), out, in_srcset ? url_kept_in_srcset : url_kept, true);
    i = end + 1;
  }
}

void filter_url_start(std::string_view in, const sink& out) {
  const std::string_view s = strip_url(in);
  if (!url_scheme_allowed(s, {"http", "https", "mailto"})) {
    out.write(blocked_url);
    return;
  }
  write_normalised_url(s, out, false);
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

void filter_srcset(std::string_view in, const sink& out) {
  const bool ok = walk_srcset(
      in,
      [](std::string_view url) {
        return url_scheme_allowed(url, {"http", "https"}) &&
               url.find('(') == std::string_view::npos;
      },
      descriptor_ok, [] { return true; });
  if (!ok) {
    out.write(blocked_url);
    return;
  }
  bool first = true;
  (void)walk_srcset(
      in,
      [&](std::string_view url) {
        if (!first) {
          out.write(", ");
        }
        first = false;
        write_normalised_url(url, out, true);
        return true;
      },
      [&](std::string_view d) {
        out.write(" ");
        out.write(d);
        return true;
      },
      [] { return true; });
}

// ---- names ----

void filter_attr_name(std::string_view in, const sink& out, bool strict) {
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
  out.write(ok ? in : blocked_word);
}

// ---- chains ----

void apply(escaper e, std::string_view in, const sink& out) {
  switch (e) {
  case escaper::html: escape_html(in, out, false); return;
  case escaper::attr_unquoted:
  case escaper::attr_unquoted_start: escape_html(in, out, true); return;
  case escaper::attr_name: filter_attr_name(in, out, false); return;
  case escaper::attr_name_strict: filter_attr_name(in, out, true); return;
  case escaper::url_start: filter_url_start(in, out); return;
  case escaper::url_path: percent_encode(in, out, url_path_keeps, false); return;
  case escaper::url_part: percent_encode(in, out, url_part_keeps, false); return;
  case escaper::srcset: filter_srcset(in, out); return;
  case escaper::srcset_descriptor: out.write(descriptor_ok(in) ? in : blocked_word); return;
  case escaper::js_value:
    out.write("\"");
    escape_js_text(in, out);
    out.write("\"");
    return;
  case escaper::js_text: escape_js_text(in, out); return;
  case escaper::js_regex:
    if (in.empty()) {
      out.write("(?:)");
    } else {
      escape_js_text(in, out);
    }
    return;
  case escaper::css_text: escape_css_text(in, out); return;
  case escaper::css_value: out.write(css_value_ok(in) ? in : blocked_word); return;
  case escaper::discard:
  case escaper::count_: return;
  }
}

void run_chain(const std::uint8_t* steps, std::size_t n, std::string_view in, const sink& out) {
  if (n == 1) {
    apply(static_cast<escaper>(steps[0]), in, out);
    return;
  }
  auto next = [&](std::string_view piece) { run_chain(steps + 1, n - 1, piece, out); };
  apply(static_cast<escaper>(steps[0]), in, sink(next));
}

}  // namespace

void escape(const escaper_chain& chain, std::string_view value, const sink& out) {
  if (chain.size == 0) {
    return;
  }
  if (static_cast<escaper>(chain.steps[chain.size - 1]) != escaper::attr_unquoted_start) {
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

}  // namespace tmpl::detail

#include "tmpl/context.hpp"

#include <algorithm>

#include "text/text.hpp"
#include "tmpl/escape.hpp"

namespace tmpl::detail {

namespace {

// ---- flags of a context ----

constexpr std::uint32_t kf_end_tag = 1U << 0;          // the tag being scanned is an end tag
constexpr std::uint32_t kf_self_closing = 1U << 2;     // "/" just before a possible ">"
constexpr std::uint32_t kf_name_from_value = 1U << 3;  // a value was the whole attribute name
constexpr std::uint32_t kf_must_end = 1U << 4;     // a value began an unquoted value: it must end
constexpr std::uint32_t kf_amp = 1U << 5;          // text ends with what may begin a reference
constexpr std::uint32_t kf_text_only = 1U << 6;    // in an svg/math integration point
constexpr std::uint32_t kf_noscript = 1U << 7;     // inside <noscript>
constexpr std::uint32_t kf_escape = 1U << 8;       // a backslash escapes the next character
constexpr std::uint32_t kf_dollar = 1U << 9;       // "$" in a template literal
constexpr std::uint32_t kf_star = 1U << 10;        // "*" in a block comment
constexpr std::uint32_t kf_line_start = 1U << 11;  // only white space or comments on this line
constexpr std::uint32_t kf_dot = 1U << 12;         // the last JS token was "."
constexpr std::uint32_t kf_control = 1U << 13;     // the last JS token was if/while/for/with
constexpr std::uint32_t kf_word_end = 1U << 14;    // a JS word ended where the text ended
constexpr std::uint32_t kf_plus = 1U << 15;        // the last JS character was "+"
constexpr std::uint32_t kf_minus = 1U << 16;       // the last JS character was "-"
constexpr std::uint32_t kf_slash = 1U << 17;       // "/" whose meaning the next character decides
constexpr std::uint32_t kf_no_comment_next = 1U << 18;  // after "/" + value: "/" or "*" next
constexpr std::uint32_t kf_no_brace_next = 1U << 19;    // after "$" + value: "{" next
constexpr std::uint32_t kf_css_import = 1U << 20;       // the next CSS URL is an @import
constexpr std::uint32_t kf_srcset_comma = 1U << 21;     // the srcset URL so far ends with ","
constexpr std::uint32_t kf_comment_newline = 1U << 22;  // a JS block comment held a newline
constexpr std::uint32_t kf_refresh_dq = 1U << 23;       // the refresh URL is in "..."
constexpr std::uint32_t kf_refresh_sq = 1U << 24;       // the refresh URL is in '...'
constexpr std::uint32_t kf_word_overflow = 1U << 25;    // the name did not fit into word
constexpr std::uint32_t kf_import_string = 1U << 26;    // the CSS URL is an @import string
constexpr std::uint32_t kf_tag_boundary = 1U << 27;     // branches met inside a tag: only " / >"

// Flags of a tag that end with it.
constexpr std::uint32_t kf_tag_flags =
    kf_end_tag | kf_self_closing | kf_name_from_value | kf_must_end | kf_tag_boundary;
// Flags of an attribute value's or element's inner language.
constexpr std::uint32_t kf_inner_flags =
    kf_amp | kf_escape | kf_dollar | kf_star | kf_line_start | kf_dot | kf_control | kf_word_end |
    kf_plus | kf_minus | kf_slash | kf_no_comment_next | kf_no_brace_next | kf_css_import |
    kf_srcset_comma | kf_comment_newline | kf_refresh_dq | kf_refresh_sq | kf_word_overflow |
    kf_import_string;
// Flags that only say what the next character may not be: where branches meet, either side's
// restriction applies.
constexpr std::uint32_t kf_transient = kf_amp | kf_word_end | kf_plus | kf_minus |
                                       kf_no_comment_next | kf_no_brace_next | kf_tag_boundary;

// tag_info: script type classes (3 bits for type, 3 for language) and meta http-equiv.
enum script_class : std::uint8_t { sc_absent, sc_js, sc_module, sc_json, sc_opaque };
constexpr std::uint8_t meta_refresh = 1;
constexpr std::uint8_t meta_other = 2;
constexpr std::uint8_t meta_content_value = 4;

// sub in an attribute value: which value is being captured.
constexpr std::uint8_t capture_type = 1;
constexpr std::uint8_t capture_language = 2;
constexpr std::uint8_t capture_http_equiv = 3;

// sub in a comment: the tokenizer's comment states.
enum comment_sub : std::uint8_t { cs_start, cs_start_dash, cs_body, cs_end_dash, cs_end, cs_bang };

// sub in a refresh value: the steps of the declarative refresh parser.
enum refresh_sub : std::uint8_t {
  rs_start,
  rs_time,
  rs_after_time,
  rs_after_separator,
  rs_u,
  rs_r,
  rs_l,
  rs_before_equals,
  rs_after_equals,
  rs_quote,
  rs_url,
  rs_done,
  rs_invalid,
};

// Kinds of open JS brackets on js_stack.
enum bracket : std::uint8_t {
  br_paren_control = 1,
  br_paren,
  br_bracket,
  br_brace,
  br_substitution
};
constexpr std::uint8_t max_js_depth = 16;

// ---- characters ----

constexpr bool is_alpha(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char32_t c) {
  return is_alpha(c) || is_digit(c);
}
constexpr bool is_hex(char32_t c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
constexpr char32_t to_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}
constexpr char lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr bool is_html_space(char32_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
constexpr bool is_js_line_terminator(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}
constexpr bool is_js_space(char32_t c) {
  return c == '\t' || c == 0x0B || c == '\f' || c == ' ' || c == 0xA0 || c == 0xFEFF ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}
constexpr bool is_js_ident(char32_t c) {
  return is_alnum(c) || c == '$' || c == '_' || c == '\\' ||
         (c >= 0x80 && !is_js_space(c) && !is_js_line_terminator(c));
}
constexpr bool is_css_ident(char32_t c) {
  return is_alnum(c) || c == '-' || c == '_' || c >= 0x80;
}

bool equals_ci(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_b[i]) {
      return false;
    }
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view lower_prefix) {
  return s.size() >= lower_prefix.size() &&
         equals_ci(s.substr(0, lower_prefix.size()), lower_prefix);
}

/// Whether `s` is shorter than `lower_word` and could still grow into it.
bool is_proper_prefix_ci(std::string_view s, std::string_view lower_word) {
  return s.size() < lower_word.size() && equals_ci(s, lower_word.substr(0, s.size()));
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view trim_html_space(std::string_view s) {
  while (!s.empty() && is_html_space(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_html_space(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// ---- context fields ----

std::string_view tag_of(const context& c) {
  if (c.tag_len > c.tag.size()) {
    return "-";  // longer than any name the scanner treats specially
  }
  return {c.tag.data(), c.tag_len};
}

void append_tag(context& c, char ch) {
  if (c.tag_len < c.tag.size()) {
    c.tag[c.tag_len] = lower_char(ch);
  }
  if (c.tag_len <= c.tag.size()) {
    ++c.tag_len;
  }
}

void set_tag(context& c, std::string_view name) {
  c.tag = {};
  c.tag_len = 0;
  for (const char ch : name) {
    append_tag(c, ch);
  }
}

std::string_view word_of(const context& c) {
  return {c.word.data(), c.word_len};
}

void append_word(context& c, char32_t cp) {
  if (c.word_len == c.word.size()) {
    c.flags |= kf_word_overflow;
    return;
  }
  c.word[c.word_len++] = cp < 0x80 ? lower_char(static_cast<char>(cp)) : '\x80';
}

void clear_word(context& c) {
  c.word = {};
  c.word_len = 0;
  c.flags &= ~kf_word_overflow;
}

bool has(const context& c, std::uint32_t f) {
  return (c.flags & f) != 0;
}

/// Clears the inner-language state of an attribute value or element.
void reset_inner(context& c) {
  c.url = url_part::none;
  c.srcset = srcset_pos::none;
  c.js = js_state::none;
  c.slash = js_slash::regex;
  c.css = css_state::none;
  c.js_stack = 0;
  c.js_depth = 0;
  c.js_pending = 0;
  c.sub = 0;
  clear_word(c);
  c.flags &= ~kf_inner_flags;
}

void start_js(context& c) {
  c.js = js_state::code;
  c.slash = js_slash::regex;
  c.flags |= kf_line_start;
}

// ---- character references in attribute values ----

struct named_reference {
  std::string_view name;
  char32_t value;
};

// The named references whose replacement is one ASCII character (fjlig, two letters, reads as
// a letter here).
constexpr named_reference ascii_references[] = {
    {"Tab", '\t'},         {"NewLine", '\n'},
    {"excl", '!'},         {"quot", '"'},
    {"QUOT", '"'},         {"num", '#'},
    {"dollar", '$'},       {"percnt", '%'},
    {"amp", '&'},          {"AMP", '&'},
    {"apos", '\''},        {"lpar", '('},
    {"rpar", ')'},         {"ast", '*'},
    {"midast", '*'},       {"plus", '+'},
    {"comma", ','},        {"period", '.'},
    {"sol", '/'},          {"colon", ':'},
    {"semi", ';'},         {"lt", '<'},
    {"LT", '<'},           {"equals", '='},
    {"gt", '>'},           {"GT", '>'},
    {"quest", '?'},        {"commat", '@'},
    {"lsqb", '['},         {"lbrack", '['},
    {"bsol", '\\'},        {"rsqb", ']'},
    {"rbrack", ']'},       {"Hat", '^'},
    {"lowbar", '_'},       {"UnderBar", '_'},
    {"grave", '`'},        {"DiacriticalGrave", '`'},
    {"lcub", '{'},         {"lbrace", '{'},
    {"verbar", '|'},       {"vert", '|'},
    {"VerticalLine", '|'}, {"rcub", '}'},
    {"rbrace", '}'},       {"fjlig", 'f'},
};

// The references that also work without ";" (the legacy ones), with their Latin-1 values.
constexpr named_reference legacy_references[] = {
    {"AElig", 0xC6},  {"AMP", '&'},     {"Aacute", 0xC1}, {"Acirc", 0xC2},  {"Agrave", 0xC0},
    {"Aring", 0xC5},  {"Atilde", 0xC3}, {"Auml", 0xC4},   {"COPY", 0xA9},   {"Ccedil", 0xC7},
    {"ETH", 0xD0},    {"Eacute", 0xC9}, {"Ecirc", 0xCA},  {"Egrave", 0xC8}, {"Euml", 0xCB},
    {"GT", '>'},      {"Iacute", 0xCD}, {"Icirc", 0xCE},  {"Igrave", 0xCC}, {"Iuml", 0xCF},
    {"LT", '<'},      {"Ntilde", 0xD1}, {"Oacute", 0xD3}, {"Ocirc", 0xD4},  {"Ograve", 0xD2},
    {"Oslash", 0xD8}, {"Otilde", 0xD5}, {"Ouml", 0xD6},   {"QUOT", '"'},    {"REG", 0xAE},
    {"THORN", 0xDE},  {"Uacute", 0xDA}, {"Ucirc", 0xDB},  {"Ugrave", 0xD9}, {"Uuml", 0xDC},
    {"Yacute", 0xDD}, {"aacute", 0xE1}, {"acirc", 0xE2},  {"acute", 0xB4},  {"aelig", 0xE6},
    {"agrave", 0xE0}, {"amp", '&'},     {"aring", 0xE5},  {"atilde", 0xE3}, {"auml", 0xE4},
    {"brvbar", 0xA6}, {"ccedil", 0xE7}, {"cedil", 0xB8},  {"cent", 0xA2},   {"copy", 0xA9},
    {"curren", 0xA4}, {"deg", 0xB0},    {"divide", 0xF7}, {"eacute", 0xE9}, {"ecirc", 0xEA},
    {"egrave", 0xE8}, {"eth", 0xF0},    {"euml", 0xEB},   {"frac12", 0xBD}, {"frac14", 0xBC},
    {"frac34", 0xBE}, {"gt", '>'},      {"iacute", 0xED}, {"icirc", 0xEE},  {"iexcl", 0xA1},
    {"igrave", 0xEC}, {"iquest", 0xBF}, {"iuml", 0xEF},   {"laquo", 0xAB},  {"lt", '<'},
    {"macr", 0xAF},   {"micro", 0xB5},  {"middot", 0xB7}, {"nbsp", 0xA0},   {"not", 0xAC},
    {"ntilde", 0xF1}, {"oacute", 0xF3}, {"ocirc", 0xF4},  {"ograve", 0xF2}, {"ordf", 0xAA},
    {"ordm", 0xBA},   {"oslash", 0xF8}, {"otilde", 0xF5}, {"ouml", 0xF6},   {"para", 0xB6},
    {"plusmn", 0xB1}, {"pound", 0xA3},  {"quot", '"'},    {"raquo", 0xBB},  {"reg", 0xAE},
    {"sect", 0xA7},   {"shy", 0xAD},    {"sup1", 0xB9},   {"sup2", 0xB2},   {"sup3", 0xB3},
    {"szlig", 0xDF},  {"thorn", 0xFE},  {"times", 0xD7},  {"uacute", 0xFA}, {"ucirc", 0xFB},
    {"ugrave", 0xF9}, {"uml", 0xA8},    {"uuml", 0xFC},   {"yacute", 0xFD}, {"yen", 0xA5},
    {"yuml", 0xFF},
};

enum class ref_status : std::uint8_t { literal, decoded, split, unknown };

struct reference {
  ref_status status;
  char32_t value;
  std::size_t size;
};

/// Reads the character reference at the front of `s` (which starts with "&") as the tokenizer
/// does inside an attribute value.
reference read_reference(std::string_view s) {
  const reference literal{ref_status::literal, '&', 1};
  if (s.size() == 1) {
    return {ref_status::split, 0, 0};
  }
  if (s[1] == '#') {
    std::size_t j = 2;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    j += hex ? 1 : 0;
    const std::size_t digits = j;
    char32_t value = 0;
    while (j < s.size() && (hex ? is_hex(static_cast<unsigned char>(s[j]))
                                : is_digit(static_cast<unsigned char>(s[j])))) {
      const auto d = static_cast<unsigned char>(s[j]);
      const char32_t v = is_digit(d) ? d - '0' : (to_lower(d) - 'a' + 10);
      value = std::min<char32_t>(value * (hex ? 16 : 10) + v, 0x110000);
      ++j;
    }
    if (j == s.size()) {
      return {ref_status::split, 0, 0};
    }
    if (j == digits) {
      return literal;
    }
    if (s[j] == ';') {
      ++j;
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
        (value >= 0x80 && value <= 0x9F)) {
      value = 0xFFFD;  // C1 values map to other non-ASCII characters; all read alike here
    }
    return {ref_status::decoded, value, j};
  }
  if (!is_alnum(static_cast<unsigned char>(s[1]))) {
    return literal;
  }
  std::size_t j = 1;
  while (j < s.size() && is_alnum(static_cast<unsigned char>(s[j]))) {
    ++j;
  }
  if (j == s.size()) {
    return {ref_status::split, 0, 0};
  }
  const std::string_view name = s.substr(1, j - 1);
  if (s[j] == ';') {
    for (const auto& r : ascii_references) {
      if (r.name == name) {
        return {ref_status::decoded, r.value, j + 1};
      }
    }
    for (const auto& r : legacy_references) {
      if (r.name == name) {
        return {ref_status::decoded, r.value, j + 1};
      }
    }
    return {ref_status::unknown, 0, 0};
  }
  // Without ";" only a legacy name decodes, and in an attribute only when neither an
  // alphanumeric nor "=" follows it.
  for (const auto& r : legacy_references) {
    if (r.name == name) {
      return s[j] == '=' ? literal : reference{ref_status::decoded, r.value, j};
    }
  }
  return literal;
}

// ---- attribute classification ----

constexpr std::string_view url_attributes[] = {
    "action",     "archive", "background", "cite",   "classid",  "codebase", "data",   "dynsrc",
    "formaction", "href",    "icon",       "itemid", "itemtype", "longdesc", "lowsrc", "manifest",
    "ping",       "poster",  "profile",    "src",    "usemap",   "xmlns"};

bool is_code_url(std::string_view tag, std::string_view name) {
  if (tag == "script") {
    return name == "src" || name == "href";
  }
  if (tag == "base" || tag == "link") {
    return name == "href";
  }
  if (tag == "object") {
    return is_one_of(name, {"data", "codebase", "classid", "archive"});
  }
  if (tag == "embed") {
    return name == "src";
  }
  if (tag == "applet") {
    return is_one_of(name, {"code", "archive", "codebase"});
  }
  return false;
}

}  // namespace

attr_kind classify_attribute(std::string_view tag, std::string_view name) {
  if (name == "xmlns" || name.starts_with("xmlns:")) {
    return attr_kind::url;
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  }
  if (name.starts_with("on")) {
    return attr_kind::js;
  }
  if (name == "style") {
    return attr_kind::css;
  }
  if (name == "srcset" || name == "imagesrcset") {
    return attr_kind::srcset;
  }
  if (is_code_url(tag, name)) {
    return attr_kind::code_url;
  }
  if (is_one_of(name, {"srcdoc"}) || (tag == "script" && (name == "type" || name == "language")) ||
      (tag == "meta" && (name == "http-equiv" || name == "charset"))) {
    return attr_kind::forbidden;
  }
  for (const std::string_view u : url_attributes) {
    if (name == u) {
      return attr_kind::url;
    }
  }
  if (name.starts_with("url") || name.starts_with("uri") || name.ends_with("url") ||
      name.ends_with("uri")) {
    return attr_kind::url;
  }
  return attr_kind::plain;
}

namespace {

std::uint8_t script_type_class(std::string_view type) {
  type = trim_html_space(type.substr(0, type.find(';')));
  if (type.empty()) {
    return sc_js;
  }
  if (is_one_of(type,
                {"application/ecmascript", "application/javascript", "application/x-ecmascript",
                 "application/x-javascript", "text/ecmascript", "text/javascript",
                 "text/javascript1.0", "text/javascript1.1", "text/javascript1.2",
                 "text/javascript1.3", "text/javascript1.4", "text/javascript1.5", "text/jscript",
                 "text/livescript", "text/x-ecmascript", "text/x-javascript"})) {
    return sc_js;
  }
  if (type == "module") {
    return sc_module;
  }
  if (type == "application/json" || type == "text/json" || type.ends_with("+json")) {
    return sc_json;
  }
  return sc_opaque;
}

// ---- inner scanners, shared by the text scanner and plan_value ----

/// Feeds one decoded code point to the URL machine.
error_kind url_feed(context& c, char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') {
    return error_kind::none;  // the URL parser removes them anywhere
  }
  const bool slash = cp == '/' || cp == '\\';  // a backslash reads as "/" in http(s) URLs
  switch (c.url) {
  case url_part::start:
    if (cp <= 0x20) {
      break;
    }
    if (is_alpha(cp)) {
      c.url = url_part::scheme_or_path;
      clear_word(c);
      append_word(c, cp);
    } else {
      c.url = slash       ? url_part::slash
              : cp == '?' ? url_part::query
              : cp == '#' ? url_part::fragment
                          : url_part::path;
    }
    break;
  case url_part::scheme_or_path:
    if (is_alnum(cp) || cp == '+' || cp == '-' || cp == '.') {
      append_word(c, cp);
      break;
    }
    if (cp == ':') {
      const bool safe =
          !has(c, kf_word_overflow) && is_one_of(word_of(c), {"http", "https", "mailto", "tel"});
      c.url = safe ? url_part::scheme_done : url_part::dangerous_scheme;
    } else {
      c.url = cp == '?' ? url_part::query : cp == '#' ? url_part::fragment : url_part::path;
    }
    clear_word(c);
    break;
  case url_part::slash_value:
    if (slash) {
      return error_kind::split_literal;  // an empty value would leave "//" and a host
    }
    [[fallthrough]];
  case url_part::scheme_done:
  case url_part::slash:
    c.url = slash       ? (c.url == url_part::slash ? url_part::authority : url_part::slash)
            : cp == '?' ? url_part::query
            : cp == '#' ? url_part::fragment
                        : url_part::path;
    break;
  case url_part::authority:
    c.url = slash       ? url_part::path
            : cp == '?' ? url_part::query
            : cp == '#' ? url_part::fragment
                        : c.url;
    break;
  case url_part::path:
    c.url = cp == '?' ? url_part::query : cp == '#' ? url_part::fragment : c.url;
    break;
  case url_part::query: c.url = cp == '#' ? url_part::fragment : c.url; break;
  case url_part::unknown:
    if (cp == ':') {
      return error_kind::colon_after_value;
    }
    c.url = cp == '/'   ? url_part::unknown_no_scheme
            : cp == '?' ? url_part::query
            : cp == '#' ? url_part::fragment
                        : c.url;
    break;
  case url_part::unknown_no_scheme:
    c.url = cp == '?' ? url_part::query : cp == '#' ? url_part::fragment : c.url;
    break;
  case url_part::none:
  case url_part::fragment:
  case url_part::dangerous_scheme: break;
  }
  return error_kind::none;
}

error_kind srcset_feed(context& c, char32_t cp) {
  switch (c.srcset) {
  case srcset_pos::candidate_start:
    if (is_html_space(cp) || cp == ',') {
      break;
    }
    c.srcset = srcset_pos::in_url;
    c.url = url_part::start;
    return url_feed(c, cp);
  case srcset_pos::in_url:
    if (is_html_space(cp)) {
      c.srcset = has(c, kf_srcset_comma) ? srcset_pos::candidate_start : srcset_pos::descriptor;
      c.url = url_part::none;
      clear_word(c);
      c.flags &= ~kf_srcset_comma;
      break;
    }
    c.flags = cp == ',' ? (c.flags | kf_srcset_comma) : (c.flags & ~kf_srcset_comma);
    return url_feed(c, cp);
  case srcset_pos::descriptor:
    if (cp == ',') {
      c.srcset = srcset_pos::candidate_start;
    }
    break;
  case srcset_pos::unknown:
    if (cp == ',') {
      c.flags |= kf_srcset_comma;
    } else if (is_html_space(cp) && has(c, kf_srcset_comma)) {
      c.srcset = srcset_pos::candidate_start;
      c.flags &= ~kf_srcset_comma;
    } else {
      c.flags &= ~kf_srcset_comma;
    }
    break;
  case srcset_pos::none: break;
  }
  return error_kind::none;
}

error_kind refresh_feed(context& c, char32_t cp) {
  const bool space = is_html_space(cp);
  switch (c.sub) {
  case rs_start:
    c.sub = space ? rs_start : (is_digit(cp) || cp == '.') ? rs_time : rs_invalid;
    return error_kind::none;
  case rs_time:
    if (is_digit(cp) || cp == '.') {
      return error_kind::none;
    }
    c.sub = space ? rs_after_time : (cp == ';' || cp == ',') ? rs_after_separator : rs_invalid;
    return error_kind::none;
  case rs_after_time:
    if (space) {
      return error_kind::none;
    }
    if (cp == ';' || cp == ',') {
      c.sub = rs_after_separator;
      return error_kind::none;
    }
    c.sub = rs_u;
    return refresh_feed(c, cp);
  case rs_after_separator:
    if (space) {
      return error_kind::none;
    }
    c.sub = rs_u;
    return refresh_feed(c, cp);
  case rs_u:
  case rs_r:
  case rs_l: {
    const char expected = c.sub == rs_u ? 'u' : c.sub == rs_r ? 'r' : 'l';
    if (to_lower(cp) == static_cast<char32_t>(expected)) {
      c.sub = c.sub == rs_l ? static_cast<std::uint8_t>(rs_before_equals)
                            : static_cast<std::uint8_t>(c.sub + 1);
      return error_kind::none;
    }
    c.sub = rs_quote;
    return refresh_feed(c, cp);
  }
  case rs_before_equals:
    if (space) {
      return error_kind::none;
    }
    if (cp == '=') {
      c.sub = rs_after_equals;
      return error_kind::none;
    }
    c.sub = rs_quote;
    return refresh_feed(c, cp);
  case rs_after_equals:
    if (space) {
      return error_kind::none;
    }
    c.sub = rs_quote;
    return refresh_feed(c, cp);
  case rs_quote:
    c.sub = rs_url;
    c.url = url_part::start;
    if (cp == '"' || cp == '\'') {
      c.flags |= cp == '"' ? kf_refresh_dq : kf_refresh_sq;
      return error_kind::none;
    }
    return url_feed(c, cp);
  case rs_url:
    if ((cp == '"' && has(c, kf_refresh_dq)) || (cp == '\'' && has(c, kf_refresh_sq))) {
      c.sub = rs_done;  // the URL is cut at its closing quote; the rest is ignored
      c.url = url_part::none;
      clear_word(c);
      return error_kind::none;
    }
    return url_feed(c, cp);
  default: return error_kind::none;
  }
}

error_kind js_push(context& c, std::uint8_t kind) {
  if (c.js_depth == max_js_depth) {
    return error_kind::too_deep;
  }
  c.js_stack = (c.js_stack << 3U) | kind;
  ++c.js_depth;
  return error_kind::none;
}

std::uint8_t js_pop(context& c) {
  if (c.js_depth == 0) {
    return 0;
  }
  const auto kind = static_cast<std::uint8_t>(c.js_stack & 7U);
  c.js_stack >>= 3U;
  --c.js_depth;
  return kind;
}

/// Decides what "/" means after the word just ended.
void js_end_word(context& c) {
  if (c.word_len == 0 && !has(c, kf_word_overflow)) {
    return;
  }
  const std::string_view w = has(c, kf_word_overflow) ? std::string_view("-") : word_of(c);
  c.flags &= ~(kf_control | kf_line_start);
  if (has(c, kf_dot)) {
    c.slash = js_slash::division;  // a property name, even when it is a keyword
  } else if (is_one_of(w, {"return", "typeof", "instanceof", "in", "of", "new", "delete", "void",
                           "throw", "case", "do", "else", "yield", "await", "extends"})) {
    c.slash = js_slash::regex;
  } else if (is_one_of(w, {"if", "while", "for", "with"})) {
    c.slash = js_slash::regex;
    c.flags |= kf_control;
  } else {
    c.slash = js_slash::division;
  }
  c.flags &= ~kf_dot;
  clear_word(c);
}

error_kind js_feed(context& c, char32_t cp, bool module);

/// Processes the characters of a pending "-", "--", "<", "<!" or "<!-" as operators.
error_kind js_flush_pending(context& c, bool module) {
  static constexpr std::string_view pending_text[] = {"", "", "-", "--", "<", "<!", "<!-"};
  const std::string_view chars = pending_text[c.js_pending];
  c.js_pending = 0;
  for (const char ch : chars) {
    // Operators again, but never the start of a pending sequence.
    c.flags &= ~kf_line_start;
    if (ch == '<') {
      c.slash = js_slash::regex;
      c.flags &= ~(kf_dot | kf_control | kf_plus | kf_minus);
      continue;
    }
    if (const auto e = js_feed(c, static_cast<unsigned char>(ch), module); e != error_kind::none) {
      return e;
    }
  }
  return error_kind::none;
}

error_kind js_code(context& c, char32_t cp, bool module) {
  if (has(c, kf_slash)) {
    c.flags &= ~kf_slash;
    if (cp == '/') {
      c.js = js_state::line_comment;
      return error_kind::none;
    }
    if (cp == '*') {
      c.js = js_state::block_comment;
      c.flags &= ~(kf_star | kf_comment_newline);
      return error_kind::none;
    }
    if (c.slash == js_slash::unknown) {
      return error_kind::ambiguous_slash;
    }
    if (c.slash == js_slash::regex) {
      c.js = js_state::regex;
      return js_feed(c, cp, module);
    }
    c.slash = js_slash::regex;  // the division operator
  }
  if (has(c, kf_word_end)) {
    c.flags &= ~kf_word_end;
    if (is_js_ident(cp)) {
      return error_kind::split_literal;
    }
  }
  const bool after_plus = has(c, kf_plus);
  const bool after_minus = has(c, kf_minus);
  c.flags &= ~(kf_plus | kf_minus);
  if (is_js_ident(cp)) {
    append_word(c, cp);
    return error_kind::none;
  }
  js_end_word(c);
  if (is_js_space(cp)) {
    return error_kind::none;
  }
  if (is_js_line_terminator(cp)) {
    c.flags |= kf_line_start;
    return error_kind::none;
  }
  const bool line_start = has(c, kf_line_start);
  const bool control = has(c, kf_control);
  c.flags &= ~(kf_line_start | kf_control | kf_dot);
  error_kind e = error_kind::none;
  switch (cp) {
  case '"': c.js = js_state::dq_string; break;
  case '\'': c.js = js_state::sq_string; break;
  case '`': c.js = js_state::template_text; break;
  case '/': c.flags |= kf_slash; break;
  case '(':
    e = js_push(c, control ? br_paren_control : br_paren);
    c.slash = js_slash::regex;
    break;
  case ')': {
    const auto kind = js_pop(c);
    if (kind != br_paren && kind != br_paren_control) {
      return error_kind::unbalanced_brackets;
    }
    c.slash = kind == br_paren_control ? js_slash::regex : js_slash::division;
    break;
  }
  case '[':
    e = js_push(c, br_bracket);
    c.slash = js_slash::regex;
    break;
  case ']':
    if (js_pop(c) != br_bracket) {
      return error_kind::unbalanced_brackets;
    }
    c.slash = js_slash::division;
    break;
  case '{':
    e = js_push(c, br_brace);
    c.slash = js_slash::regex;
    break;
  case '}': {
    const auto kind = js_pop(c);
    if (kind == br_substitution) {
      c.js = js_state::template_text;
    } else if (kind != br_brace) {
      return error_kind::unbalanced_brackets;
    }
    c.slash = js_slash::regex;  // a block is assumed to end here
    break;
  }
  case '.':
    c.flags |= kf_dot;
    c.slash = js_slash::regex;
    break;
  case '+':
  case '-':
    if ((cp == '+' && after_plus) || (cp == '-' && after_minus)) {
      c.slash = js_slash::division;  // ++ and -- are taken as postfix
    } else if (cp == '-' && line_start) {
      c.js_pending = 2;  // maybe "-->", an HTML-like comment
    } else {
      c.flags |= cp == '+' ? kf_plus : kf_minus;
      c.slash = js_slash::regex;
    }
    break;
  case '<':
    c.js_pending = 4;  // maybe "<!--", an HTML-like comment
    break;
  default: c.slash = js_slash::regex; break;
  }
  return e;
}

error_kind js_feed(context& c, char32_t cp, bool module) {
  if (has(c, kf_no_comment_next)) {
    c.flags &= ~kf_no_comment_next;
    if (cp == '/' || cp == '*') {
      return error_kind::split_literal;
    }
  }
  if (c.js_pending != 0) {
    const std::uint8_t p = c.js_pending;
    const bool advance = (p == 2 && cp == '-') || (p == 3 && cp == '>') || (p == 4 && cp == '!') ||
                         (p == 5 && cp == '-') || (p == 6 && cp == '-');
    if (advance) {
      if (p == 3 || p == 6) {
        if (module) {
          return error_kind::module_html_comment;
        }
        c.js_pending = 0;
        c.js = js_state::line_comment;
        return error_kind::none;
      }
      c.js_pending = p == 2 ? 3 : static_cast<std::uint8_t>(p + 1);
      return error_kind::none;
    }
    if (const auto e = js_flush_pending(c, module); e != error_kind::none) {
      return e;
    }
  }
  const bool escaped = has(c, kf_escape);
  c.flags &= ~kf_escape;
  switch (c.js) {
  case js_state::code: return js_code(c, cp, module);
  case js_state::dq_string:
  case js_state::sq_string:
    if (escaped) {
      break;  // includes a line continuation
    }
    if (cp == '\\') {
      c.flags |= kf_escape;
    } else if (cp == (c.js == js_state::dq_string ? U'"' : U'\'')) {
      c.js = js_state::code;
      c.slash = js_slash::division;
    } else if (cp == '\n' || cp == '\r') {
      return error_kind::js_newline_in_string;
    }
    break;
  case js_state::template_text: {
    if (has(c, kf_no_brace_next)) {
      c.flags &= ~kf_no_brace_next;
      if (cp == '{' && !escaped) {
        return error_kind::split_literal;
      }
    }
    const bool dollar = has(c, kf_dollar);
    c.flags &= ~kf_dollar;
    if (escaped) {
      break;
    }
    if (cp == '\\') {
      c.flags |= kf_escape;
    } else if (cp == '`') {
      c.js = js_state::code;
      c.slash = js_slash::division;
    } else if (cp == '{' && dollar) {
      c.js = js_state::code;
      c.slash = js_slash::regex;
      return js_push(c, br_substitution);
    } else if (cp == '$') {
      c.flags |= kf_dollar;
    }
    break;
  }
  case js_state::regex:
  case js_state::regex_class:
    if (is_js_line_terminator(cp)) {
      return error_kind::js_newline_in_regex;
    }
    if (escaped) {
      break;
    }
    if (cp == '\\') {
      c.flags |= kf_escape;
    } else if (c.js == js_state::regex && cp == '[') {
      c.js = js_state::regex_class;
    } else if (c.js == js_state::regex_class && cp == ']') {
      c.js = js_state::regex;
    } else if (c.js == js_state::regex && cp == '/') {
      c.js = js_state::code;  // the flags that follow read as a word
      c.slash = js_slash::division;
    }
    break;
  case js_state::line_comment:
    if (is_js_line_terminator(cp)) {
      c.js = js_state::code;
      c.flags |= kf_line_start;
    }
    break;
  case js_state::block_comment:
    if (has(c, kf_star) && cp == '/') {
      c.js = js_state::code;
      if (has(c, kf_comment_newline)) {
        c.flags |= kf_line_start;
      }
      c.flags &= ~(kf_star | kf_comment_newline);
      break;
    }
    c.flags = cp == '*' ? (c.flags | kf_star) : (c.flags & ~kf_star);
    if (is_js_line_terminator(cp)) {
      c.flags |= kf_comment_newline;
    }
    break;
  case js_state::none: break;
  }
  return error_kind::none;
}

/// At the end of a piece of text inside JavaScript code: a word ends here.
error_kind js_piece_end(context& c, bool module) {
  if (c.js != js_state::code) {
    return error_kind::none;
  }
  if (c.js_pending != 0) {
    if (const auto e = js_flush_pending(c, module); e != error_kind::none) {
      return e;
    }
  }
  if (c.word_len != 0 || has(c, kf_word_overflow)) {
    js_end_word(c);
    c.flags |= kf_word_end;
  }
  return error_kind::none;
}

/// At the end of a script or handler: nothing may be left open.
error_kind js_finish(context& c, bool module) {
  if (c.js == js_state::code) {
    if (c.js_pending != 0) {
      if (const auto e = js_flush_pending(c, module); e != error_kind::none) {
        return e;
      }
    }
    if (has(c, kf_slash) && c.slash != js_slash::division) {
      return error_kind::unterminated_inner;
    }
  } else if (c.js != js_state::line_comment) {
    return error_kind::unterminated_inner;
  }
  return c.js_depth == 0 ? error_kind::none : error_kind::unbalanced_brackets;
}

error_kind css_feed(context& c, char32_t cp) {
  if (cp == '\r' || cp == '\f') {
    cp = '\n';
  }
  if (has(c, kf_no_comment_next)) {
    c.flags &= ~kf_no_comment_next;
    if (cp == '*') {
      return error_kind::split_literal;
    }
  }
  const bool escaped = has(c, kf_escape);
  c.flags &= ~kf_escape;
  const bool space = cp == ' ' || cp == '\t' || cp == '\n';
  switch (c.css) {
  case css_state::code: {
    if (has(c, kf_word_end)) {
      c.flags &= ~kf_word_end;
      if (is_css_ident(cp)) {
        return error_kind::split_literal;
      }
    }
    if (has(c, kf_slash)) {
      c.flags &= ~kf_slash;
      if (cp == '*') {
        c.css = css_state::comment;
        c.flags &= ~kf_star;
        return error_kind::none;
      }
    }
    if (is_css_ident(cp) || (cp == '@' && c.word_len == 0)) {
      append_word(c, cp);
      return error_kind::none;
    }
    const bool url = cp == '(' && word_of(c) == "url" && !has(c, kf_word_overflow);
    if (word_of(c) == "@import") {
      c.flags |= kf_css_import;
    }
    clear_word(c);
    if (url) {
      c.css = css_state::url_open;
      c.url = url_part::start;
      return error_kind::none;
    }
    if ((cp == '"' || cp == '\'') && has(c, kf_css_import)) {
      // The target of @import, as a string: a URL that loads code.
      c.css = cp == '"' ? css_state::url_dq : css_state::url_sq;
      c.url = url_part::start;
      c.flags |= kf_import_string;
      return error_kind::none;
    }
    switch (cp) {
    case '"': c.css = css_state::dq_string; break;
    case '\'': c.css = css_state::sq_string; break;
    case '/': c.flags |= kf_slash; break;
    case '\\': return error_kind::css_backslash;
    case ';':
    case '{':
    case '}': c.flags &= ~kf_css_import; break;
    default: break;
    }
    return error_kind::none;
  }
  case css_state::dq_string:
  case css_state::sq_string:
    if (escaped) {
      return error_kind::none;
    }
    if (cp == '\\') {
      c.flags |= kf_escape;
    } else if (cp == (c.css == css_state::dq_string ? U'"' : U'\'')) {
      c.css = css_state::code;
      c.flags &= ~kf_css_import;
    } else if (cp == '\n') {
      return error_kind::css_newline_in_string;
    }
    return error_kind::none;
  case css_state::url_open:
    if (space) {
      return error_kind::none;
    }
    if (cp == '"' || cp == '\'') {
      c.css = cp == '"' ? css_state::url_dq : css_state::url_sq;
      return error_kind::none;
    }
    if (cp == ')') {
      c.css = css_state::code;
      c.url = url_part::none;
      c.flags &= ~kf_css_import;
      return error_kind::none;
    }
    c.css = css_state::url_unquoted;
    return css_feed(c, cp);
  case css_state::url_unquoted:
    if (cp == ')') {
      c.css = css_state::code;
      c.url = url_part::none;
      clear_word(c);
      c.flags &= ~kf_css_import;
      return error_kind::none;
    }
    if (space) {
      c.css = css_state::url_close;
      return error_kind::none;
    }
    if (cp == '\\') {
      return error_kind::css_backslash;
    }
    if (cp == '"' || cp == '\'' || cp == '(') {
      return error_kind::css_bad_url;
    }
    return url_feed(c, cp);
  case css_state::url_dq:
  case css_state::url_sq:
    if (cp == '\\') {
      return error_kind::css_backslash;  // an escape could rebuild the scheme
    }
    if (cp == (c.css == css_state::url_dq ? U'"' : U'\'')) {
      if (has(c, kf_import_string)) {
        c.css = css_state::code;
        c.url = url_part::none;
        clear_word(c);
        c.flags &= ~(kf_import_string | kf_css_import);
        return error_kind::none;
      }
      c.css = css_state::url_close;
      return error_kind::none;
    }
    if (cp == '\n') {
      return error_kind::css_newline_in_string;
    }
    return url_feed(c, cp);
  case css_state::url_close:
    if (space) {
      return error_kind::none;
    }
    if (cp != ')') {
      return error_kind::css_bad_url;
    }
    c.css = css_state::code;
    c.url = url_part::none;
    clear_word(c);
    c.flags &= ~kf_css_import;
    return error_kind::none;
  case css_state::comment:
    if (has(c, kf_star) && cp == '/') {
      c.css = css_state::code;
      c.flags &= ~kf_star;
      return error_kind::none;
    }
    c.flags = cp == '*' ? (c.flags | kf_star) : (c.flags & ~kf_star);
    return error_kind::none;
  case css_state::none: return error_kind::none;
  }
  return error_kind::none;
}

error_kind css_finish(const context& c) {
  return c.css == css_state::code ? error_kind::none : error_kind::unterminated_inner;
}

bool js_in_module(const context& c) {
  return c.elem == element::script_module;
}

/// Classifies the attribute whose name has just ended, noting what the tag needs to know.
error_kind finish_attr_name(context& c) {
  if (has(c, kf_name_from_value)) {
    c.flags &= ~kf_name_from_value;
    c.attr = attr_kind::plain;
    return error_kind::none;
  }
  const std::string_view tag = tag_of(c);
  const std::string_view name = word_of(c);
  attr_kind kind = classify_attribute(tag, name);
  if (has(c, kf_word_overflow) && kind == attr_kind::plain) {
    kind = attr_kind::url;  // too long to classify exactly: read it as a URL
  }
  c.sub = 0;
  if (tag == "script" && (name == "type" || name == "language")) {
    // Present with an empty value until the value says otherwise.
    const bool type = name == "type";
    c.tag_info = static_cast<std::uint8_t>(
        type ? ((c.tag_info & ~7U) | sc_js)
             : ((c.tag_info & ~0x38U) | (static_cast<unsigned>(sc_js) << 3U)));
    c.sub = type ? capture_type : capture_language;
  } else if (tag == "meta" && name == "http-equiv") {
    if ((c.tag_info & meta_content_value) != 0) {
      return error_kind::http_equiv_after_content;
    }
    c.tag_info = static_cast<std::uint8_t>((c.tag_info & ~3U) | meta_other);
    c.sub = capture_http_equiv;
  } else if (tag == "meta" && name == "content" && (c.tag_info & 3U) == meta_refresh) {
    kind = attr_kind::refresh;
  } else if (c.foreign == foreign_root::svg &&
             is_one_of(name, {"attributename", "values", "from", "to", "by"})) {
    kind = attr_kind::forbidden;  // SVG animation can set any attribute, href included
  }
  c.attr = kind;
  clear_word(c);
  return error_kind::none;
}

// ---- the text scanner ----

std::string_view end_tag_name(element e) {
  switch (e) {
  case element::script_classic:
  case element::script_module:
  case element::script_json:
  case element::script_opaque: return "script";
  case element::style: return "style";
  case element::title: return "title";
  case element::textarea: return "textarea";
  case element::xmp: return "xmp";
  case element::iframe: return "iframe";
  case element::noembed: return "noembed";
  case element::noframes: return "noframes";
  case element::none: break;
  }
  return {};
}

constexpr std::string_view foreign_refused[] = {"script",
                                                "style",
                                                "foreignobject",
                                                "annotation-xml",
                                                "textarea",
                                                "xmp",
                                                "iframe",
                                                "noembed",
                                                "noframes",
                                                "noscript",
                                                "plaintext",
                                                "b",
                                                "big",
                                                "blockquote",
                                                "body",
                                                "br",
                                                "center",
                                                "code",
                                                "dd",
                                                "div",
                                                "dl",
                                                "dt",
                                                "em",
                                                "embed",
                                                "h1",
                                                "h2",
                                                "h3",
                                                "h4",
                                                "h5",
                                                "h6",
                                                "head",
                                                "hr",
                                                "i",
                                                "img",
                                                "li",
                                                "listing",
                                                "menu",
                                                "meta",
                                                "nobr",
                                                "ol",
                                                "p",
                                                "pre",
                                                "ruby",
                                                "s",
                                                "small",
                                                "span",
                                                "strong",
                                                "strike",
                                                "sub",
                                                "sup",
                                                "table",
                                                "tt",
                                                "u",
                                                "ul",
                                                "var",
                                                "font"};

bool is_integration_point(foreign_root root, std::string_view t) {
  return root == foreign_root::svg ? (t == "title" || t == "desc")
                                   : is_one_of(t, {"mi", "mo", "mn", "ms", "mtext"});
}

class scanner {
 public:
  scanner(const context& c, std::string_view in, std::string& out) : c_(c), in_(in), out_(out) {}

  context run(std::size_t& error_offset) {
    while (i_ < in_.size() && !failed_) {
      step();
    }
    if (!failed_) {
      piece_end();
    }
    error_offset = failed_ ? std::min(err_at_, in_.size()) : 0;
    return c_;
  }

 private:
  /// Fails at the character (or markup) that the current step began with.
  void fail(error_kind k) {
    c_ = error_context(k);
    failed_ = true;
    err_at_ = step_start_;
  }
  void check(error_kind k) {
    if (k != error_kind::none) {
      fail(k);
    }
  }
  void emit(std::size_t n) {
    out_.append(in_.substr(i_, n));
    i_ += n;
  }
  void skip(std::size_t n) { i_ += n; }
  char ch() const { return in_[i_]; }
  std::string_view rest() const { return in_.substr(i_); }
  bool has_flag(std::uint32_t f) const { return (c_.flags & f) != 0; }

  /// The code point at the front, as the inner scanners read it, and its size in bytes.
  char32_t code_point(std::size_t& n) const {
    const auto u = text::decode_utf8(rest());
    n = u.size;
    if (!u.valid) {
      return 0xFFFD;
    }
    return u.code_point == '\r' ? U'\n' : u.code_point;
  }

  void track_amp(char c) {
    if (c == '&') {
      c_.flags |= kf_amp;
    } else if (!is_alnum(static_cast<unsigned char>(c)) && c != '#') {
      c_.flags &= ~kf_amp;
    }
  }

  void step() {
    step_start_ = i_;
    if (has_flag(kf_noscript) && c_.st != state::text && ch() == '<' &&
        starts_with_ci(rest(), "</noscript")) {
      fail(error_kind::noscript_end);  // raw text or markup, depending on scripting
      return;
    }
    switch (c_.st) {
    case state::text: text(); return;
    case state::tag_open: tag_open(); return;
    case state::end_tag_open: end_tag_open(); return;
    case state::tag_name: tag_name(); return;
    case state::before_attr_name: before_attr_name(); return;
    case state::attr_name: attr_name(); return;
    case state::after_attr_name: after_attr_name(); return;
    case state::before_value: before_value(); return;
    case state::value: value(); return;
    case state::comment: comment(); return;
    case state::bogus_comment:
      if (ch() == '>') {
        c_.st = state::text;
      }
      skip(1);
      return;
    case state::doctype:
      if (ch() == '>') {
        c_.st = state::text;
      }
      emit(1);
      return;
    case state::cdata: cdata(); return;
    case state::rcdata:
    case state::rawtext:
    case state::script:
    case state::style: element_content(); return;
    case state::error: failed_ = true; return;
    }
  }

  void text() {
    if (ch() != '<') {
      track_amp(ch());
      emit(1);
      return;
    }
    c_.flags &= ~kf_amp;
    const std::string_view r = rest();
    if (r.size() == 1) {
      emit(1);
      c_.st = state::tag_open;
      return;
    }
    const auto next = static_cast<unsigned char>(r[1]);
    if (is_alpha(next)) {
      emit(1);
      start_tag(false);
    } else if (next == '/') {
      if (r.size() == 2) {
        emit(2);
        c_.st = state::end_tag_open;
      } else if (is_alpha(static_cast<unsigned char>(r[2]))) {
        emit(2);
        start_tag(true);
      } else if (r[2] == '>') {
        skip(3);  // "</>" is dropped by the tokenizer
      } else {
        c_.st = state::bogus_comment;
        skip(2);
      }
    } else if (next == '!') {
      markup_declaration();
    } else if (next == '?') {
      c_.st = state::bogus_comment;
      skip(2);
    } else {
      emit(1);
    }
  }

  void markup_declaration() {
    const std::string_view after = rest().substr(2);
    if (after.starts_with("--")) {
      c_.st = state::comment;
      c_.sub = cs_start;
      skip(4);
    } else if (starts_with_ci(after, "doctype")) {
      c_.st = state::doctype;
      emit(9);
    } else if (after.starts_with("[CDATA[") && c_.foreign != foreign_root::none) {
      c_.st = state::cdata;
      c_.sub = 0;
      emit(9);
    } else if (is_proper_prefix_ci(after, "--") || is_proper_prefix_ci(after, "doctype") ||
               (after.size() < 7 && std::string_view("[CDATA[").starts_with(after))) {
      fail(error_kind::split_markup);
    } else {
      c_.st = state::bogus_comment;  // includes <![CDATA[ outside svg/math
      skip(2);
    }
  }

  void start_tag(bool end) {
    c_.st = state::tag_name;
    c_.tag = {};
    c_.tag_len = 0;
    c_.tag_info = 0;
    c_.flags &= ~kf_tag_flags;
    if (end) {
      c_.flags |= kf_end_tag;
    }
  }

  void tag_open() {
    const auto c = static_cast<unsigned char>(ch());
    if (is_alpha(c)) {
      start_tag(false);
    } else if (c == '/') {
      emit(1);
      c_.st = state::end_tag_open;
    } else if (c == '!' || c == '?') {
      fail(error_kind::split_markup);
    } else {
      c_.st = state::text;
    }
  }

  void end_tag_open() {
    const auto c = static_cast<unsigned char>(ch());
    if (is_alpha(c)) {
      start_tag(true);
    } else if (c == '>') {
      emit(1);
      c_.st = state::text;
    } else {
      fail(error_kind::split_markup);  // a bogus comment whose start is already written
    }
  }

  void tag_name() {
    const char c = ch();
    if (is_html_space(static_cast<unsigned char>(c))) {
      emit(1);
      c_.st = state::before_attr_name;
    } else if (c == '/') {
      emit(1);
      c_.st = state::before_attr_name;
      c_.flags |= kf_self_closing;
    } else if (c == '>') {
      finish_tag();
    } else {
      append_tag(c_, c);
      emit(1);
    }
  }

  void begin_attr_name() {
    c_.st = state::attr_name;
    c_.attr = attr_kind::none;
    c_.sub = 0;
    clear_word(c_);
    c_.flags &= ~(kf_self_closing | kf_name_from_value);
  }

  void before_attr_name() {
    const char c = ch();
    if (has_flag(kf_tag_boundary)) {
      c_.flags &= ~kf_tag_boundary;
      if (!is_html_space(static_cast<unsigned char>(c)) && c != '/' && c != '>') {
        fail(error_kind::split_literal);  // one branch would continue an attribute's name
        return;
      }
    }
    if (is_html_space(static_cast<unsigned char>(c))) {
      c_.flags &= ~kf_self_closing;
      emit(1);
    } else if (c == '/') {
      c_.flags |= kf_self_closing;
      emit(1);
    } else if (c == '>') {
      finish_tag();
    } else {
      begin_attr_name();
      if (c == '=') {
        append_word(c_, '=');  // the tokenizer starts a name with it
        emit(1);
      }
    }
  }

  void attr_name() {
    const char c = ch();
    const bool space = is_html_space(static_cast<unsigned char>(c));
    if (space || c == '/' || c == '>' || c == '=') {
      end_attr_name();
      if (failed_) {
        return;
      }
      if (c == '>') {
        finish_tag();
        return;
      }
      c_.st = space      ? state::after_attr_name
              : c == '/' ? state::before_attr_name
                         : state::before_value;
      if (c == '/') {
        c_.flags |= kf_self_closing;
      }
      emit(1);
      return;
    }
    if (has_flag(kf_name_from_value)) {
      fail(error_kind::attr_name_after_value);
      return;
    }
    append_word(c_, static_cast<unsigned char>(c));
    emit(1);
  }

  void end_attr_name() { check(finish_attr_name(c_)); }

  void after_attr_name() {
    const char c = ch();
    if (is_html_space(static_cast<unsigned char>(c))) {
      emit(1);
    } else if (c == '/') {
      c_.st = state::before_attr_name;
      c_.flags |= kf_self_closing;
      c_.attr = attr_kind::none;
      emit(1);
    } else if (c == '=') {
      c_.st = state::before_value;
      emit(1);
    } else if (c == '>') {
      finish_tag();
    } else {
      begin_attr_name();
    }
  }

  void before_value() {
    const char c = ch();
    if (is_html_space(static_cast<unsigned char>(c))) {
      emit(1);
    } else if (c == '"' || c == '\'') {
      emit(1);
      begin_value(c_, c == '"' ? delim::double_quote : delim::single_quote);
    } else if (c == '>') {
      finish_tag();
    } else {
      begin_value(c_, delim::unquoted);
    }
  }

 public:
  static void begin_value(context& c, delim d) {
    const std::uint8_t capture = c.sub;
    reset_inner(c);
    c.st = state::value;
    c.dl = d;
    switch (c.attr) {
    case attr_kind::url:
    case attr_kind::code_url: c.url = url_part::start; break;
    case attr_kind::srcset: c.srcset = srcset_pos::candidate_start; break;
    case attr_kind::js: start_js(c); break;
    case attr_kind::css: c.css = css_state::code; break;
    case attr_kind::forbidden: c.sub = capture; break;
    default: break;
    }
  }

 private:
  bool value_ends_here(char c) const {
    switch (c_.dl) {
    case delim::double_quote: return c == '"';
    case delim::single_quote: return c == '\'';
    case delim::unquoted: return is_html_space(static_cast<unsigned char>(c)) || c == '>';
    case delim::none: break;
    }
    return false;
  }

  void value() {
    const char c = ch();
    if (value_ends_here(c)) {
      end_value();
      if (failed_) {
        return;
      }
      if (c == '>') {
        finish_tag();
      } else {
        c_.st = state::before_attr_name;
        emit(1);
      }
      return;
    }
    if (has_flag(kf_must_end)) {
      fail(error_kind::glued_after_value);
      return;
    }
    const attr_kind kind = c_.attr;
    if (kind == attr_kind::plain || kind == attr_kind::none ||
        (kind == attr_kind::forbidden && c_.sub == 0)) {
      track_amp(c);
      emit(1);
      return;
    }
    // The inner language reads the value after character references are decoded.
    char32_t cp = 0;
    std::size_t n = 0;
    if (c == '&') {
      const reference r = read_reference(rest());
      if (r.status == ref_status::split) {
        fail(error_kind::split_reference);
        return;
      }
      if (r.status == ref_status::unknown) {
        fail(error_kind::unknown_reference);
        return;
      }
      cp = r.value;
      n = r.size;
    } else {
      cp = code_point(n);
    }
    emit(n);
    if (cp == '\r') {
      cp = '\n';
    }
    switch (kind) {
    case attr_kind::url:
    case attr_kind::code_url: check(url_feed(c_, cp)); break;
    case attr_kind::srcset: check(srcset_feed(c_, cp)); break;
    case attr_kind::refresh: check(refresh_feed(c_, cp)); break;
    case attr_kind::js: check(js_feed(c_, cp, false)); break;
    case attr_kind::css: check(css_feed(c_, cp)); break;
    case attr_kind::forbidden: append_word(c_, cp); break;
    default: break;
    }
  }

  void end_value() {
    switch (c_.attr) {
    case attr_kind::js: check(js_finish(c_, false)); break;
    case attr_kind::css: check(css_finish(c_)); break;
    case attr_kind::forbidden: {
      const std::string_view v = has_flag(kf_word_overflow) ? "-" : word_of(c_);
      if (c_.sub == capture_type) {
        const std::uint8_t cls =
            has_flag(kf_word_overflow) ? std::uint8_t{sc_opaque} : script_type_class(v);
        c_.tag_info = static_cast<std::uint8_t>((c_.tag_info & ~7U) | cls);
      } else if (c_.sub == capture_language) {
        const std::string_view lang = trim_html_space(v);
        const std::uint8_t cls = lang.empty() ? std::uint8_t{sc_js}
                                 : has_flag(kf_word_overflow)
                                     ? std::uint8_t{sc_opaque}
                                     : script_type_class(std::string("text/").append(lang));
        c_.tag_info =
            static_cast<std::uint8_t>((c_.tag_info & ~0x38U) | (static_cast<unsigned>(cls) << 3U));
      } else if (c_.sub == capture_http_equiv) {
        const std::uint8_t m = v == "refresh" ? meta_refresh : meta_other;
        c_.tag_info = static_cast<std::uint8_t>((c_.tag_info & ~3U) | m);
      }
      break;
    }
    default: break;
    }
    if (failed_) {
      return;
    }
    reset_inner(c_);
    c_.flags &= ~kf_must_end;
    c_.attr = attr_kind::none;
    c_.dl = delim::none;
  }

  void finish_tag() {
    emit(1);
    const std::string tag_name(tag_of(c_));
    const std::string_view t = tag_name;
    const bool end = has_flag(kf_end_tag);
    const bool self_closing = has_flag(kf_self_closing);
    const std::uint8_t info = c_.tag_info;
    c_.flags &= ~kf_tag_flags;
    c_.attr = attr_kind::none;
    c_.dl = delim::none;
    c_.tag_info = 0;
    c_.sub = 0;
    c_.st = state::text;
    c_.tag = {};
    c_.tag_len = 0;
    if (end) {
      if (c_.foreign != foreign_root::none) {
        if (has_flag(kf_text_only)) {
          if (!is_integration_point(c_.foreign, t)) {
            fail(error_kind::foreign_end_tag);
            return;
          }
          c_.flags &= ~kf_text_only;
        } else if (t == "br" || t == "p") {
          fail(error_kind::foreign_end_tag);  // these end tags break out to HTML
          return;
        } else if (t == (c_.foreign == foreign_root::svg ? "svg" : "math") &&
                   --c_.foreign_depth == 0) {
          c_.foreign = foreign_root::none;
        }
      } else if (t == "noscript") {
        c_.flags &= ~kf_noscript;
      }
      return;
    }
    if (c_.foreign != foreign_root::none) {
      if (has_flag(kf_text_only) ||
          std::find(std::begin(foreign_refused), std::end(foreign_refused), t) !=
              std::end(foreign_refused)) {
        fail(error_kind::foreign_tag);
        return;
      }
      if (!self_closing) {
        if (t == (c_.foreign == foreign_root::svg ? "svg" : "math")) {
          if (c_.foreign_depth == 255) {
            fail(error_kind::too_deep);
            return;
          }
          ++c_.foreign_depth;
        }
        if (is_integration_point(c_.foreign, t)) {
          c_.flags |= kf_text_only;
        }
      }
      return;
    }
    if (t == "script") {
      const std::uint8_t type = info & 7U;
      const std::uint8_t lang = (info >> 3U) & 7U;
      const std::uint8_t cls = type != sc_absent   ? type
                               : lang != sc_absent ? lang
                                                   : std::uint8_t{sc_js};
      c_.st = state::script;
      c_.elem = cls == sc_js       ? element::script_classic
                : cls == sc_module ? element::script_module
                : cls == sc_json   ? element::script_json
                                   : element::script_opaque;
      if (c_.elem != element::script_opaque) {
        start_js(c_);
      }
    } else if (t == "style") {
      c_.st = state::style;
      c_.elem = element::style;
      c_.css = css_state::code;
    } else if (t == "title" || t == "textarea") {
      c_.st = state::rcdata;
      c_.elem = t == "title" ? element::title : element::textarea;
    } else if (is_one_of(t, {"xmp", "iframe", "noembed", "noframes"})) {
      c_.st = state::rawtext;
      c_.elem = t == "xmp"       ? element::xmp
                : t == "iframe"  ? element::iframe
                : t == "noembed" ? element::noembed
                                 : element::noframes;
    } else if (t == "plaintext") {
      fail(error_kind::plaintext);
    } else if (t == "noscript") {
      c_.flags |= kf_noscript;
    } else if ((t == "svg" || t == "math") && !self_closing) {
      c_.foreign = t == "svg" ? foreign_root::svg : foreign_root::math;
      c_.foreign_depth = 1;
    }
  }

  void end_comment() {
    c_.st = state::text;
    c_.sub = 0;
  }

  void comment() {
    const char c = ch();
    skip(1);
    switch (c_.sub) {
    case cs_start:
    case cs_start_dash:
      if (c == '>') {
        end_comment();  // <!--> and <!---> end at once
      } else {
        c_.sub = c == '-' ? (c_.sub == cs_start ? cs_start_dash : cs_end) : cs_body;
      }
      return;
    case cs_body: c_.sub = c == '-' ? cs_end_dash : cs_body; return;
    case cs_end_dash: c_.sub = c == '-' ? cs_end : cs_body; return;
    case cs_end:
      if (c == '>') {
        end_comment();
      } else {
        c_.sub = c == '!' ? cs_bang : c == '-' ? cs_end : cs_body;
      }
      return;
    case cs_bang:
      if (c == '>') {
        end_comment();
      } else {
        c_.sub = c == '-' ? cs_end_dash : cs_body;
      }
      return;
    default: c_.sub = cs_body; return;
    }
  }

  void cdata() {
    const char c = ch();
    if (c == '>') {
      if (c_.sub < 2) {
        fail(error_kind::cdata_gt);  // would end a bogus comment in HTML here
        return;
      }
      c_.st = state::text;
      c_.sub = 0;
    } else {
      c_.sub = c == ']' ? static_cast<std::uint8_t>(std::min(c_.sub + 1, 2)) : 0;
    }
    emit(1);
  }

  /// Feeds one character of element content to its language.
  void feed_content(char32_t cp) {
    if (c_.st == state::script && c_.elem != element::script_opaque) {
      check(js_feed(c_, cp, js_in_module(c_)));
    } else if (c_.st == state::style) {
      check(css_feed(c_, cp));
    } else if (c_.st == state::rcdata) {
      track_amp(cp < 0x80 ? static_cast<char>(cp) : 'x');
    }
  }

  /// Gives the characters of a partial end tag that turned out not to be one to the language.
  void flush_partial_end_tag(std::string_view target) {
    const std::uint8_t n = c_.sub;
    c_.sub = 0;
    for (std::size_t k = 0; k < n && !failed_; ++k) {
      feed_content(static_cast<unsigned char>(target[k]));
    }
  }

  void element_content() {
    const std::string_view name = end_tag_name(c_.elem);
    std::array<char, 12> buf{'<', '/'};
    std::copy(name.begin(), name.end(), buf.begin() + 2);
    const std::string_view target(buf.data(), name.size() + 2);
    const char c = ch();
    if (c_.sub == target.size()) {
      if (is_html_space(static_cast<unsigned char>(c)) || c == '/' || c == '>') {
        end_element(name);
        return;
      }
      flush_partial_end_tag(target);
      return;
    }
    if (c_.sub > 0) {
      if (lower_char(c) == target[c_.sub]) {
        ++c_.sub;
        emit(1);
        return;
      }
      if (c_.sub == 1 && c == '!' && c_.st == state::script) {
        if (rest().starts_with("!--") || std::string_view("!--").starts_with(rest())) {
          fail(error_kind::comment_in_script);  // would enter the escaped script states
          return;
        }
      }
      flush_partial_end_tag(target);
      return;
    }
    if (c == '<') {
      c_.sub = 1;
      emit(1);
      return;
    }
    std::size_t n = 0;
    const char32_t cp = code_point(n);
    emit(n);
    feed_content(cp);
  }

  void end_element(std::string_view name) {
    if (c_.st == state::script && c_.elem != element::script_opaque) {
      check(js_finish(c_, js_in_module(c_)));
    } else if (c_.st == state::style) {
      check(css_finish(c_));
    }
    if (failed_) {
      return;
    }
    reset_inner(c_);
    c_.elem = element::none;
    start_tag(true);
    set_tag(c_, name);
  }

  void piece_end() {
    const bool css = c_.st == state::style || (c_.st == state::value && c_.attr == attr_kind::css);
    if (css && c_.css == css_state::code && c_.word_len != 0 &&
        !is_proper_prefix_ci(word_of(c_), "url") && !is_proper_prefix_ci(word_of(c_), "@import") &&
        word_of(c_) != "url") {
      // Only "url" and "@import" matter; other words end here.
      clear_word(c_);
      c_.flags |= kf_word_end;
    }
    if ((c_.st == state::script && c_.elem != element::script_opaque && c_.sub == 0) ||
        (c_.st == state::value && c_.attr == attr_kind::js)) {
      check(js_piece_end(c_, js_in_module(c_)));
    }
  }

  context c_;
  std::string_view in_;
  std::string& out_;
  std::size_t i_ = 0;
  std::size_t err_at_ = 0;
  std::size_t step_start_ = 0;
  bool failed_ = false;
};

// ---- messages ----

constexpr std::string_view error_messages[] = {
    "",
    "markup declaration or tag split by an action or branch",
    "<plaintext> can never be closed",
    "\"<!--\" inside a script element",
    "script or style ends inside a string, comment, regular expression or url()",
    "\"/\" after branches that disagree on division or regular expression",
    "unbalanced brackets in JavaScript",
    "brackets nested too deeply",
    "\"-->\" at the start of a line in a module script",
    "line break inside a JavaScript string",
    "line break inside a JavaScript regular expression",
    "backslash in CSS outside a string",
    "line break inside a CSS string",
    "malformed CSS url()",
    "unknown named character reference in an attribute value",
    "character reference split by an action or branch",
    "\":\" after a value at the start of a URL: the value could choose the scheme",
    "\"</noscript\" outside element text",
    "start tag not allowed inside svg or math here",
    "end tag not allowed inside svg or math here",
    "\">\" inside a CDATA section",
    "an unquoted attribute value from an action must be followed by white space or \">\"",
    "attribute name continues after an action",
    "http-equiv after a content attribute that holds an action",
    "token split by an action or branch",
    "action right after \"&\"",
    "action inside a possible end tag",
    "action right after a backslash",
    "action inside an attribute name",
    "action in an attribute that must be static",
    "action at the start of a URL that loads code",
    "action in a URL with a scheme other than http, https, mailto or tel",
    "action in the time part of a refresh",
    "action after the URL of a refresh",
    "action inside a script that is not JavaScript",
    "action inside a CDATA section",
    "action inside a doctype",
    "action right after an unquoted value from an action",
    "action in a tag name, where no escaping is safe",
    "action after \"/\" that could be division or a regular expression",
    "action between a CSS URL and its \")\"",
    "action in the host of a URL that loads code",
    "branches end in different contexts",
};
static_assert(std::size(error_messages) == static_cast<std::size_t>(error_kind::count_));

// ---- values ----

value_plan refuse(error_kind k) {
  return {{}, error_context(k)};
}

struct inner_plan {
  escaper step = escaper::discard;
  error_kind err = error_kind::none;
};

inner_plan plan_url(context& a, bool code) {
  switch (a.url) {
  case url_part::start:
    if (code) {
      return {escaper::discard, error_kind::value_code_url_start};
    }
    a.url = url_part::unknown;
    return {escaper::url_start};
  case url_part::scheme_or_path:
    a.url = url_part::unknown;
    clear_word(a);
    return {escaper::url_part};
  case url_part::authority:
    if (code) {
      return {escaper::discard, error_kind::value_code_url_host};
    }
    return {escaper::url_path};
  case url_part::slash:
    a.url = code ? url_part::slash_value : url_part::path;
    return {code ? escaper::url_part : escaper::url_path};
  case url_part::scheme_done:
    a.url = url_part::path;
    return {code ? escaper::url_part : escaper::url_path};
  case url_part::slash_value:
  case url_part::path: return {code ? escaper::url_part : escaper::url_path};
  case url_part::dangerous_scheme: return {escaper::discard, error_kind::value_dangerous_scheme};
  default: return {escaper::url_part};
  }
}

inner_plan plan_js(context& a) {
  if (a.js_pending != 0) {
    if (const auto e = js_flush_pending(a, js_in_module(a)); e != error_kind::none) {
      return {escaper::discard, e};
    }
  }
  switch (a.js) {
  case js_state::code:
    if (has(a, kf_slash)) {
      a.flags &= ~kf_slash;
      if (a.slash == js_slash::unknown) {
        return {escaper::discard, error_kind::value_ambiguous_slash};
      }
      if (a.slash == js_slash::regex) {
        a.js = js_state::regex;
        return {escaper::js_regex};
      }
      a.flags |= kf_no_comment_next;  // an empty value would leave "//" or "/*" to the text
    }
    a.flags &= ~(kf_word_end | kf_dot | kf_control | kf_line_start | kf_plus | kf_minus);
    a.slash = js_slash::division;  // a value is an operand
    return {escaper::js_value};
  case js_state::dq_string:
  case js_state::sq_string:
  case js_state::template_text:
    if (has(a, kf_escape)) {
      return {escaper::discard, error_kind::value_after_backslash};
    }
    if (has(a, kf_dollar)) {
      a.flags = (a.flags & ~kf_dollar) | kf_no_brace_next;
    }
    return {escaper::js_text};
  case js_state::regex:
  case js_state::regex_class:
    if (has(a, kf_escape)) {
      return {escaper::discard, error_kind::value_after_backslash};
    }
    return {escaper::js_regex};
  case js_state::line_comment:
  case js_state::block_comment: return {escaper::discard};
  case js_state::none: break;
  }
  return {escaper::discard, error_kind::value_opaque_script};
}

inner_plan plan_css(context& a) {
  switch (a.css) {
  case css_state::code:
    clear_word(a);
    a.flags &= ~kf_word_end;
    if (has(a, kf_slash)) {
      a.flags = (a.flags & ~kf_slash) | kf_no_comment_next;
    }
    return {escaper::css_value};
  case css_state::dq_string:
  case css_state::sq_string:
    if (has(a, kf_escape)) {
      return {escaper::discard, error_kind::value_after_backslash};
    }
    return {escaper::css_text};
  case css_state::url_open:
    a.css = css_state::url_unquoted;
    return plan_url(a, has(a, kf_css_import));
  case css_state::url_unquoted:
  case css_state::url_dq:
  case css_state::url_sq: return plan_url(a, has(a, kf_css_import));
  case css_state::url_close: return {escaper::discard, error_kind::value_css_url_close};
  case css_state::comment: return {escaper::discard};
  case css_state::none: break;
  }
  return {escaper::discard, error_kind::value_opaque_script};
}

/// The inner step for a value inside an attribute value, updating `a` to the context after it.
inner_plan plan_attr_inner(context& a) {
  switch (a.attr) {
  case attr_kind::none:
  case attr_kind::plain:
    if (a.tag_len == 4 && tag_of(a) == "meta" && (a.tag_info & 3U) == 0) {
      a.tag_info |= meta_content_value;  // a later http-equiv could make this a refresh
    }
    return {a.dl == delim::unquoted ? escaper::attr_unquoted : escaper::html};
  case attr_kind::url:
  case attr_kind::code_url: return plan_url(a, a.attr == attr_kind::code_url);
  case attr_kind::srcset:
    switch (a.srcset) {
    case srcset_pos::candidate_start: a.srcset = srcset_pos::unknown; return {escaper::srcset};
    case srcset_pos::in_url:
      if (a.url == url_part::dangerous_scheme) {
        return {escaper::discard, error_kind::value_dangerous_scheme};
      }
      if (a.url == url_part::path || a.url == url_part::slash || a.url == url_part::authority ||
          a.url == url_part::scheme_done) {
        a.url = a.url == url_part::authority ? a.url : url_part::path;
        return {escaper::url_path};
      }
      if (a.url == url_part::scheme_or_path) {
        a.url = url_part::unknown;
        clear_word(a);
      }
      return {escaper::url_part};
    case srcset_pos::descriptor: return {escaper::srcset_descriptor};
    default: return {escaper::url_part};
    }
  case attr_kind::refresh:
    if (a.sub == rs_after_equals || a.sub == rs_quote) {
      a.sub = rs_url;
      a.url = url_part::start;
    }
    if (a.sub == rs_url) {
      return plan_url(a, false);
    }
    return {escaper::discard, a.sub == rs_done ? error_kind::value_after_refresh_url
                                               : error_kind::value_refresh_time};
  case attr_kind::js: return plan_js(a);
  case attr_kind::css: return plan_css(a);
  case attr_kind::forbidden: break;
  }
  return {escaper::discard, error_kind::value_forbidden_attr};
}

/// Whether the output of `step` is already inert in an attribute value with delimiter `d`:
/// these escapers write only letters, digits, valid non-ASCII text and a few marks that are
/// not special there (escape_test checks their alphabets), so the attribute layer would
/// change nothing.
bool needs_no_attribute_layer(escaper step, delim d) {
  switch (step) {
  case escaper::url_part:
  case escaper::url_path:
  case escaper::srcset_descriptor: return true;  // no space, quote, "&", "=", "<" or ">"
  case escaper::js_text:
  case escaper::js_regex:
  case escaper::css_text:
  case escaper::css_value: return d != delim::unquoted;  // spaces, but no quote or "&"
  default: return false;
  }
}

const char* state_name(state s) {
  switch (s) {
  case state::text: return "element text";
  case state::tag_open: return "after \"<\"";
  case state::end_tag_open: return "after \"</\"";
  case state::tag_name: return "tag name";
  case state::before_attr_name: return "inside a tag";
  case state::attr_name: return "attribute name";
  case state::after_attr_name: return "after an attribute name";
  case state::before_value: return "before an attribute value";
  case state::value: return "attribute value";
  case state::comment: return "HTML comment";
  case state::bogus_comment: return "HTML comment";
  case state::doctype: return "doctype";
  case state::cdata: return "CDATA section";
  case state::rcdata: return "text of";
  case state::rawtext: return "raw text of";
  case state::script: return "script";
  case state::style: return "style element";
  case state::error: return "error";
  }
  return "";
}

}  // namespace

std::string_view context::error_text() const {
  return is_error() ? error_messages[static_cast<std::size_t>(err)] : std::string_view();
}

context initial_context() {
  return {};
}

context error_context(error_kind kind) {
  context c;
  c.st = state::error;
  c.err = kind;
  return c;
}

context scan_text(const context& c, std::string_view text, std::string& emitted,
                  std::size_t& error_offset) {
  error_offset = 0;
  if (c.is_error()) {
    return c;
  }
  scanner s(c, text, emitted);
  return s.run(error_offset);
}

value_plan plan_value(const context& c) {
  context a = c;
  switch (c.st) {
  case state::text:
  case state::rcdata:
  case state::rawtext:
    if (c.sub != 0) {
      return refuse(error_kind::value_after_partial_end_tag);
    }
    if (has(c, kf_amp) && c.st != state::rawtext) {
      return refuse(error_kind::value_after_ampersand);
    }
    return {make_chain({escaper::html}), a};
  case state::tag_open:
  case state::end_tag_open:
  case state::tag_name:
    // Whatever the filter, a name from data could open raw text, script or foreign content.
    return refuse(error_kind::value_in_tag_name);
  case state::before_attr_name:
  case state::after_attr_name: {
    if (has(c, kf_tag_boundary)) {
      return refuse(error_kind::value_partial_attr_name);
    }
    const std::string_view t = tag_of(c);
    const bool strict =
        is_one_of(t, {"script", "meta", "base", "link", "object", "embed", "applet"});
    a.st = state::attr_name;
    a.attr = attr_kind::plain;
    a.sub = 0;
    clear_word(a);
    a.flags = (a.flags & ~kf_self_closing) | kf_name_from_value;
    return {make_chain({strict ? escaper::attr_name_strict : escaper::attr_name}), a};
  }
  case state::attr_name: return refuse(error_kind::value_partial_attr_name);
  case state::before_value: {
    scanner::begin_value(a, delim::unquoted);
    if (a.attr == attr_kind::refresh) {
      return refuse(error_kind::value_refresh_time);
    }
    const inner_plan p = plan_attr_inner(a);
    if (p.err != error_kind::none) {
      return refuse(p.err);
    }
    a.flags |= kf_must_end;
    if (p.step == escaper::attr_unquoted) {
      return {make_chain({escaper::attr_unquoted_start}), a};
    }
    return {make_chain({p.step, escaper::attr_unquoted_start}), a};
  }
  case state::value: {
    if (has(c, kf_must_end)) {
      return refuse(error_kind::value_after_unquoted_value);
    }
    if (has(c, kf_amp)) {
      return refuse(error_kind::value_after_ampersand);
    }
    const inner_plan p = plan_attr_inner(a);
    if (p.err != error_kind::none) {
      return refuse(p.err);
    }
    if (p.step == escaper::discard) {
      return {make_chain({escaper::discard}), a};
    }
    const escaper layer = c.dl == delim::unquoted ? escaper::attr_unquoted : escaper::html;
    if (p.step == escaper::html || p.step == escaper::attr_unquoted) {
      return {make_chain({layer}), a};
    }
    if (needs_no_attribute_layer(p.step, c.dl)) {
      return {make_chain({p.step}), a};
    }
    return {make_chain({p.step, layer}), a};
  }
  case state::comment:
  case state::bogus_comment: return {make_chain({escaper::discard}), a};
  case state::doctype: return refuse(error_kind::value_in_doctype);
  case state::cdata: return refuse(error_kind::value_in_cdata);
  case state::script:
  case state::style: {
    if (c.sub != 0) {
      return refuse(error_kind::value_after_partial_end_tag);
    }
    if (c.elem == element::script_opaque) {
      return refuse(error_kind::value_opaque_script);
    }
    const inner_plan p = c.st == state::script ? plan_js(a) : plan_css(a);
    if (p.err != error_kind::none) {
      return refuse(p.err);
    }
    return {make_chain({p.step}), a};
  }
  case state::error: return {{}, c};
  }
  return refuse(error_kind::value_forbidden_attr);
}

context join(const context& a, const context& b) {
  if (a == b) {
    return a;
  }
  if (a.is_error()) {
    return a;
  }
  if (b.is_error()) {
    return b;
  }
  context x = a;
  context y = b;
  const std::uint32_t transient = (x.flags | y.flags) & kf_transient;
  const std::uint32_t line_start = x.flags & y.flags & kf_line_start;
  x.flags = (x.flags & ~(kf_transient | kf_line_start)) | transient | line_start;
  y.flags = (y.flags & ~(kf_transient | kf_line_start)) | transient | line_start;
  // Inside a tag, one branch may end within the tag name or an attribute name and the other
  // between attributes (<li{{if .X}} class="a"{{end}}>, <input {{if .X}}checked{{end}}>): both
  // read alike if white space, "/" or ">" comes next.
  auto between_attributes = [](const context& k) {
    return k.st == state::before_attr_name || k.st == state::after_attr_name ||
           k.st == state::attr_name || k.st == state::tag_name;
  };
  if (x != y && between_attributes(x) && between_attributes(y)) {
    for (context* k : {&x, &y}) {
      if (k->st == state::attr_name && finish_attr_name(*k) != error_kind::none) {
        return error_context(error_kind::branches_differ);
      }
      k->st = state::before_attr_name;
      k->attr = attr_kind::none;
      k->sub = 0;
      clear_word(*k);
      k->flags = (k->flags & ~kf_self_closing) | kf_tag_boundary;
    }
  }
  if (x.url != y.url || x.word != y.word) {
    auto settled = [](url_part p) {
      return p == url_part::path || p == url_part::query || p == url_part::fragment ||
             p == url_part::scheme_done || p == url_part::slash || p == url_part::authority ||
             p == url_part::slash_value || p == url_part::unknown_no_scheme;
    };
    const bool urls = x.url != url_part::none && y.url != url_part::none &&
                      x.url != url_part::dangerous_scheme && y.url != url_part::dangerous_scheme;
    if (urls) {
      const url_part joined =
          settled(x.url) && settled(y.url) ? url_part::unknown_no_scheme : url_part::unknown;
      x.url = y.url = joined;
      clear_word(x);
      clear_word(y);
    }
  }
  if (x.slash != y.slash) {
    x.slash = y.slash = js_slash::unknown;
  }
  if (x == y) {
    return x;
  }
  return error_context(error_kind::branches_differ);
}

std::string_view check_end(const context& c) {
  if (c.is_error()) {
    return c.error_text();
  }
  switch (c.st) {
  case state::text:
    if (c.foreign != foreign_root::none) {
      return c.foreign == foreign_root::svg ? "ends in a non-text context: inside <svg>"
                                            : "ends in a non-text context: inside <math>";
    }
    return has(c, kf_noscript) ? "ends in a non-text context: inside <noscript>"
                               : std::string_view();
  case state::value: return "ends in a non-text context: inside an attribute value";
  case state::comment:
  case state::bogus_comment: return "ends in a non-text context: inside an HTML comment";
  case state::doctype: return "ends in a non-text context: inside a doctype";
  case state::cdata: return "ends in a non-text context: inside a CDATA section";
  case state::rcdata:
  case state::rawtext:
    return "ends in a non-text context: inside an element that waits for its end tag";
  case state::script: return "ends in a non-text context: inside a <script> element";
  case state::style: return "ends in a non-text context: inside a <style> element";
  default: return "ends in a non-text context: inside a tag";
  }
}

std::string describe(const context& c) {
  if (c.is_error()) {
    return std::string("error: ").append(c.error_text());
  }
  std::string s = state_name(c.st);
  if (c.st == state::rcdata || c.st == state::rawtext) {
    s.append(" <").append(end_tag_name(c.elem)).append(">");
  }
  std::string detail;
  auto add = [&detail](std::string_view part) {
    if (!detail.empty()) {
      detail.append(", ");
    }
    detail.append(part);
  };
  if (c.st == state::value) {
    add(c.dl == delim::double_quote   ? "double-quoted"
        : c.dl == delim::single_quote ? "single-quoted"
                                      : "unquoted");
    static constexpr std::string_view kinds[] = {
        "",      "plain",   "url",        "code-loading url", "srcset", "event handler",
        "style", "refresh", "static only"};
    add(kinds[static_cast<std::size_t>(c.attr)]);
  }
  if (c.st == state::script) {
    add(c.elem == element::script_module   ? "module"
        : c.elem == element::script_json   ? "json"
        : c.elem == element::script_opaque ? "not javascript"
                                           : "javascript");
  }
  static constexpr std::string_view urls[] = {"",
                                              "url start",
                                              "url scheme or path",
                                              "url path",
                                              "url query",
                                              "url fragment",
                                              "url part unknown",
                                              "url part unknown",
                                              "url with unsafe scheme",
                                              "url after its scheme",
                                              "url path",
                                              "url host",
                                              "url path"};
  if (c.url != url_part::none) {
    add(urls[static_cast<std::size_t>(c.url)]);
  }
  static constexpr std::string_view js_states[] = {"",
                                                   "js code",
                                                   "js string (double quotes)",
                                                   "js string (single quotes)",
                                                   "js template literal",
                                                   "js regular expression",
                                                   "js regular expression class",
                                                   "js line comment",
                                                   "js block comment"};
  if (c.js != js_state::none) {
    add(js_states[static_cast<std::size_t>(c.js)]);
    if (c.js == js_state::code) {
      add(c.slash == js_slash::regex      ? "\"/\" starts a regular expression"
          : c.slash == js_slash::division ? "\"/\" divides"
                                          : "\"/\" ambiguous");
    }
    if (c.js_depth != 0) {
      add(std::to_string(c.js_depth) + " open brackets");
    }
  }
  static constexpr std::string_view css_states[] = {"",
                                                    "css",
                                                    "css string (double quotes)",
                                                    "css string (single quotes)",
                                                    "css url(",
                                                    "css url",
                                                    "css url (double quotes)",
                                                    "css url (single quotes)",
                                                    "css url end",
                                                    "css comment"};
  if (c.css != css_state::none) {
    add(css_states[static_cast<std::size_t>(c.css)]);
  }
  if (c.foreign != foreign_root::none) {
    add(c.foreign == foreign_root::svg ? "in svg" : "in math");
  }
  if (has(c, kf_noscript)) {
    add("in noscript");
  }
  if (!detail.empty()) {
    s.append(" (").append(detail).append(")");
  }
  return s;
}

}  // namespace tmpl::detail

// What the pieces of the context scanner share: the flags and small codes kept in a context,
// character classes, and helpers that read and update a context's fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "text/ascii.hpp"
#include "tmpl/browser/context.hpp"

namespace tmpl::detail {

// ---- flags of a context ----

constexpr std::uint32_t kf_end_tag = 1U << 0;          // the tag being scanned is an end tag
constexpr std::uint32_t kf_after_import = 1U << 1;     // the last JS token was the word import
constexpr std::uint32_t kf_self_closing = 1U << 2;     // "/" just before a possible ">"
constexpr std::uint32_t kf_name_from_value = 1U << 3;  // a value was the whole attribute name
constexpr std::uint32_t kf_must_end = 1U << 4;     // a value began an unquoted value: it must end
constexpr std::uint32_t kf_amp = 1U << 5;          // text ends with what may begin a reference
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
constexpr std::uint32_t kf_specifier_next = 1U << 28;   // a JS string here names a module
constexpr std::uint32_t kf_specifier = 1U << 29;        // the JS string names a module

// Flags of a tag that end with it.
constexpr std::uint32_t kf_tag_flags =
    kf_end_tag | kf_self_closing | kf_name_from_value | kf_must_end | kf_tag_boundary;
// Flags of an attribute value's or element's inner language.
constexpr std::uint32_t kf_inner_flags =
    kf_amp | kf_escape | kf_dollar | kf_star | kf_line_start | kf_dot | kf_control | kf_word_end |
    kf_plus | kf_minus | kf_slash | kf_no_comment_next | kf_no_brace_next | kf_css_import |
    kf_srcset_comma | kf_comment_newline | kf_refresh_dq | kf_refresh_sq | kf_word_overflow |
    kf_import_string | kf_after_import | kf_specifier_next | kf_specifier;
// Flags that only say what the next character may not be: where branches meet, either side's
// restriction applies.
constexpr std::uint32_t kf_transient = kf_amp | kf_word_end | kf_plus | kf_minus |
                                       kf_no_comment_next | kf_no_brace_next | kf_tag_boundary;

// tag_info: script type classes (3 bits for type, 3 for language) and meta http-equiv.
enum script_class : std::uint8_t {
  sc_absent,
  sc_js,
  sc_module,
  sc_json,
  sc_opaque,
  sc_loading,
  sc_html_template
};
constexpr std::uint8_t meta_refresh = 1;
constexpr std::uint8_t meta_other = 2;
constexpr std::uint8_t meta_content_value = 4;
// tag_info of annotation-xml: its encoding attribute, and whether it says HTML.
constexpr std::uint8_t annotation_encoding_seen = 1;
constexpr std::uint8_t annotation_encoding_html = 2;

// A layer of a context: a srcdoc value (the delimiter of the attribute, a delim, and facts of
// the tag it is in), or with no delimiter the text of an HTML template block.
constexpr std::uint8_t layer_delim_mask = 3;
constexpr std::uint8_t layer_noscript = 4;
constexpr std::uint8_t layer_end_tag = 8;
constexpr std::uint8_t layer_mask = 15;
constexpr std::uint8_t layer_bits = 4;
/// How many documents deep (srcdoc values and template blocks) a context may be.
constexpr std::uint8_t max_layers = 8;
static_assert(max_layers * layer_bits <= 32);

// sub in a comment: the tokenizer's comment states.
enum comment_sub : std::uint8_t { cs_start, cs_start_dash, cs_body, cs_end_dash, cs_end, cs_bang };

// sub in an attribute value: which value is being captured.
constexpr std::uint8_t capture_type = 1;
constexpr std::uint8_t capture_language = 2;
constexpr std::uint8_t capture_http_equiv = 3;
constexpr std::uint8_t capture_encoding = 4;

// ---- characters ----

using text::ascii::iequals;
using text::ascii::is_alnum;
using text::ascii::is_alpha;
using text::ascii::is_digit;
using text::ascii::is_hex;
using text::ascii::is_whitespace;
using text::ascii::istarts_with;
using text::ascii::to_lower;
using text::ascii::trim_whitespace;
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

/// Whether `s` is shorter than `lower_word` and could still grow into it.
inline bool is_proper_prefix_ci(std::string_view s, std::string_view lower_word) {
  return s.size() < lower_word.size() && iequals(s, lower_word.substr(0, s.size()));
}

inline bool is_one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- context fields ----

inline std::string_view tag_of(const context& c) {
  if (c.tag_len > c.tag.size()) {
    return "-";  // longer than any name the scanner treats specially
  }
  return {c.tag.data(), c.tag_len};
}

inline void append_tag(context& c, char ch) {
  if (c.tag_len < c.tag.size()) {
    c.tag[c.tag_len] = to_lower(ch);
  }
  if (c.tag_len <= c.tag.size()) {
    ++c.tag_len;
  }
}

inline void set_tag(context& c, std::string_view name) {
  c.tag = {};
  c.tag_len = 0;
  for (const char ch : name) {
    append_tag(c, ch);
  }
}

inline std::string_view word_of(const context& c) {
  return {c.word.data(), c.word_len};
}

inline void append_word(context& c, char32_t cp) {
  if (c.word_len == c.word.size()) {
    c.flags |= kf_word_overflow;
    return;
  }
  c.word[c.word_len++] = cp < 0x80 ? to_lower(static_cast<char>(cp)) : '\x80';
}

inline void clear_word(context& c) {
  c.word = {};
  c.word_len = 0;
  c.flags &= ~kf_word_overflow;
}

inline bool has(const context& c, std::uint32_t f) {
  return (c.flags & f) != 0;
}

/// Clears the inner-language state of an attribute value or element.
inline void reset_inner(context& c) {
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

inline void start_js(context& c) {
  c.js = js_state::code;
  c.slash = js_slash::regex;
  c.flags |= kf_line_start;
}

/// The layer around the document a context describes that is nearest the page.
inline std::uint8_t outermost_layer(const context& c) {
  return static_cast<std::uint8_t>(c.layers & layer_mask);
}

/// The context as the document inside the outermost layer sees it.
inline context inside_outermost_layer(const context& c) {
  context inner = c;
  inner.layers >>= layer_bits;
  --inner.layer_count;
  return inner;
}

/// Puts the document `inner` describes inside a layer nearer the page; false when that would
/// nest documents deeper than max_layers.
inline bool wrap_in_layer(context& inner, std::uint8_t layer) {
  if (inner.layer_count >= max_layers) {
    return false;
  }
  inner.layers = (inner.layers << layer_bits) | layer;
  ++inner.layer_count;
  return true;
}

/// Whether a script element's content is JavaScript (or JSON, which its scanner reads too).
constexpr bool is_js_element(element e) {
  return e == element::script_classic || e == element::script_module || e == element::script_json;
}

/// The name of the element whose end tag ends content of element `e`.
std::string_view end_tag_name(element e);

}  // namespace tmpl::detail

#include "tmpl/context.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/text.hpp"
#include "tmpl/attributes.hpp"
#include "tmpl/context_detail.hpp"
#include "tmpl/css_scan.hpp"
#include "tmpl/escape.hpp"
#include "tmpl/foreign_content.hpp"
#include "tmpl/js_scan.hpp"
#include "tmpl/url_scan.hpp"

namespace tmpl::detail {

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

namespace {

// sub in a comment: the tokenizer's comment states.
enum comment_sub : std::uint8_t { cs_start, cs_start_dash, cs_body, cs_end_dash, cs_end, cs_bang };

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
    case attr_kind::forbidden: record_captured_value(c_); break;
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
        check(foreign_end_tag(c_, t));
      } else if (t == "noscript") {
        c_.flags &= ~kf_noscript;
      }
      return;
    }
    if (c_.foreign != foreign_root::none) {
      check(foreign_start_tag(c_, t, self_closing));
      return;
    }
    if (t == "script") {
      c_.st = state::script;
      c_.elem = script_element(info);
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
    begin_value(a, delim::unquoted);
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

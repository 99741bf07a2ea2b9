#include "tmpl/browser/context.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"
#include "tmpl/browser/attributes.hpp"
#include "tmpl/browser/context_detail.hpp"
#include "tmpl/browser/css_scan.hpp"
#include "tmpl/browser/foreign_content.hpp"
#include "tmpl/browser/js_scan.hpp"
#include "tmpl/browser/url_scan.hpp"

namespace tmpl::detail {

std::string_view end_tag_name(element e) {
  switch (e) {
  case element::script_classic:
  case element::script_module:
  case element::script_json:
  case element::script_opaque:
  case element::script_loading:
  case element::script_html_template: return "script";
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

class scanner {
 public:
  /// `depth` counts the documents (srcdoc values, template blocks) around the text.
  scanner(const context& c, std::string_view in, int depth = 0) : c_(c), in_(in), depth_(depth) {}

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
  /// Moves past `n` bytes, which go out as they are.
  void emit(std::size_t n) { i_ += n; }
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
    if (c_.layer_count != 0) {
      if ((outermost_layer(c_) & layer_delim_mask) == 0) {
        block_run();
      } else {
        srcdoc_run();
      }
      return;
    }
    if (has_flag(kf_noscript) && c_.st != state::text && ch() == '<' &&
        istarts_with(rest(), "</noscript")) {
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
      emit(1);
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
        emit(3);  // "</>": the tokenizer drops it
      } else {
        c_.st = state::bogus_comment;
        emit(2);
      }
    } else if (next == '!') {
      markup_declaration();
    } else if (next == '?') {
      c_.st = state::bogus_comment;
      emit(2);
    } else {
      emit(1);
    }
  }

  void markup_declaration() {
    const std::string_view after = rest().substr(2);
    if (after.starts_with("--")) {
      c_.st = state::comment;
      c_.sub = cs_start;
      emit(4);
    } else if (istarts_with(after, "doctype")) {
      c_.st = state::doctype;
      emit(9);
    } else if (after.starts_with("[CDATA[") &&
               (c_.foreign != foreign_root::none || (c_.island != 0 && c_.island_count == 0))) {
      // Also where an integration point is the current node: it is not an HTML element.
      c_.st = state::cdata;
      c_.sub = 0;
      emit(9);
    } else if (is_proper_prefix_ci(after, "--") || is_proper_prefix_ci(after, "doctype") ||
               (after.size() < 7 && std::string_view("[CDATA[").starts_with(after))) {
      fail(error_kind::split_markup);
    } else {
      c_.st = state::bogus_comment;  // includes <![CDATA[ outside svg/math
      emit(2);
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
    if (is_whitespace(static_cast<unsigned char>(c))) {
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
      if (!is_whitespace(static_cast<unsigned char>(c)) && c != '/' && c != '>') {
        fail(error_kind::split_literal);  // one branch would continue an attribute's name
        return;
      }
    }
    if (is_whitespace(static_cast<unsigned char>(c))) {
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
    const bool space = is_whitespace(static_cast<unsigned char>(c));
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
    if (is_whitespace(static_cast<unsigned char>(c))) {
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
    if (is_whitespace(static_cast<unsigned char>(c))) {
      emit(1);
    } else if (c == '"' || c == '\'') {
      emit(1);
      begin_value(c_, c == '"' ? delim::double_quote : delim::single_quote);
      start_capture();
    } else if (c == '>') {
      finish_tag();
    } else {
      begin_value(c_, delim::unquoted);
      start_capture();
    }
  }

  /// A value that decides the tag's meaning may be longer than the context keeps of it: when
  /// it starts in this text, the scanner keeps it whole.
  void start_capture() {
    capturing_ = c_.attr == attr_kind::forbidden && c_.sub != 0;
    captured_.clear();
  }

  bool value_ends_here(char c) const { return ends_value(c_.dl, c); }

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
    case attr_kind::forbidden:
      append_word(c_, cp);
      if (capturing_) {
        captured_.push_back(cp < 0x80 ? to_lower(static_cast<char>(cp)) : '\x80');
      }
      break;
    default: break;
    }
  }

  void end_value() {
    switch (c_.attr) {
    case attr_kind::js: check(js_finish(c_, false)); break;
    case attr_kind::css: check(css_finish(c_)); break;
    case attr_kind::forbidden:
      record_captured_value(c_,
                            capturing_ ? std::optional<std::string_view>(captured_) : std::nullopt);
      capturing_ = false;
      break;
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
      } else if (c_.island != 0) {
        check(island_end_tag(c_, t));
      } else if (t == "noscript") {
        c_.flags &= ~kf_noscript;
      }
      return;
    }
    if (c_.foreign != foreign_root::none) {
      check(foreign_start_tag(c_, t, self_closing, info));
      if (!failed_ && !self_closing && (t == "script" || t == "style")) {
        // Not raw text here: the content is read in the data state, references decoded.
        enter_script_or_style(t, info);
      }
      return;
    }
    if (c_.island != 0) {
      check(island_start_tag(c_, t));
      if (failed_) {
        return;
      }
    }
    if (t == "script" || t == "style") {
      enter_script_or_style(t, info);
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

  void enter_script_or_style(std::string_view t, std::uint8_t info) {
    if (t == "script") {
      element e = script_element(info);
      if (e == element::script_html_template) {
        if (c_.island != 0) {
          fail(error_kind::island_tag);  // the block's layer would not keep the svg around it
          return;
        }
        if (c_.foreign == foreign_root::none) {
          enter_template_block();
          return;
        }
        e = element::script_opaque;  // in svg and math the block is element text, not raw text
      }
      c_.st = state::script;
      c_.elem = e;
      if (is_js_element(c_.elem)) {
        start_js(c_);
      }
    } else {
      c_.st = state::style;
      c_.elem = element::style;
      c_.css = css_state::code;
    }
  }

  /// The text of an HTML template block is a document of its own, which client code parses as
  /// innerHTML: a layer holds what the page needs at the block's end.
  void enter_template_block() {
    context inner = initial_context();
    if (!wrap_in_layer(inner, has_flag(kf_noscript) ? layer_noscript : 0)) {
      fail(error_kind::srcdoc_too_deep);
      return;
    }
    c_ = inner;
  }

  void end_comment() {
    c_.st = state::text;
    c_.sub = 0;
  }

  void comment() {
    const char c = ch();
    emit(1);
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
    if (c_.st == state::script && is_js_element(c_.elem)) {
      check(js_feed(c_, cp, js_in_module(c_)));
    } else if (c_.st == state::style) {
      check(css_feed(c_, cp));
    } else if (c_.st == state::rcdata || c_.elem == element::script_opaque) {
      // Client code may copy an opaque block into the page as HTML: references count there.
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
    const bool foreign = c_.foreign != foreign_root::none;
    if (c_.sub == target.size()) {
      if (is_whitespace(static_cast<unsigned char>(c)) || c == '/' || c == '>') {
        end_element(name);
        return;
      }
      if (foreign) {
        fail(error_kind::foreign_markup_in_content);  // the end tag of another element
        return;
      }
      flush_partial_end_tag(target);
      return;
    }
    if (c_.sub > 0) {
      if (to_lower(c) == target[c_.sub]) {
        ++c_.sub;
        emit(1);
        return;
      }
      if (foreign &&
          (c_.sub > 1 || is_alpha(static_cast<unsigned char>(c)) || c == '!' || c == '?')) {
        // In svg and math the tokenizer reads tags, comments and CDATA sections here, which
        // would split the script or style sheet.
        fail(error_kind::foreign_markup_in_content);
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
    if (c == '&' && foreign) {
      const reference r = read_reference(rest(), false);
      if (r.status == ref_status::split || r.status == ref_status::unknown) {
        fail(r.status == ref_status::split ? error_kind::split_reference
                                           : error_kind::unknown_text_reference);
        return;
      }
      emit(r.size);
      feed_content(r.value);
      return;
    }
    std::size_t n = 0;
    const char32_t cp = code_point(n);
    emit(n);
    feed_content(cp);
  }

  void end_element(std::string_view name) {
    if (c_.st == state::script && is_js_element(c_.elem)) {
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

  /// Inside srcdoc: the text up to the attribute's delimiter, decoded, is scanned as the
  /// srcdoc document; at the delimiter that document ends.
  void srcdoc_run() {
    const std::uint8_t layer = outermost_layer(c_);
    const auto d = static_cast<delim>(layer & layer_delim_mask);
    const std::string_view r = rest();
    std::size_t end = 0;
    while (end < r.size() && !ends_value(d, r[end])) {
      ++end;
    }
    if ((layer & layer_noscript) != 0) {
      for (std::size_t k = 0; k < end; ++k) {
        if (istarts_with(r.substr(k), "</noscript")) {
          fail(error_kind::noscript_end);
          return;
        }
      }
    }
    if (end > 0) {
      std::string decoded;
      std::vector<std::size_t> from;  // the offset in `r` of each decoded byte
      for (std::size_t k = 0; k < end;) {
        if (r[k] != '&') {
          decoded.push_back(r[k]);
          from.push_back(k++);
          continue;
        }
        const reference ref = read_reference(r.substr(k));
        if (ref.status == ref_status::split || ref.status == ref_status::unknown) {
          err_at_ = i_ + k;
          c_ = error_context(ref.status == ref_status::split ? error_kind::split_reference
                                                             : error_kind::unknown_reference);
          failed_ = true;
          return;
        }
        const std::size_t before = decoded.size();
        text::append_utf8(decoded, ref.value);
        from.insert(from.end(), decoded.size() - before, k);
        k += ref.size;
      }
      const auto source_of = [&](std::size_t offset) {
        return i_ + (offset < from.size() ? from[offset] : end);
      };
      if (!scan_layer(decoded, layer, source_of)) {
        return;
      }
      emit(end);
    }
    if (end < r.size()) {
      if (!check_end(inside_outermost_layer(c_)).empty()) {
        step_start_ = i_;  // the delimiter
        fail(error_kind::srcdoc_unterminated);
        return;
      }
      leave_srcdoc(c_, layer);  // the delimiter itself ends the value as for any attribute
    }
  }

  /// How the front of `t`, which starts with "<", reads as the start or end tag of a script in
  /// the block's raw text.
  enum class tag_match : std::uint8_t { none, partial, whole };
  static tag_match match_script_tag(std::string_view t, bool end_tag) {
    const std::string_view want = end_tag ? "</script" : "<script";
    if (t.size() <= want.size()) {
      return iequals(t, want.substr(0, t.size())) ? tag_match::partial : tag_match::none;
    }
    if (!istarts_with(t, want)) {
      return tag_match::none;
    }
    const char d = t[want.size()];
    return is_whitespace(static_cast<unsigned char>(d)) || d == '/' || d == '>' ? tag_match::whole
                                                                                : tag_match::none;
  }

  /// Inside an HTML template block: the raw text up to "</script" and a delimiter is scanned as
  /// the block's document; there the block ends. The text may not hold "<script" and a
  /// delimiter: after a "<!--" it would take the tokenizer to the double-escaped state, where
  /// "</script" no longer ends the block. With that rule the block ends at its first
  /// "</script", whether or not the text holds "<!--", and values, whose escapers never write
  /// "<", cannot move that end.
  void block_run() {
    const std::uint8_t layer = outermost_layer(c_);
    const std::string_view r = rest();
    std::size_t end = r.size();
    bool closed = false;
    for (std::size_t k = 0; k < r.size(); ++k) {
      if (r[k] != '<') {
        continue;
      }
      const std::string_view t = r.substr(k);
      step_start_ = i_ + k;
      if ((layer & layer_noscript) != 0 && istarts_with(t, "</noscript")) {
        fail(error_kind::noscript_end);
        return;
      }
      const tag_match close = match_script_tag(t, true);
      const tag_match open = match_script_tag(t, false);
      if (close == tag_match::whole) {
        end = k;
        closed = true;
        break;
      }
      if (open == tag_match::whole) {
        fail(error_kind::block_script_tag);
        return;
      }
      if (close == tag_match::partial || open == tag_match::partial) {
        fail(error_kind::block_split_markup);  // an action or branch would decide it
        return;
      }
    }
    step_start_ = i_;
    if (end > 0) {
      if (!scan_layer(r.substr(0, end), layer, [&](std::size_t offset) { return i_ + offset; })) {
        return;
      }
      emit(end);
    }
    if (closed) {
      step_start_ = i_;
      if (!check_end(inside_outermost_layer(c_)).empty()) {
        fail(error_kind::block_unterminated);
        return;
      }
      emit(8);  // "</script": the end tag goes on as any other
      c_ = context{};
      start_tag(true);
      set_tag(c_, "script");
      if ((layer & layer_noscript) != 0) {
        c_.flags |= kf_noscript;
      }
    }
  }

  /// Scans `text`, the document of a layer (a srcdoc value or an HTML template block), from
  /// the context inside it, and wraps the context it ends in back in `layer`.
  /// `source_of(offset)` is where in the template a failure at `offset` of `text` lies. False
  /// when the scan or the wrapping failed; the failure is then recorded.
  template <class SourceOf>
  bool scan_layer(std::string_view text, std::uint8_t layer, const SourceOf& source_of) {
    if (depth_ == max_layers) {
      fail(error_kind::srcdoc_too_deep);  // the scan recurses once per document
      return false;
    }
    std::size_t offset = 0;
    context after = scanner(inside_outermost_layer(c_), text, depth_ + 1).run(offset);
    if (after.is_error()) {
      err_at_ = source_of(offset);
      c_ = after;
      failed_ = true;
      return false;
    }
    if (!wrap_in_layer(after, layer)) {
      fail(error_kind::srcdoc_too_deep);
      return false;
    }
    c_ = after;
    return true;
  }

  static bool ends_value(delim d, char c) {
    switch (d) {
    case delim::double_quote: return c == '"';
    case delim::single_quote: return c == '\'';
    case delim::unquoted: return is_whitespace(static_cast<unsigned char>(c)) || c == '>';
    case delim::none: break;
    }
    return false;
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
    if ((c_.st == state::script && is_js_element(c_.elem) && c_.sub == 0) ||
        (c_.st == state::value && c_.attr == attr_kind::js)) {
      check(js_piece_end(c_, js_in_module(c_)));
    }
  }

  context c_;
  std::string_view in_;
  std::size_t i_ = 0;
  std::size_t err_at_ = 0;
  std::size_t step_start_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool capturing_ = false;
  std::string captured_;
};

}  // namespace

context initial_context() {
  return {};
}

context error_context(error_kind kind) {
  context c;
  c.st = state::error;
  c.err = kind;
  return c;
}

context scan_text(const context& c, std::string_view text, std::size_t& error_offset) {
  error_offset = 0;
  if (c.is_error()) {
    return c;
  }
  scanner s(c, text);
  return s.run(error_offset);
}

}  // namespace tmpl::detail

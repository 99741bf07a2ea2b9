// The wording of contexts and of their errors, for messages.
#include <string>
#include <string_view>

#include "tmpl/browser/context.hpp"
#include "tmpl/browser/context_detail.hpp"

namespace tmpl::detail {

namespace {

/// The wording of each error kind.
std::string_view error_message(error_kind k) {
  switch (k) {
  case error_kind::none: return "";
  case error_kind::split_markup: return "markup declaration or tag split by an action or branch";
  case error_kind::plaintext: return "<plaintext> can never be closed";
  case error_kind::comment_in_script: return "\"<!--\" inside a script element";
  case error_kind::unterminated_inner:
    return "script or style ends inside a string, comment, regular expression or url()";
  case error_kind::ambiguous_slash:
    return "\"/\" after branches that disagree on division or regular expression";
  case error_kind::unbalanced_brackets: return "unbalanced brackets in JavaScript";
  case error_kind::too_deep: return "brackets nested too deeply";
  case error_kind::module_html_comment: return "\"-->\" at the start of a line in a module script";
  case error_kind::js_newline_in_string: return "line break inside a JavaScript string";
  case error_kind::js_newline_in_regex: return "line break inside a JavaScript regular expression";
  case error_kind::css_backslash: return "backslash in CSS outside a string";
  case error_kind::css_newline_in_string: return "line break inside a CSS string";
  case error_kind::css_bad_url: return "malformed CSS url()";
  case error_kind::unknown_reference:
    return "unknown named character reference in an attribute value";
  case error_kind::split_reference: return "character reference split by an action or branch";
  case error_kind::colon_after_value:
    return "\":\" after a value at the start of a URL: the value could choose the scheme";
  case error_kind::noscript_end: return "\"</noscript\" outside element text";
  case error_kind::foreign_tag: return "start tag not allowed inside svg or math here";
  case error_kind::foreign_end_tag: return "end tag not allowed inside svg or math here";
  case error_kind::island_tag:
    return "start tag not allowed in HTML inside svg or math (foreignObject, desc, title, mi, "
           "mo, mn, ms, mtext, annotation-xml): plain text and phrasing elements only";
  case error_kind::island_end_tag:
    return "end tag in HTML inside svg or math (foreignObject, desc, title, mi, mo, mn, ms, "
           "mtext, annotation-xml) that does not close the element opened last there";
  case error_kind::foreign_markup_in_content:
    return "markup inside a script or style element in svg or math, where tags are read";
  case error_kind::unknown_text_reference:
    return "unknown named character reference in a script or style element in svg or math";
  case error_kind::cdata_gt: return "\">\" inside a CDATA section";
  case error_kind::glued_after_value:
    return "an unquoted attribute value from an action must be followed by white space or \">\"";
  case error_kind::attr_name_after_value: return "attribute name continues after an action";
  case error_kind::http_equiv_after_content:
    return "http-equiv after a content attribute that holds an action";
  case error_kind::repeated_deciding_attr:
    return "a repeated type, language, http-equiv or encoding attribute, which browsers read "
           "from its first copy";
  case error_kind::split_literal: return "token split by an action or branch";
  case error_kind::specifier_backslash: return "backslash in a module specifier";
  case error_kind::value_after_ampersand: return "action right after \"&\"";
  case error_kind::value_after_partial_end_tag: return "action inside a possible end tag";
  case error_kind::value_after_backslash: return "action right after a backslash";
  case error_kind::value_partial_attr_name: return "action inside an attribute name";
  case error_kind::value_forbidden_attr: return "action in an attribute that must be static";
  case error_kind::value_code_url_start: return "action at the start of a URL that loads code";
  case error_kind::value_dangerous_scheme:
    return "action in a URL with a scheme other than http, https, mailto or tel";
  case error_kind::value_refresh_time: return "action in the time part of a refresh";
  case error_kind::value_after_refresh_url: return "action after the URL of a refresh";
  case error_kind::value_opaque_script: return "action inside a script that is not JavaScript";
  case error_kind::value_loading_rules:
    return "action inside an import map or speculation rules, which choose the code a page loads";
  case error_kind::value_in_cdata: return "action inside a CDATA section";
  case error_kind::value_in_doctype: return "action inside a doctype";
  case error_kind::value_after_unquoted_value:
    return "action right after an unquoted value from an action";
  case error_kind::value_in_tag_name: return "action in a tag name, where no escaping is safe";
  case error_kind::value_ambiguous_slash:
    return "action after \"/\" that could be division or a regular expression";
  case error_kind::value_css_url_close: return "action between a CSS URL and its \")\"";
  case error_kind::value_code_url_host: return "action in the host of a URL that loads code";
  case error_kind::value_in_import_call:
    return "action inside import() outside the string that names the module";
  case error_kind::value_next_to_comment_dash:
    return "action right after \"<!--\", \"-\" or \"--!\" in an HTML comment";
  case error_kind::branches_differ: return "branches end in different contexts";
  case error_kind::srcdoc_unterminated: return "the srcdoc document ends outside element text";
  case error_kind::srcdoc_too_deep:
    return "srcdoc documents nested too deeply (with HTML template blocks, at most 8)";
  case error_kind::block_unterminated:
    return "an HTML template block (<script type=\"text/template\"> or like it) ends outside "
           "element text of its own markup";
  case error_kind::block_script_tag:
    return "\"<script\" inside an HTML template block (<script type=\"text/template\"> or like "
           "it), which could change where the block ends";
  case error_kind::block_split_markup:
    return "\"<\" or \"</script\" split by an action or branch inside an HTML template block "
           "(<script type=\"text/template\"> or like it)";
  case error_kind::value_unquoted_srcdoc:
    return "action at the start of an unquoted attribute value of srcdoc or inside it";
  }
  return "";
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

std::string_view attr_kind_name(attr_kind k) {
  switch (k) {
  case attr_kind::none: return "";
  case attr_kind::plain: return "plain";
  case attr_kind::url: return "url";
  case attr_kind::code_url: return "code-loading url";
  case attr_kind::srcset: return "srcset";
  case attr_kind::js: return "event handler";
  case attr_kind::css: return "style";
  case attr_kind::refresh: return "refresh";
  case attr_kind::forbidden: return "static only";
  case attr_kind::srcdoc: return "srcdoc";
  }
  return "";
}

std::string_view url_part_name(url_part p) {
  switch (p) {
  case url_part::none: return "";
  case url_part::start: return "url start";
  case url_part::scheme_or_path: return "url scheme or path";
  case url_part::path:
  case url_part::slash:
  case url_part::slash_value: return "url path";
  case url_part::query: return "url query";
  case url_part::fragment: return "url fragment";
  case url_part::unknown:
  case url_part::unknown_no_scheme: return "url part unknown";
  case url_part::dangerous_scheme: return "url with unsafe scheme";
  case url_part::scheme_done: return "url after its scheme";
  case url_part::authority: return "url host";
  }
  return "";
}

std::string_view js_state_name(js_state j) {
  switch (j) {
  case js_state::none: return "";
  case js_state::code: return "js code";
  case js_state::dq_string: return "js string (double quotes)";
  case js_state::sq_string: return "js string (single quotes)";
  case js_state::template_text: return "js template literal";
  case js_state::regex: return "js regular expression";
  case js_state::regex_class: return "js regular expression class";
  case js_state::line_comment: return "js line comment";
  case js_state::block_comment: return "js block comment";
  }
  return "";
}

std::string_view css_state_name(css_state k) {
  switch (k) {
  case css_state::none: return "";
  case css_state::code: return "css";
  case css_state::dq_string: return "css string (double quotes)";
  case css_state::sq_string: return "css string (single quotes)";
  case css_state::url_open: return "css url(";
  case css_state::url_unquoted: return "css url";
  case css_state::url_dq: return "css url (double quotes)";
  case css_state::url_sq: return "css url (single quotes)";
  case css_state::url_close: return "css url end";
  case css_state::comment: return "css comment";
  }
  return "";
}

}  // namespace

std::string_view context::error_text() const {
  return is_error() ? error_message(err) : std::string_view();
}

std::string_view check_end(const context& c) {
  if (c.is_error()) {
    return c.error_text();
  }
  if (c.layer_count != 0) {
    return (outermost_layer(c) & layer_delim_mask) == 0
               ? "ends in a non-text context: inside a <script> element"
               : "ends in a non-text context: inside an attribute value";
  }
  switch (c.st) {
  case state::text:
    if (c.foreign != foreign_root::none || c.island != 0) {
      const foreign_root root = c.island != 0 ? c.island_root : c.foreign;
      return root == foreign_root::svg ? "ends in a non-text context: inside <svg>"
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
  if (c.layer_count != 0) {
    return ((outermost_layer(c) & layer_delim_mask) == 0 ? "HTML template block: "
                                                         : "srcdoc document: ") +
           describe(inside_outermost_layer(c));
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
  if (c.st == state::tag_name) {
    add("<" + std::string(tag_of(c)));
  }
  if (c.st == state::value) {
    add(c.dl == delim::double_quote   ? "double-quoted"
        : c.dl == delim::single_quote ? "single-quoted"
                                      : "unquoted");
    add(attr_kind_name(c.attr));
  }
  if (c.st == state::script) {
    add(c.elem == element::script_module    ? "module"
        : c.elem == element::script_json    ? "json"
        : c.elem == element::script_opaque  ? "not javascript"
        : c.elem == element::script_loading ? "import map or speculation rules"
                                            : "javascript");
  }
  if (has(c, kf_specifier)) {
    add("module specifier");
  }
  if (c.url != url_part::none) {
    add(url_part_name(c.url));
  }
  if (c.js != js_state::none) {
    add(js_state_name(c.js));
    if (c.js == js_state::code) {
      add(c.slash == js_slash::regex      ? "\"/\" starts a regular expression"
          : c.slash == js_slash::division ? "\"/\" divides"
                                          : "\"/\" ambiguous");
      if (has(c, kf_slash)) {
        add("after \"/\"");
      }
    }
    if (c.js_depth != 0) {
      add(std::to_string(c.js_depth) + " open brackets");
    }
  }
  if (c.css != css_state::none) {
    add(css_state_name(c.css));
  }
  if (c.island != 0) {
    add(c.island_root == foreign_root::svg ? "HTML inside svg" : "HTML inside math");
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

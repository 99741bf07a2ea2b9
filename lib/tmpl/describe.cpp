#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "tmpl/context.hpp"
#include "tmpl/context_detail.hpp"

namespace tmpl::detail {

namespace {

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
    "a repeated type, language or http-equiv attribute, which browsers read from its first copy",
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

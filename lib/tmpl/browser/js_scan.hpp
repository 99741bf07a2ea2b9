// The JavaScript scanner: strings, template literals, regular expressions, comments, and the
// brackets and last token that decide what a "/" means.
#pragma once

#include "tmpl/browser/context_detail.hpp"

namespace tmpl::detail {

/// Feeds one decoded code point of JavaScript; `module` when HTML-like comments are refused.
error_kind js_feed(context& c, char32_t cp, bool module);

/// Processes the characters of a pending "-", "--", "<", "<!" or "<!-" as operators.
error_kind js_flush_pending(context& c, bool module);

/// At the end of a piece of text inside JavaScript code: a word ends here.
error_kind js_piece_end(context& c, bool module);

/// At the end of a script or handler: nothing may be left open.
error_kind js_finish(context& c, bool module);

/// Whether `c` is inside the parentheses of a dynamic import().
bool js_in_import_call(const context& c);

/// Whether the script element of `c` is a module.
inline bool js_in_module(const context& c) {
  return c.elem == element::script_module;
}

}  // namespace tmpl::detail

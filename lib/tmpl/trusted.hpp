// Text the program vouches for. A value of one of these types is inserted as written where
// the page expects that kind of text, and escaped as plain text anywhere else. The program
// answers for what it holds: never put a user's input in one. Build them from constants, or
// from text your own code has made safe for that kind.
#pragma once

#include <cstdint>
#include <string>

namespace tmpl {

/// The kinds of trusted text, each named for the place in a page where it is written as is.
enum class trust : std::uint8_t {
  none,       ///< plain text, escaped everywhere
  html,       ///< a fragment of markup, in element text (not in <title> or <textarea>)
  attribute,  ///< one or more name="value" attributes, where an attribute name may start
  url,        ///< a whole URL, in a URL attribute or url(): no scheme filter, still normalised
  js,         ///< a JavaScript expression, where a script expects a value
  css,        ///< CSS declarations, rules or a value, where a style sheet expects them
  srcset,     ///< a whole srcset list, in a srcset attribute
};

/// Trusted text of kind `K`: `text` is written as is where kind `K` belongs (and is still
/// escaped for an attribute's quotes or a srcdoc document around it: the trust is in the
/// text's own language, not in the markup around the place).
template <trust K>
struct trusted {
  std::string text;
};

using trusted_html = trusted<trust::html>;
using trusted_attribute = trusted<trust::attribute>;
using trusted_url = trusted<trust::url>;
using trusted_js = trusted<trust::js>;
using trusted_css = trusted<trust::css>;
using trusted_srcset = trusted<trust::srcset>;

}  // namespace tmpl

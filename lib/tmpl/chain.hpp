// The escapers a value can pass through and the chain of them chosen for one value. A leaf:
// the analysis chooses chains, the escapers run them, and neither needs the other's header.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

namespace tmpl::detail {

/// One step of an escaper chain.
enum class escaper : std::uint8_t {
  html,                 ///< & < > " ' escaped as references; NUL and bad bytes as U+FFFD
  attr_unquoted,        ///< as html, plus white space, = and ` in an unquoted value
  attr_unquoted_start,  ///< as attr_unquoted; an empty result becomes ""
  attr_name,            ///< a whole attribute name of plain kind, else "bloqueado"
  attr_name_strict,     ///< as attr_name, also refusing names that matter on script/meta
  url_start,            ///< a relative or http/https/mailto URL, normalised; else about:invalid
  url_path,             ///< percent-encodes all but unreserved characters and / @ : +
  url_part,             ///< percent-encodes all but unreserved characters
  srcset,               ///< a whole srcset list of safe URLs, else about:invalid
  srcset_descriptor,    ///< a width, density or height descriptor, else "bloqueado"
  js_value,             ///< a JavaScript string literal in double quotes
  js_text,              ///< text inside a JavaScript string or template literal
  js_regex,             ///< text inside a regular expression literal; empty becomes (?:)
  css_text,             ///< text inside a CSS string, hex-escaped
  css_value,            ///< a single CSS keyword, quantity, colour or name, else "bloqueado"
  discard,              ///< nothing (a value inside a JavaScript or CSS comment)
  html_comment,         ///< as html, plus "-": the inside of an HTML comment
  count_
};

/// A sequence of escapers applied to a value, innermost language first.
struct escaper_chain {
  std::array<escaper, 4> steps{};
  std::uint8_t size = 0;
  bool operator==(const escaper_chain&) const = default;
};

/// Builds a chain from steps, innermost first.
constexpr escaper_chain make_chain(std::initializer_list<escaper> steps) {
  escaper_chain chain;
  for (const escaper e : steps) {
    chain.steps[chain.size++] = e;
  }
  return chain;
}

}  // namespace tmpl::detail

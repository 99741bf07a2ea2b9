// The escapers and filters applied to values at run time. Each one reads untrusted bytes (any
// content: invalid UTF-8, NUL, line separators) and writes text that is inert where it lands.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "tmpl/context.hpp"
#include "tmpl/sink.hpp"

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
  discard,              ///< nothing (a value inside a comment)
  count_
};

/// Builds a chain from steps, innermost first.
constexpr escaper_chain make_chain(std::initializer_list<escaper> steps) {
  escaper_chain chain;
  for (const escaper e : steps) {
    chain.steps[chain.size++] = static_cast<std::uint8_t>(e);
  }
  return chain;
}

/// Writes `value` (untrusted bytes, any content) escaped by `chain` into `out`. No heap
/// allocation; writes runs of unchanged bytes as single pieces.
void escape(const escaper_chain& chain, std::string_view value, const sink& out);

/// The inert replacements written by filters that refuse a value.
inline constexpr std::string_view blocked_url = "about:invalid#bloqueado";
inline constexpr std::string_view blocked_word = "bloqueado";

}  // namespace tmpl::detail

// The escapers a value can pass through and the chain of them chosen for one value. A leaf:
// the analysis chooses chains, the escapers run them, and neither needs the other's header.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "tmpl/trusted.hpp"

namespace tmpl::detail {

/// One step of an escaper chain.
enum class escaper : std::uint8_t {
  html,                 ///< & < > " ' escaped as references; NUL and bad bytes as U+FFFD
  attr_unquoted,        ///< as html, plus white space, = and ` in an unquoted value
  attr_unquoted_start,  ///< as attr_unquoted; an empty result becomes ""
  attr_name,            ///< a whole attribute name of plain kind, else "bloqueado"
  attr_name_strict,     ///< as attr_name, also refusing names that matter on script/meta
  url_start,            ///< a relative URL or one of a safe scheme, normalised; else about:invalid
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

/// How a chain is run, decided when it is made so that writing a value does not weigh its
/// steps again.
enum class route : std::uint8_t {
  html,      ///< the HTML escaper alone, the most common chain, which skips the escaper switch
  one_pass,  ///< steps[0] alone writes the whole result, in one pass
  one_pass_or_quotes,  ///< as one_pass; an empty result becomes "" (an unquoted value)
  url_html,            ///< url_start with its HTML layer, in one pass
  layered,             ///< each step on the output of the one before
  nothing,             ///< nothing is written (no steps, or a value inside a comment)
};

/// Whether `e` writes only bytes that mean nothing in an unquoted attribute value (no white
/// space, quote, "&", "<", ">", "=" or "`"), so that the attribute layer after it would
/// change nothing but an empty result.
constexpr bool inert_unquoted(escaper e) {
  return e == escaper::url_part || e == escaper::url_path || e == escaper::srcset_descriptor;
}

/// A sequence of escapers applied to a value, innermost language first, and how it runs: at
/// most two for the value's own place (an inner language and its attribute), then one for each
/// srcdoc attribute around the document it is in (at most 8).
struct escaper_chain {
  std::array<escaper, 10> steps{};
  std::uint8_t size = 0;
  route how = route::nothing;
  /// The kind of trusted text written as is here, through the steps after the first, after
  /// `trusted_layer` when that is not discard: the attribute layer that the first step
  /// makes needless for the values it writes, but not for trusted text.
  trust accepts = trust::none;
  escaper trusted_layer = escaper::discard;
  bool operator==(const escaper_chain&) const = default;
};

/// How `chain`'s steps run: in one pass where the output of the first needs no layer after
/// it, or the first does its layer itself; else each step in turn.
constexpr route route_of(const escaper_chain& chain) {
  const escaper first = chain.steps[0];
  const escaper second = chain.steps[1];
  switch (chain.size) {
  case 0: return route::nothing;
  case 1:
    if (first == escaper::discard) {
      return route::nothing;
    }
    if (first == escaper::html) {
      return route::html;
    }
    return first == escaper::attr_unquoted_start ? route::one_pass_or_quotes : route::one_pass;
  case 2:
    if (first == escaper::url_start && second == escaper::html) {
      return route::url_html;
    }
    if (second == escaper::attr_unquoted_start && inert_unquoted(first)) {
      return route::one_pass_or_quotes;
    }
    if (second == escaper::attr_unquoted && inert_unquoted(first)) {
      return route::one_pass;
    }
    return route::layered;
  default: return route::layered;
  }
}

/// Builds a chain from steps, innermost first.
constexpr escaper_chain make_chain(std::initializer_list<escaper> steps) {
  escaper_chain chain;
  for (const escaper e : steps) {
    chain.steps[chain.size++] = e;
  }
  chain.how = route_of(chain);
  return chain;
}

}  // namespace tmpl::detail

// The escapers and filters applied to values at run time. Each one reads untrusted bytes (any
// content: invalid UTF-8, NUL, line separators) and writes text that is inert where it lands.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "tmpl/chain.hpp"
#include "tmpl/out_buffer.hpp"

namespace tmpl::detail {

/// The most bytes any single escaper (or a URL filter with its HTML layer) writes for `n`
/// bytes of input: six per byte (a byte written as \u00XX), and room for a fixed
/// replacement or a pair of quotes.
constexpr std::size_t most_output(std::size_t n) {
  return 6 * n + 32;
}

/// What writes a value for one route and first step of a chain, chosen by one indexed load
/// rather than by tests of the chain for each value.
using route_function = void (*)(const escaper_chain&, std::string_view, out_buffer&);
inline constexpr std::size_t escaper_slots = 32;
inline constexpr std::size_t route_slots = 8;
extern const std::array<route_function, route_slots * escaper_slots> route_functions;

/// The index of `chain`'s function in route_functions.
inline std::size_t route_slot(const escaper_chain& chain) {
  return static_cast<std::size_t>(chain.how) * escaper_slots +
         static_cast<std::size_t>(chain.steps[0]);
}

/// The HTML escaper alone, into `room` of most_output(in.size()) bytes; returns where the
/// writing stopped.
char* escape_html_into(std::string_view in, char* room);

/// Writes `value` (untrusted bytes, any content) escaped by `chain` into `out`. No heap
/// allocation; runs of unchanged bytes longer than the buffer go to its sink uncopied.
inline void escape(const escaper_chain& chain, std::string_view value, out_buffer& out) {
  // HTML text, the most common value, is written here: no call between execution and the
  // escaper.
  if (chain.how == route::html) {
    if (char* const room = out.room_for(most_output(value.size()))) {
      out.wrote_to(escape_html_into(value, room));
      return;
    }
  }
  route_functions[route_slot(chain)](chain, value, out);
}

/// The inert replacements written by filters that refuse a value.
inline constexpr std::string_view blocked_url = "about:invalid#bloqueado";
inline constexpr std::string_view blocked_word = "bloqueado";

}  // namespace tmpl::detail

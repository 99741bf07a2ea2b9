// The entry to the escapers: writes a value through the escaper chain the analysis chose for
// it. Execution calls this; the escapers themselves live below it (escape_toolkit.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "tmpl/chain.hpp"
#include "tmpl/escape_output.hpp"
#include "tmpl/out_buffer.hpp"
#include "tmpl/trusted.hpp"

namespace tmpl::detail {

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

/// Writes `value` (untrusted bytes, any content) escaped by `chain` into `out`. No heap
/// allocation; runs of unchanged bytes longer than the buffer go to its sink uncopied.
inline void escape(const escaper_chain& chain, std::string_view value, out_buffer& out) {
  route_functions[route_slot(chain)](chain, value, out);
}

/// Writes trusted text of kind `kind` by `chain`: where the chain's place accepts that kind, as
/// written (a URL normalised; script and style text kept from closing its element) and then
/// escaped by the chain's later steps, the layers of markup around the place; anywhere else
/// escaped like any value.
void escape_trusted(const escaper_chain& chain, trust kind, std::string_view value,
                    out_buffer& out);

}  // namespace tmpl::detail

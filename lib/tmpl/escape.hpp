// The escapers and filters applied to values at run time. Each one reads untrusted bytes (any
// content: invalid UTF-8, NUL, line separators) and writes text that is inert where it lands.
#pragma once

#include <string_view>

#include "tmpl/chain.hpp"
#include "tmpl/out_buffer.hpp"

namespace tmpl::detail {

/// Writes `value` (untrusted bytes, any content) escaped by `chain` into `out`. No heap
/// allocation; runs of unchanged bytes longer than the buffer go to its sink uncopied.
void escape(const escaper_chain& chain, std::string_view value, out_buffer& out);

/// The inert replacements written by filters that refuse a value.
inline constexpr std::string_view blocked_url = "about:invalid#bloqueado";
inline constexpr std::string_view blocked_word = "bloqueado";

}  // namespace tmpl::detail

// The choice of escaping for a value: at a given context, which escaper chain makes a value
// inert, and where the browser stands after it.
#pragma once

#include "tmpl/browser/context.hpp"
#include "tmpl/chain.hpp"

namespace tmpl::detail {

/// How a value inserted at a context is escaped, and the context after it.
struct value_plan {
  escaper_chain chain;
  context after;
};

/// How a value inserted at context `c` is escaped, and the context after it. The chain is
/// empty and `after.is_error()` when no safe escaping exists there.
value_plan plan_value(const context& c);

}  // namespace tmpl::detail

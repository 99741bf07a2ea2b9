// The escaping analysis: walks a template from a start context with the context scanner,
// choosing the escaper chain of every value, and produces the prepared form that execution
// walks (prepared.hpp). Each (template, start context) pair is prepared once; a template called
// from several contexts gets one prepared copy per context.
#pragma once

#include <cstddef>
#include <string>

#include "tmpl/ast.hpp"
#include "tmpl/prepared.hpp"

namespace tmpl::detail {

/// Prepares `def` for execution by name: started in element text, it must end there too.
/// Prepares everything it calls as well. On success, publishes the new prepared templates into
/// `store` and returns the one to run; on failure leaves `store` unchanged and returns null.
const prepared_template* prepare(const template_table& templates, prepared_store& store,
                                 const template_def& def, failure& why);

}  // namespace tmpl::detail

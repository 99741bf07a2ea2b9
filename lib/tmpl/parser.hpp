// Parses one file of template source into its templates: the file's own and those it defines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tmpl/ast.hpp"

namespace tmpl::detail {

/// The deepest nesting of if, with, block and define bodies a template may have.
inline constexpr int max_nesting = 200;

/// Parses `text` as the file `name`. On success the result's first template is the file's
/// own (named `name`), followed by every {{define}} and {{block}} body in source order; on
/// failure returns null and fills `why`.
std::unique_ptr<source_file> parse_file(std::string_view name, std::string_view text, failure& why);

}  // namespace tmpl::detail

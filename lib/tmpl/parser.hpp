// Parses one file of template source into its templates: the file's own and those it defines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tmpl/ast.hpp"
#include "tmpl/function.hpp"

namespace tmpl::detail {

/// The deepest nesting of if, with, block and define bodies a template may have.
inline constexpr int max_nesting = 200;

/// Parses `text` as the file `name`. On success the result's first template is the file's
/// own (named `name`), followed by every {{define}} and {{block}} body in source order; on
/// failure returns null and fills `why`. A call may name a function of `own`.
std::unique_ptr<source_file> parse_file(std::string_view name, std::string_view text, failure& why,
                                        const function_table* own = nullptr);

/// Parses the text `file` holds (its name and text set, nothing else): the templates' views
/// point into file.text, which stays where it is. On failure fills `why` and returns false.
bool parse_source(source_file& file, failure& why, const function_table* own = nullptr);

/// Whether `name` is one of the engine's own functions.
bool is_builtin_function(std::string_view name);

/// Whether `name` is a word of the language (if, range, true, ...), which no function may be.
bool is_reserved_word(std::string_view name);

}  // namespace tmpl::detail

// The HTML escaper alone, for the caller that writes HTML text into room of its own.
#pragma once

#include <string_view>

namespace tmpl::detail {

/// Writes `in` escaped as HTML text into `room` of most_output(in.size()) bytes; returns
/// where the writing stopped.
char* escape_html_into(std::string_view in, char* room);

}  // namespace tmpl::detail

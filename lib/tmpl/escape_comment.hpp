// The escaper for values inside HTML comments: HTML escaping plus "-", so that a value can
// neither end the comment ("-->", "--!>") nor open markup.
#pragma once

#include <string_view>

namespace tmpl::detail {

/// Writes `in` escaped for the inside of an HTML comment or bogus comment.
template <class W>
void escape_comment(std::string_view in, W& w);

}  // namespace tmpl::detail

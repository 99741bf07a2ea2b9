// The CSS scanner: strings, comments, url() and @import targets, and the words that lead to them.
#pragma once

#include "tmpl/browser/context_detail.hpp"

namespace tmpl::detail {

/// Feeds one decoded code point of CSS.
error_kind css_feed(context& c, char32_t cp);

/// At the end of a style element or attribute: nothing may be left open.
error_kind css_finish(const context& c);

}  // namespace tmpl::detail

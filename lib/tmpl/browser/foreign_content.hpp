// Tags inside svg and math: which start and end tags the model accepts there, nesting of the
// root element, and the HTML integration points, where HTML rules hold again.
#pragma once

#include <cstdint>
#include <string_view>

#include "tmpl/browser/context_detail.hpp"

namespace tmpl::detail {

/// Applies a start tag named `t` (lower case), whose attributes left `tag_info`, inside foreign
/// content; an error kind when the tag is refused there. Entering script or style content is
/// the caller's.
error_kind foreign_start_tag(context& c, std::string_view t, bool self_closing,
                             std::uint8_t tag_info);

/// Applies an end tag named `t` (lower case) inside foreign content, leaving it at the root's
/// own end tag; an error kind when the tag is refused there.
error_kind foreign_end_tag(context& c, std::string_view t);

/// Applies an HTML start tag named `t` (lower case) inside an HTML integration point; an
/// error kind when the tag is refused there. Entering raw text is the caller's.
error_kind island_start_tag(context& c, std::string_view t);

/// Applies an end tag named `t` (lower case) inside an HTML integration point, leaving it at
/// its own end tag; an error kind when the tag could close what the scanner does not follow.
error_kind island_end_tag(context& c, std::string_view t);

}  // namespace tmpl::detail

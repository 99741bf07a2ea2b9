// How many columns a character takes on a terminal, for lining text up under text.
#pragma once

#include <cstddef>

namespace text {

/// Returns the columns a terminal gives the code point `cp`: 2 for East_Asian_Width Wide and
/// Fullwidth (CJK, fullwidth forms, most emoji); 0 for what prints nothing of its own
/// (nonspacing and enclosing marks, format characters other than the soft hyphen and the
/// prepended concatenation marks, and controls, which a caller must show some other way);
/// 1 for everything else, unassigned code points included. One code point at a time: no
/// grapheme clusters or emoji sequences.
[[nodiscard]] std::size_t display_width(char32_t cp) noexcept;

}  // namespace text

// The URL schemes a page may use. Static template text and a value that starts a URL are held
// to this one list, so the two cannot disagree.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tmpl::detail {

/// The schemes, in lower case, a link or form may have: none of them can run script. The
/// first `image_url_schemes` are those an image candidate of a srcset may have.
inline constexpr std::array<std::string_view, 4> safe_url_schemes{"http", "https", "mailto", "tel"};
inline constexpr std::size_t image_url_schemes = 2;

/// The most letters of any scheme in the list.
inline constexpr std::size_t longest_safe_url_scheme = 6;

/// Whether `lowered` (a scheme in lower case) is one of the safe schemes; with `image`, one of
/// those an image may have.
constexpr bool is_safe_url_scheme(std::string_view lowered, bool image) {
  const std::size_t n = image ? image_url_schemes : safe_url_schemes.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (safe_url_schemes[i] == lowered) {
      return true;
    }
  }
  return false;
}

static_assert([] {
  for (const std::string_view s : safe_url_schemes) {
    if (s.size() > longest_safe_url_scheme) {
      return false;
    }
  }
  return true;
}());

}  // namespace tmpl::detail

// Escaping text for HTML: the five characters that can end text or a quoted attribute value
// written as character references.
#pragma once

#include <string>
#include <string_view>

namespace text {

/// The character reference that writes `c` in HTML text or in a quoted attribute value:
/// "&amp;", "&lt;", "&gt;", "&#34;", "&#39;"; empty for every other byte, which stays.
constexpr std::string_view html_reference(char c) noexcept {
  switch (c) {
  case '&': return "&amp;";
  case '<': return "&lt;";
  case '>': return "&gt;";
  case '"': return "&#34;";
  case '\'': return "&#39;";
  default: return {};
  }
}

/// Appends `in` to `out` with & < > " ' written as their html_reference; other bytes as
/// they are.
void append_html_escaped(std::string& out, std::string_view in);

}  // namespace text

// Content type of a body from its first bytes, by the WHATWG MIME Sniffing standard's rules
// for identifying a resource with an unknown MIME type (scriptable types allowed).
#pragma once

#include <cstddef>
#include <string_view>

namespace sniff {

/// The number of leading bytes that content_type() looks at; later bytes never change it.
inline constexpr std::size_t header_size = 512;

/// Returns the content type of a body that starts with `bytes`, e.g. "text/html;
/// charset=utf-8", "image/png" or "application/octet-stream". Text types carry
/// "; charset=utf-8". Only the first header_size bytes are read. The result refers to a static
/// string. Never fails: every input has an answer.
[[nodiscard]] std::string_view content_type(std::string_view bytes) noexcept;

}  // namespace sniff

// The request target as plain functions over bytes: splitting it into path and query, percent
// decoding and encoding, and the canonical form of a path.
#pragma once

#include <string>
#include <string_view>

namespace httpd {

/// Returns the canonical form of `path`: rooted, without empty, "." or ".." segments (".."
/// removes the segment before it and stops at the root), and ending in '/' when `path` does
/// and the result is not "/" itself. An empty path gives "/".
[[nodiscard]] std::string clean_path(std::string_view path);

/// Tells whether clean_path(path) == path, without building anything.
[[nodiscard]] bool is_clean_path(std::string_view path) noexcept;

/// The path and query of a request target.
struct target_parts {
  std::string_view path;   ///< still percent-encoded; "/" for an absolute form without path
  std::string_view query;  ///< without the '?'; empty when none
};

/// Splits an origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q") target, or the
/// asterisk form "*" (whose path is "*"). Returns false for anything else, the authority form
/// included.
[[nodiscard]] bool split_target(std::string_view target, target_parts& out) noexcept;

/// Appends the percent-decoded `in` to `out`. Returns false, leaving `out` partly written,
/// when a '%' is not followed by two hexadecimal digits.
[[nodiscard]] bool percent_decode(std::string_view in, std::string& out);

/// Appends `path` to `out` with every byte percent-encoded that may not stand as it is in the
/// path of a URL ('%', '?', '#', controls, space, non-ASCII and the like).
void percent_encode_path(std::string_view path, std::string& out);

/// Appends the raw query `query` to `out` with every byte percent-encoded that may not stand
/// in the query of a URI (RFC 3986: pchar, '/' and '?'); a '%' that starts an escape of two
/// hexadecimal digits stays, so a query that is already valid comes out unchanged.
void percent_encode_query(std::string_view query, std::string& out);

/// Tells whether `value` is a valid Host field value: uri-host [ ":" port ] (RFC 9110 section
/// 7.2, RFC 3986 section 3.2.2). An empty value is valid: the authority may be empty.
[[nodiscard]] bool is_valid_host(std::string_view value) noexcept;

}  // namespace httpd

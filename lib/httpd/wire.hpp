// The bytes of a response head: status line, Date, framing and the handler's fields. Plain
// functions without Asio or Beast, shared by the session and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpd/httpd.hpp"

namespace httpd::detail {

/// Length of an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t http_date_size = 29;

/// Writes the IMF-fixdate (RFC 9110 section 5.6.7) of `unix_seconds` to `out`.
void format_http_date(std::int64_t unix_seconds, char (&out)[http_date_size]);

/// Returns the current time as an IMF-fixdate, formatted at most once per second per thread.
[[nodiscard]] std::string_view http_date_now();

/// Returns the reason phrase of `status`, or "" for a code without one here.
[[nodiscard]] std::string_view reason_phrase(unsigned status) noexcept;

/// Tells whether a response with `status` carries content (not 1xx, 204 or 304).
[[nodiscard]] constexpr bool status_has_body(unsigned status) noexcept {
  return status >= 200 && status != 204 && status != 304;
}

/// What the head says about the connection after this response.
enum class connection_field {
  none,        ///< HTTP/1.1 default: the connection stays open
  keep_alive,  ///< "Connection: keep-alive", for HTTP/1.0 clients that asked for it
  close,       ///< "Connection: close": the server closes after this response
};

/// Appends the head of `r` to `out`: status line, Date, Content-Type (the response's own, a
/// Content-Type field of the handler's, or else sniffed from the body), Content-Length, the
/// handler's fields and the Connection field, then the empty line.
void append_response_head(std::string& out, const response& r, std::string_view date,
                          connection_field connection);

/// Appends the content type of a body that starts with `first_bytes`.
void append_sniffed_type(std::string& out, std::string_view first_bytes);

}  // namespace httpd::detail

// The request parser: Beast's HTTP/1.1 parser, keeping only what routing needs and dropping
// bodies as they come, with the checks Beast leaves to the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "httpd/request_target.hpp"
#include "text/ascii.hpp"

namespace httpd::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

/// The largest request head (request line and fields) the server reads; beyond it, 431. Real
/// clients stay far below it.
inline constexpr std::uint32_t max_head_size = 64u << 10;

/// A request parser that keeps only what routing needs and throws bodies away as they come.
/// It adds the checks that Beast leaves to the application: exactly one valid Host in
/// HTTP/1.1, and a Transfer-Encoding that frames the body (chunked last, once, and not in
/// HTTP/1.0).
class request_parser final : public http::basic_parser<true> {
 public:
  request_parser() {
    // The session counts the head itself, from the request's first byte; Beast counts from
    // wherever a call starts, so its own limit only has to stay out of the way.
    header_limit(max_head_size + 4);
    body_limit(boost::none);
  }

  std::string_view method_text;
  std::string_view target;
  http::verb method = http::verb::unknown;
  int version = 11;
  bool expect_continue = false;

  /// Forgets the views, once the head has been answered and the buffer may change.
  void drop_views() noexcept {
    method_text = {};
    target = {};
  }

  /// Moves the views to a copy of the input at `to`, made from the bytes at `from`.
  void rebase(const char* from, const char* to) noexcept {
    method_text = moved(method_text, from, to);
    target = moved(target, from, to);
  }

 private:
  int hosts_ = 0;

  static std::string_view moved(std::string_view v, const char* from, const char* to) noexcept {
    return v.empty() ? v : std::string_view(to + (v.data() - from), v.size());
  }

  static std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
      s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
      s.remove_suffix(1);
    }
    return s;
  }

  // RFC 9112 section 6.1: chunked must be the final coding, applied once; a request whose
  // body cannot be framed is rejected, or a second request could hide inside it.
  bool frames_body(std::string_view value) const noexcept {
    if (version < 11) {
      return false;
    }
    int chunked = 0;
    bool last_is_chunked = false;
    while (true) {
      const std::size_t comma = value.find(',');
      const std::string_view coding = trim(value.substr(0, comma));
      last_is_chunked = text::ascii::iequals(coding, "chunked");
      chunked += last_is_chunked ? 1 : 0;
      if (comma == std::string_view::npos) {
        break;
      }
      value.remove_prefix(comma + 1);
    }
    return last_is_chunked && chunked == 1;
  }

  using beast_view = boost::beast::string_view;

  void on_request_impl(http::verb m, beast_view m_text, beast_view t, int v, error_code&) override {
    method = m;
    method_text = m_text;
    target = t;
    version = v;
  }
  void on_response_impl(int, beast_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field f, beast_view, beast_view value, error_code& ec) override {
    if (is_header_done()) {
      return;  // trailer fields frame nothing
    }
    switch (f) {
    case http::field::host:
      // RFC 9112 section 3.2: more than one Host, or an invalid value, gets 400.
      if (++hosts_ > 1 || !is_valid_host(trim(value))) {
        ec = http::error::bad_field;
      }
      break;
    case http::field::expect:
      expect_continue = text::ascii::iequals(trim(value), "100-continue");
      break;
    case http::field::transfer_encoding:
      if (!frames_body(value)) {
        ec = http::error::bad_transfer_encoding;
      }
      break;
    default: break;
    }
  }
  void on_header_impl(error_code& ec) override {
    // RFC 9112 section 3.2: an HTTP/1.1 request without Host gets 400.
    if (version >= 11 && hosts_ == 0) {
      ec = http::error::bad_field;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

/// What the request line says about the version, before the parser reads it.
enum class line_version {
  incomplete,   ///< no end of line yet
  supported,    ///< HTTP/1.0 or 1.1, or not a version at all (the parser words that)
  unsupported,  ///< another major version: 505
};

/// Looks at the request line that starts `bytes` and, for HTTP/1 with a minor version above 1,
/// rewrites the minor digit in place to 1: RFC 9110 section 2.5 has a recipient treat a higher
/// minor version as the highest it supports.
inline line_version check_request_line(char* bytes, std::size_t size) noexcept {
  const std::string_view all(bytes, size);
  const std::size_t end = all.find('\n');
  if (end == std::string_view::npos) {
    return line_version::incomplete;
  }
  std::string_view line = all.substr(0, end);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  constexpr std::size_t version_size = 9;  // " HTTP/d.d"
  if (line.size() < version_size) {
    return line_version::supported;
  }
  const std::size_t at = line.size() - version_size;
  const std::string_view v = line.substr(at);
  if (v.substr(0, 6) != " HTTP/" || !text::ascii::is_digit(v[6]) || v[7] != '.' ||
      !text::ascii::is_digit(v[8])) {
    return line_version::supported;
  }
  if (v[6] != '1') {
    return line_version::unsupported;
  }
  if (v[8] > '1') {
    bytes[at + 8] = '1';
  }
  return line_version::supported;
}

}  // namespace httpd::detail

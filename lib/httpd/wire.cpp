#include "httpd/wire.hpp"

#include <charconv>
#include <chrono>

#include "sniff/sniff.hpp"
#include "text/ascii.hpp"

namespace httpd::detail {
namespace {

using text::ascii::iequals;

// A field that would break the head (a line break inside it) or the framing is dropped.
bool safe_field_text(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool framing_field(std::string_view name) noexcept {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection");
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void put2(char* p, unsigned v) noexcept {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void format_http_date(std::int64_t unix_seconds, char (&out)[http_date_size]) {
  static constexpr char weekdays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const auto weekday = static_cast<unsigned>(((days % 7) + 7) % 7);
  // Civil date from a day count (proleptic Gregorian), by 400-year eras starting on March 1.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year =
      static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0)) %
      10000;
  const auto secs = static_cast<unsigned>(rest);

  char* p = out;
  p[0] = weekdays[weekday * 3];
  p[1] = weekdays[weekday * 3 + 1];
  p[2] = weekdays[weekday * 3 + 2];
  p[3] = ',';
  p[4] = ' ';
  put2(p + 5, day);
  p[7] = ' ';
  p[8] = months[(month - 1) * 3];
  p[9] = months[(month - 1) * 3 + 1];
  p[10] = months[(month - 1) * 3 + 2];
  p[11] = ' ';
  put2(p + 12, year / 100);
  put2(p + 14, year % 100);
  p[16] = ' ';
  put2(p + 17, secs / 3600);
  p[19] = ':';
  put2(p + 20, secs / 60 % 60);
  p[22] = ':';
  put2(p + 23, secs % 60);
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
}

std::string_view http_date_now() {
  struct cache {
    std::int64_t second = -1;
    char text[http_date_size];
  };
  thread_local cache c;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != c.second) {
    format_http_date(now, c.text);
    c.second = now;
  }
  return {c.text, http_date_size};
}

std::string_view reason_phrase(unsigned status) noexcept {
  switch (status) {
  case 100: return "Continue";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 204: return "No Content";
  case 206: return "Partial Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 413: return "Content Too Large";
  case 414: return "URI Too Long";
  case 415: return "Unsupported Media Type";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  default: return "";
  }
}

void append_sniffed_type(std::string& out, std::string_view first_bytes) {
  out.append(sniff::content_type(first_bytes.substr(0, sniff::header_size)));
}

void append_response_head(std::string& out, const response& r, std::string_view date,
                          connection_field connection) {
  // A status outside 100..999 cannot be written as three digits; it is a handler's fault.
  const unsigned status = r.status >= 100 && r.status <= 999 ? r.status : 500;
  const bool has_body = status_has_body(status);
  out.append("HTTP/1.1 ");
  append_number(out, status);
  out.push_back(' ');
  out.append(reason_phrase(status));
  out.append("\r\n");

  bool own_date = false;
  bool own_type = false;
  for (const auto& [name, value] : r.headers) {
    own_date = own_date || iequals(name, "date");
    own_type = own_type || iequals(name, "content-type");
  }
  if (!own_date) {
    out.append("Date: ");
    out.append(date);
    out.append("\r\n");
  }
  if (has_body) {
    if (!r.content_type.empty() && safe_field_text(r.content_type)) {
      out.append("Content-Type: ");
      out.append(r.content_type);
      out.append("\r\n");
    } else if (!own_type) {
      out.append("Content-Type: ");
      append_sniffed_type(out, r.body);
      out.append("\r\n");
    }
    out.append("Content-Length: ");
    append_number(out, r.body.size());
    out.append("\r\n");
  }
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || !safe_field_text(name) || name.find(':') != std::string::npos ||
        !safe_field_text(value) || framing_field(name) ||
        (!has_body && iequals(name, "content-type"))) {
      continue;
    }
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  switch (connection) {
  case connection_field::none: break;
  case connection_field::keep_alive: out.append("Connection: keep-alive\r\n"); break;
  case connection_field::close: out.append("Connection: close\r\n"); break;
  }
  out.append("\r\n");
}

}  // namespace httpd::detail

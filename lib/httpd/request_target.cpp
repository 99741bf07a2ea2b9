#include "httpd/request_target.hpp"

#include <cstddef>

#include "text/ascii.hpp"
#include "text/percent.hpp"

namespace httpd {
namespace {

using text::ascii::is_alpha;
using text::ascii::is_digit;

using text::is_url_sub_delim;
using text::is_url_unreserved;

// RFC 3986: pchar = unreserved / pct-encoded / sub-delims / ":" / "@", and '/' between them.
bool stays_in_path(char c) noexcept {
  return is_url_unreserved(c) || is_url_sub_delim(c) || c == ':' || c == '@' || c == '/';
}

}  // namespace

std::string clean_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      out.resize(out.size() == 1 ? 1 : std::max<std::size_t>(out.rfind('/'), 1));
    } else if (segment != ".") {
      if (out.size() > 1) {
        out.push_back('/');
      }
      out.append(segment);
    }
    i = end;
  }
  if (out.size() > 1 && !path.empty() && path.back() == '/') {
    out.push_back('/');
  }
  return out;
}

bool is_clean_path(std::string_view path) noexcept {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  std::size_t start = 1;
  for (std::size_t k = 1; k <= path.size(); ++k) {
    if (k < path.size() && path[k] != '/') {
      continue;
    }
    const std::string_view segment = path.substr(start, k - start);
    if ((segment.empty() && k < path.size()) || segment == "." || segment == "..") {
      return false;
    }
    start = k + 1;
  }
  return true;
}

bool split_target(std::string_view target, target_parts& out) noexcept {
  std::string_view rest;
  if (target == "*") {
    out = {target, {}};
    return true;
  }
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else {
    // absolute-form: scheme "://" authority path-abempty [ "?" query ]
    std::size_t i = 0;
    if (target.empty() || !is_alpha(target[0])) {
      return false;
    }
    while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.')) {
      ++i;
    }
    if (target.substr(i, 3) != "://") {
      return false;
    }
    const std::size_t authority_end = target.find_first_of("/?", i + 3);
    if (authority_end == std::string_view::npos) {
      out = {"/", {}};
      return true;
    }
    rest = target.substr(authority_end);
  }
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) {
    out = {rest, {}};
  } else {
    out = {rest.substr(0, question), rest.substr(question + 1)};
  }
  if (out.path.empty()) {
    out.path = "/";
  }
  return true;
}

bool percent_decode(std::string_view in, std::string& out) {
  return text::append_percent_decoded(out, in);
}

void percent_encode_path(std::string_view path, std::string& out) {
  text::append_percent_encoded(out, path, stays_in_path);
}

void percent_encode_query(std::string_view query, std::string& out) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (stays_in_path(c) || c == '?' || text::starts_with_percent_escape(query.substr(i))) {
      out.push_back(c);
    } else {
      text::append_percent_encoded(out, query.substr(i, 1), stays_in_path);
    }
  }
}

bool is_valid_host(std::string_view value) noexcept {
  std::size_t i = 0;
  if (!value.empty() && value[0] == '[') {
    // IP-literal: an IPv6 address or a future form; both use only these characters.
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) {
      return false;
    }
    for (const char c : value.substr(1, close - 1)) {
      if (!(is_url_unreserved(c) || is_url_sub_delim(c) || c == ':')) {
        return false;
      }
    }
    i = close + 1;
  } else {
    // reg-name (an IPv4 address is one too): unreserved / pct-encoded / sub-delims.
    while (i < value.size() && value[i] != ':') {
      if (is_url_unreserved(value[i]) || is_url_sub_delim(value[i])) {
        ++i;
      } else if (text::starts_with_percent_escape(value.substr(i))) {
        i += 3;
      } else {
        return false;
      }
    }
  }
  if (i == value.size()) {
    return true;
  }
  if (value[i] != ':') {
    return false;
  }
  for (const char c : value.substr(i + 1)) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace httpd

#include "httpd/request_target.hpp"

#include <cstddef>

#include "text/ascii.hpp"

namespace httpd {
namespace {

using text::ascii::hex_value;
using text::ascii::is_alpha;
using text::ascii::is_digit;

// RFC 3986: pchar = unreserved / pct-encoded / sub-delims / ":" / "@", and '/' between them.
bool stays_in_path(char c) noexcept {
  if (is_alpha(c) || is_digit(c)) {
    return true;
  }
  switch (c) {
  case '-':
  case '.':
  case '_':
  case '~':
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
  case ':':
  case '@':
  case '/': return true;
  default: return false;
  }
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
  std::size_t done = 0;
  for (std::size_t i = in.find('%'); i != std::string_view::npos; i = in.find('%', done)) {
    out.append(in.substr(done, i - done));
    if (i + 2 >= in.size()) {
      return false;
    }
    const int high = hex_value(in[i + 1]);
    const int low = hex_value(in[i + 2]);
    if (high < 0 || low < 0) {
      return false;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    done = i + 3;
  }
  out.append(in.substr(done));
  return true;
}

void percent_encode_path(std::string_view path, std::string& out) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char c : path) {
    if (stays_in_path(c)) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 15]);
    }
  }
}

}  // namespace httpd

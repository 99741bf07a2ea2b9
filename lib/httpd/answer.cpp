#include "httpd/answer.hpp"

#include <utility>

#include "httpd/request_target.hpp"
#include "httpd/wire.hpp"
#include "text/html.hpp"

namespace httpd::detail {
namespace {

// The canonical path, encoded, with the query as sent but for bytes a URI cannot hold.
void append_location(std::string_view decoded_path, std::string_view query, std::string& location) {
  percent_encode_path(clean_path(decoded_path), location);
  if (!query.empty()) {
    location.push_back('?');
    percent_encode_query(query, location);
  }
}

void moved_permanently(std::string location, response& r) {
  r.status = 301;
  r.content_type = "text/html; charset=utf-8";
  r.body.append("<a href=\"");
  text::append_html_escaped(r.body, location);
  r.body.append("\">Moved Permanently</a>.\n");
  r.headers.emplace_back("Location", std::move(location));
}

}  // namespace

bool answer(std::string_view method, std::string_view target, const router& routes, response& r,
            std::string& path) {
  target_parts parts;
  path.clear();
  if (!split_target(target, parts) || !percent_decode(parts.path, path)) {
    path.clear();
    return false;
  }
  if (parts.path != "*" && !is_clean_path(path)) {
    std::string location;
    append_location(path, parts.query, location);
    moved_permanently(std::move(location), r);
    return true;
  }
  if (const handler h = routes.find(path)) {
    const request req{method, target, path, parts.query};
    h(req, r);
    return true;
  }
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body.append("404 page not found\n");
  return true;
}

void error_answer(unsigned status, response& r) {
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body.append(std::to_string(status));
  r.body.push_back(' ');
  r.body.append(reason_phrase(status));
  r.body.push_back('\n');
}

}  // namespace httpd::detail

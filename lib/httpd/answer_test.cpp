#include "httpd/answer.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

void echo(const httpd::request& req, httpd::response& r) {
  r.body.append(req.method);
  r.body.push_back(' ');
  r.body.append(req.target);
  r.body.push_back(' ');
  r.body.append(req.path);
  r.body.push_back(' ');
  r.body.append(req.query);
}

const httpd::router& routes() {
  static const httpd::router table = [] {
    httpd::router r;
    r.handle("/home", echo);
    r.handle("/a b", echo);
    return r;
  }();
  return table;
}

std::string_view field(const httpd::response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) {
      return v;
    }
  }
  return {};
}

TEST(answer, routes_redirects_and_not_found) {
  struct row {
    const char* name;
    std::string_view method;
    std::string_view target;
    unsigned status;
    std::string_view location;  // empty: no Location field
    std::string_view body;
  };
  const row rows[] = {
      {"handler", "GET", "/home", 200, "", "GET /home /home "},
      {"handler with query", "POST", "/home?x=%41", 200, "", "POST /home?x=%41 /home x=%41"},
      {"absolute form", "GET", "http://h/home?q", 200, "", "GET http://h/home?q /home q"},
      {"decoded path", "GET", "/a%20b", 200, "", "GET /a%20b /a b "},
      {"not found", "GET", "/home/", 404, "", "404 page not found\n"},
      {"asterisk", "OPTIONS", "*", 404, "", "404 page not found\n"},
      {"empty path of an absolute form", "GET", "http://h", 404, "", "404 page not found\n"},
      {"301 to the clean path", "GET", "//home", 301, "/home",
       "<a href=\"/home\">Moved Permanently</a>.\n"},
      {"301 keeps the query, escaped in the body", "GET", "/x/../home?a=1&b=%41'", 301,
       "/home?a=1&b=%41'", "<a href=\"/home?a=1&amp;b=%41&#39;\">Moved Permanently</a>.\n"},
      {"301 encodes what a URI cannot hold in the query", "GET", "//home?b=<x>\xC3\xA9 %", 301,
       "/home?b=%3Cx%3E%C3%A9%20%25",
       "<a href=\"/home?b=%3Cx%3E%C3%A9%20%25\">Moved Permanently</a>.\n"},
      {"301 encodes the decoded path again", "GET", "/x/%2E%2e/a%20b/./", 301, "/a%20b/",
       "<a href=\"/a%20b/\">Moved Permanently</a>.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    httpd::response resp;
    std::string path;
    ASSERT_TRUE(httpd::detail::answer(r.method, r.target, routes(), resp, path));
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(field(resp, "Location"), r.location);
    EXPECT_EQ(resp.body, r.body);
    if (r.status != 200) {
      EXPECT_FALSE(resp.content_type.empty());
    }
  }
}

TEST(answer, unusable_targets) {
  for (const std::string_view target :
       {"home", "", "example.com:443", "/h%zzome", "/home%2", "http:/x", "1http://h/"}) {
    SCOPED_TRACE(target);
    httpd::response resp;
    std::string path;
    EXPECT_FALSE(httpd::detail::answer("GET", target, routes(), resp, path));
    EXPECT_EQ(resp.status, 200u);
    EXPECT_TRUE(resp.body.empty());
  }
}

TEST(error_answer, plain_text_with_the_phrase) {
  httpd::response r;
  httpd::detail::error_answer(431, r);
  EXPECT_EQ(r.status, 431u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large\n");
}

}  // namespace

#include "httpd/request_target.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(clean_path, canonical_forms) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  const row rows[] = {
      {"", "/"},
      {"/", "/"},
      {"/home", "/home"},
      {"/home/", "/home/"},
      {"//home", "/home"},
      {"///home//x", "/home/x"},
      {"/home//", "/home/"},
      {"/./home", "/home"},
      {"/home/.", "/home"},
      {"/home/./", "/home/"},
      {"/x/../home", "/home"},
      {"/x/y/../../home", "/home"},
      {"/..", "/"},
      {"/../home", "/home"},
      {"/../../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/...", "/a/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"home", "/home"},
      {"a/../..", "/"},
      {"/a b/%zz", "/a b/%zz"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    EXPECT_EQ(httpd::clean_path(r.in), r.out);
    EXPECT_EQ(httpd::is_clean_path(r.in), r.in == r.out);
  }
}

// Every path of up to eight bytes from '/', '.' and 'a': the result is canonical, cleaning it
// again changes nothing, and is_clean_path agrees with clean_path.
TEST(clean_path, laws_over_every_short_path) {
  constexpr char alphabet[] = {'/', '.', 'a'};
  std::string path;
  auto check = [](const std::string& p) {
    const std::string cleaned = httpd::clean_path(p);
    ASSERT_TRUE(httpd::is_clean_path(cleaned)) << p << " -> " << cleaned;
    ASSERT_EQ(httpd::clean_path(cleaned), cleaned) << p;
    ASSERT_EQ(httpd::is_clean_path(p), cleaned == p) << p;
  };
  for (std::size_t length = 0; length <= 8; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) {
      combinations *= 3;
    }
    for (std::size_t n = 0; n < combinations; ++n) {
      path.clear();
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= 3) {
        path.push_back(alphabet[rest % 3]);
      }
      check(path);
    }
  }
}

TEST(split_target, forms) {
  struct row {
    std::string_view target;
    bool ok;
    std::string_view path;
    std::string_view query;
  };
  const row rows[] = {
      {"/home", true, "/home", ""},
      {"/home?", true, "/home", ""},
      {"/home?a=1&b", true, "/home", "a=1&b"},
      {"/home?a?b", true, "/home", "a?b"},
      {"http://example.com/home?q", true, "/home", "q"},
      {"http://example.com:5000/a/b", true, "/a/b", ""},
      {"HTTP://example.com", true, "/", ""},
      {"http://example.com?x=1", true, "/", "x=1"},
      {"svn+ssh://h/p", true, "/p", ""},
      {"*", true, "*", ""},
      {"", false, "", ""},
      {"home", false, "", ""},
      {"example.com:443", false, "", ""},
      {"1http://h/p", false, "", ""},
      {"http:/h/p", false, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.target));
    httpd::target_parts parts;
    ASSERT_EQ(httpd::split_target(r.target, parts), r.ok);
    if (r.ok) {
      EXPECT_EQ(parts.path, r.path);
      EXPECT_EQ(parts.query, r.query);
    }
  }
}

TEST(percent_decode, escapes) {
  struct row {
    std::string_view in;
    bool ok;
    std::string_view out;
  };
  const row rows[] = {
      {"/home", true, "/home"},
      {"/h%6Fme", true, "/home"},
      {"/h%6fme", true, "/home"},
      {"/%2F%2e%2E", true, "//.."},
      {"/a%20b", true, "/a b"},
      {"/%00", true, std::string_view("/\0", 2)},
      {"/%C3%A9", true, "/\xC3\xA9"},
      {"%", false, ""},
      {"/%4", false, ""},
      {"/%zz", false, ""},
      {"/%4g", false, ""},
      {"/%%41", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    std::string out;
    ASSERT_EQ(httpd::percent_decode(r.in, out), r.ok);
    if (r.ok) {
      EXPECT_EQ(out, r.out);
    }
  }
}

TEST(percent_encode_path, round_trips_through_decode) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  const row rows[] = {
      {"/home", "/home"},
      {"/a b", "/a%20b"},
      {"/100%", "/100%25"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/~user/x-y_z.html;p=1,2:@!$&'()*+=", "/~user/x-y_z.html;p=1,2:@!$&'()*+="},
      {"/<\">\\\x7f", "/%3C%22%3E%5C%7F"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    std::string encoded;
    httpd::percent_encode_path(r.in, encoded);
    EXPECT_EQ(encoded, r.out);
    std::string decoded;
    ASSERT_TRUE(httpd::percent_decode(encoded, decoded));
    EXPECT_EQ(decoded, r.in);
  }
}

TEST(percent_encode_query, keeps_valid_queries_and_escapes_the_rest) {
  struct row {
    std::string_view in;
    std::string_view out;
  };
  const row rows[] = {
      {"", ""},
      {"a=1&b=2", "a=1&b=2"},
      {"x=%41%c3%a9/?:@!$'()*+,;", "x=%41%c3%a9/?:@!$'()*+,;"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"%4", "%254"},
      {"%zz", "%25zz"},
      {"b=<x>\"#", "b=%3Cx%3E%22%23"},
      {"q=\xC3\xA9\x80\xff", "q=%C3%A9%80%FF"},
      {"\x01\x7f{|}^`", "%01%7F%7B%7C%7D%5E%60"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.in));
    std::string encoded;
    httpd::percent_encode_query(r.in, encoded);
    EXPECT_EQ(encoded, r.out);
    std::string again;
    httpd::percent_encode_query(encoded, again);
    EXPECT_EQ(again, encoded);
  }
}

TEST(is_valid_host, uri_host_and_port) {
  struct row {
    std::string_view value;
    bool valid;
  };
  const row rows[] = {
      {"", true},
      {"a", true},
      {"example.com", true},
      {"example.com:5000", true},
      {"example.com:", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[v1.x]", true},
      {"ex%41mple", true},
      {"a_b-c~d!$&'()*+,;=", true},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a@b", false},
      {"a:b", false},
      {"a:80:80", false},
      {"a:-1", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[a b]", false},
      {"a%4", false},
      {"a%zz", false},
      {"\xC3\xA9", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.value));
    EXPECT_EQ(httpd::is_valid_host(r.value), r.valid);
  }
}

}  // namespace

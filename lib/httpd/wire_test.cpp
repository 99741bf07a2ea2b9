#include "httpd/wire.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using httpd::detail::connection_field;

TEST(http_date, imf_fixdate) {
  struct row {
    std::int64_t seconds;
    std::string_view text;
  };
  const row rows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.seconds);
    char text[httpd::detail::http_date_size];
    httpd::detail::format_http_date(r.seconds, text);
    EXPECT_EQ(std::string_view(text, sizeof text), r.text);
  }
  EXPECT_EQ(httpd::detail::http_date_now().size(), httpd::detail::http_date_size);
}

TEST(response_head, fields_and_framing) {
  const std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct row {
    const char* name;
    httpd::response r;
    connection_field connection;
    std::string_view head;
  };
  const row rows[] = {
      {"sniffed html",
       {200, "", {}, "<!DOCTYPE html><p>x</p>"},
       connection_field::none,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 23\r\n\r\n"},
      {"own type, extra field, close",
       {500, "text/plain; charset=utf-8", {{"X-A", "1"}}, "oops\n"},
       connection_field::close,
       "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nX-A: 1\r\n"
       "Connection: close\r\n\r\n"},
      {"framing fields and broken fields dropped",
       {200,
        "text/plain",
        {{"Content-Length", "1"},
         {"transfer-encoding", "chunked"},
         {"Connection", "x"},
         {"X-Bad", "a\r\nInjected: 1"},
         {"X\nBad", "b"},
         {"X:Bad", "b"},
         {"", "c"},
         {"X-Good", "ok"}},
        "ab"},
       connection_field::keep_alive,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain\r\nContent-Length: 2\r\nX-Good: ok\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"handler's own Date and Content-Type fields",
       {200, "", {{"date", "x"}, {"content-type", "a/b"}}, ""},
       connection_field::none,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\ndate: x\r\ncontent-type: a/b\r\n\r\n"},
      {"no content for 204 and 304",
       {304, "text/html", {{"Content-Type", "a/b"}, {"ETag", "\"1\""}}, "ignored"},
       connection_field::none,
       "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "ETag: \"1\"\r\n\r\n"},
      {"a status without a phrase, and one out of range",
       {299, "a/b", {}, ""},
       connection_field::none,
       "HTTP/1.1 299 \r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: a/b\r\nContent-Length: 0\r\n\r\n"},
      {"status 42 becomes 500",
       {42, "a/b", {}, ""},
       connection_field::none,
       "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: a/b\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string head;
    httpd::detail::append_response_head(head, r.r, date, r.connection);
    EXPECT_EQ(head, r.head);
  }
}

TEST(sniffed_type, html_text_and_binary) {
  struct row {
    std::string_view body;
    std::string_view type;
  };
  const row rows[] = {
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"  \n<HTML><body>", "text/html; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string_view("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.body));
    std::string type;
    httpd::detail::append_sniffed_type(type, r.body);
    EXPECT_EQ(type, r.type);
  }
}

}  // namespace

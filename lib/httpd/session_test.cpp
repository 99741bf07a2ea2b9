#include "httpd/session.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "httpd/idle_list.hpp"
#include "httpd/memory_socket.hpp"

namespace {

namespace net = boost::asio;
using httpd::testing::memory_pipe;
using httpd::testing::memory_socket;

void home(const httpd::request& req, httpd::response& r) {
  r.body.append("<!DOCTYPE html><p>");
  r.body.append(req.method);
  r.body.push_back(' ');
  r.body.append(req.path);
  r.body.push_back(' ');
  r.body.append(req.query);
  r.body.append("</p>\n");
}

void large(const httpd::request&, httpd::response& r) {
  r.content_type = "application/octet-stream";
  r.body.assign(std::size_t{1} << 20, 'z');
  r.headers.emplace_back("X-Large", std::string(8192, 'h'));
}

void failing(const httpd::request&, httpd::response& r) {
  r.status = 500;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Reason", "test");
  r.body.append("500 internal server error\n");
}

const httpd::router& routes() {
  static const httpd::router table = [] {
    httpd::router r;
    r.handle("/home", home);
    r.handle("/a b", home);
    r.handle("/fail", failing);
    r.handle("/large", large);
    return r;
  }();
  return table;
}

// The Date field is the only part of a response that depends on the clock.
std::string without_date(const std::string& s) {
  static const std::regex date(
      "Date: [A-Za-z]{3}, \\d\\d [A-Za-z]{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
  return std::regex_replace(s, date, "Date: -");
}

// Runs a session over an in-memory connection: the client writes each piece in turn (the
// session runs until it waits between pieces) and then closes its side. Returns everything
// the server wrote, whether the server ended its side before the client did, and how many of
// its reads found nothing.
struct outcome {
  std::string bytes;
  bool server_closed = false;
  std::size_t empty_reads = 0;
};

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

outcome serve(const std::vector<std::string_view>& pieces, std::size_t read_size = unlimited,
              std::size_t write_size = unlimited) {
  net::io_context ioc;
  auto pipe = std::make_shared<memory_pipe>(ioc.get_executor());
  pipe->read_size = read_size;
  pipe->write_size = write_size;
  net::co_spawn(ioc, httpd::detail::session(memory_socket(pipe), routes()), net::detached);
  for (const std::string_view piece : pieces) {
    ioc.restart();
    ioc.poll();
    pipe->send(piece);
    ioc.restart();
    ioc.poll();
  }
  const bool closed_before_eof = pipe->server_done_sending();
  pipe->close_client();
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(pipe->server_closed());
  return {without_date(pipe->received()), closed_before_eof, pipe->empty_reads()};
}

std::string response(std::string_view status_line, std::string_view type, std::string_view body,
                     std::string_view extra = "") {
  std::string r(status_line);
  r.append("\r\nDate: -\r\nContent-Type: ");
  r.append(type);
  r.append("\r\nContent-Length: ");
  r.append(std::to_string(body.size()));
  r.append("\r\n");
  r.append(extra);
  r.append("\r\n");
  r.append(body);
  return r;
}

std::string head_only(const std::string& r) {
  return r.substr(0, r.find("\r\n\r\n") + 4);
}

const std::string home_get =
    response("HTTP/1.1 200 OK", "text/html; charset=utf-8", "<!DOCTYPE html><p>GET /home </p>\n");

TEST(session, answers_the_routes_and_its_own_statuses) {
  struct row {
    const char* name;
    std::string_view request;
    std::string expected;
  };
  const row rows[] = {
      {"home", "GET /home HTTP/1.1\r\nHost: a\r\n\r\n", home_get},
      {"query and absolute form",
       "POST http://example.com/home?x=%41 HTTP/1.1\r\nHost: example.com\r\n"
       "Content-Length: 0\r\n\r\n",
       response("HTTP/1.1 200 OK", "text/html; charset=utf-8",
                "<!DOCTYPE html><p>POST /home x=%41</p>\n")},
      {"decoded path", "GET /a%20b HTTP/1.1\r\nHost: a\r\n\r\n",
       response("HTTP/1.1 200 OK", "text/html; charset=utf-8",
                "<!DOCTYPE html><p>GET /a b </p>\n")},
      {"handler status and fields", "GET /fail HTTP/1.1\r\nHost: a\r\n\r\n",
       response("HTTP/1.1 500 Internal Server Error", "text/plain; charset=utf-8",
                "500 internal server error\n", "X-Reason: test\r\n")},
      {"404", "GET /home/ HTTP/1.1\r\nHost: a\r\n\r\n",
       response("HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", "404 page not found\n",
                "X-Content-Type-Options: nosniff\r\n")},
      {"404 for the asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       response("HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", "404 page not found\n",
                "X-Content-Type-Options: nosniff\r\n")},
      {"301 keeps the query", "GET //home?a=1&b=<x> HTTP/1.1\r\nHost: a\r\n\r\n",
       response("HTTP/1.1 301 Moved Permanently", "text/html; charset=utf-8",
                "<a href=\"/home?a=1&amp;b=%3Cx%3E\">Moved Permanently</a>.\n",
                "Location: /home?a=1&b=%3Cx%3E\r\n")},
      {"301 for dot segments, encoded", "GET /x/%2E%2e/a%20b/./ HTTP/1.1\r\nHost: a\r\n\r\n",
       response("HTTP/1.1 301 Moved Permanently", "text/html; charset=utf-8",
                "<a href=\"/a%20b/\">Moved Permanently</a>.\n", "Location: /a%20b/\r\n")},
      {"a higher minor version is 1.1", "GET /home HTTP/1.2\r\nHost: a\r\n\r\n", home_get},
      {"empty lines before the request line",
       "\r\n\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n",
       home_get + home_get},
      {"an empty Host", "GET /home HTTP/1.1\r\nHost:\r\n\r\n", home_get},
      {"Host with port and IPv6", "GET /home HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", home_get},
      {"HEAD has no body", "HEAD /home HTTP/1.1\r\nHost: a\r\n\r\n",
       head_only(response("HTTP/1.1 200 OK", "text/html; charset=utf-8",
                          "<!DOCTYPE html><p>HEAD /home </p>\n"))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const outcome o = serve({r.request});
    EXPECT_EQ(o.bytes, r.expected);
    EXPECT_FALSE(o.server_closed);
  }
}

TEST(session, same_answers_whatever_the_split) {
  const std::string_view samples[] = {
      "GET /home HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /home HTTP/1.1\r\nHost: a\r\n\r\nGET //home HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /nothing HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /home HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello worldGET /home "
      "HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n"
      "0\r\nTrailer: 1\r\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n",
      "PUT /home HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
      "GET /home HTTP/1.0\r\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /home HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET /home HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET /home HTTP/1.1\r\n",
      "GET /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
  };
  for (const std::string_view sample : samples) {
    SCOPED_TRACE(std::string(sample));
    const outcome whole = serve({sample});
    ASSERT_FALSE(whole.bytes.empty());
    // Read a byte at a time, and written in pieces with a wait for room after each.
    const outcome trickled = serve({sample}, 1, 7);
    EXPECT_EQ(trickled.bytes, whole.bytes);
    EXPECT_EQ(trickled.server_closed, whole.server_closed);
    for (std::size_t at = 1; at < sample.size(); ++at) {
      const outcome split = serve({sample.substr(0, at), sample.substr(at)});
      ASSERT_EQ(split.bytes, whole.bytes) << "split at " << at;
      // A read that took less than it had room for left the socket empty: mid-request, the
      // session waits for more instead of reading it again. (After an error answer the
      // session reads out what the client still sends, at whatever pace it comes.)
      if (!whole.server_closed) {
        ASSERT_EQ(split.empty_reads, whole.empty_reads) << "split at " << at;
      }
    }
  }
}

// Between requests a connection gives its buffers back to the thread's pool and its coroutine
// ends; only the socket and its wait for readiness remain.
TEST(session, an_idle_connection_holds_no_buffer_and_no_coroutine) {
  using httpd::detail::read_slot;
  using httpd::detail::response_slot;
  using httpd::detail::slot_pool;
  // The slots this thread's pools hand out next: the session takes them for its request.
  auto next_in = slot_pool<read_slot>::take();
  auto next_out = slot_pool<response_slot>::take();
  const read_slot* const in = next_in.get();
  const response_slot* const out = next_out.get();
  slot_pool<read_slot>::give_back(next_in);
  slot_pool<response_slot>::give_back(next_out);

  net::io_context ioc;
  auto pipe = std::make_shared<memory_pipe>(ioc.get_executor());
  bool coroutine_ended = false;
  net::co_spawn(ioc, httpd::detail::session(memory_socket(pipe), routes()),
                [&coroutine_ended](const std::exception_ptr&) { coroutine_ended = true; });
  pipe->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
  ioc.poll();
  EXPECT_EQ(without_date(pipe->received()), home_get);
  EXPECT_TRUE(coroutine_ended);
  EXPECT_TRUE(pipe->server_waits_to_read());
  EXPECT_FALSE(pipe->server_done_sending());
  auto in_again = slot_pool<read_slot>::take();
  auto out_again = slot_pool<response_slot>::take();
  EXPECT_EQ(in_again.get(), in);
  EXPECT_EQ(out_again.get(), out);
  slot_pool<read_slot>::give_back(in_again);
  slot_pool<response_slot>::give_back(out_again);

  // Readiness brings the connection back.
  pipe->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(without_date(pipe->received()), home_get + home_get);
  pipe->close_client();
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(pipe->server_closed());
}

// A slot that held a large response goes back to its pool without that memory; one that held
// a page of normal size keeps its storage for the next.
TEST(session, pooled_responses_keep_no_large_storage) {
  using httpd::detail::response_slot;
  using httpd::detail::slot_pool;
  struct row {
    std::string_view path;
    std::size_t least_kept;
    std::size_t most_kept;
  };
  for (const row r : {row{"/large", 0, response_slot::kept_body}, row{"/home", 64, 4096}}) {
    SCOPED_TRACE(std::string(r.path));
    auto next = slot_pool<response_slot>::take();
    next->resp.body.reserve(64);
    const response_slot* const slot = next.get();
    slot_pool<response_slot>::give_back(next);
    const std::string request = "GET " + std::string(r.path) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    const outcome o = serve({request}, unlimited, 100000);
    EXPECT_EQ(o.bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    auto again = slot_pool<response_slot>::take();
    ASSERT_EQ(again.get(), slot);
    EXPECT_LE(again->resp.body.capacity(), r.most_kept);
    EXPECT_GE(again->resp.body.capacity(), r.least_kept);
    EXPECT_LE(again->head.capacity(), response_slot::kept_text);
    slot_pool<response_slot>::give_back(again);
  }
}

// Out of descriptors, the oldest idle connections that have had an answer go first; a new one
// only when those made no room; one whose request has already arrived never.
TEST(session, idle_connections_close_in_fairness_to_their_clients) {
  struct link : httpd::detail::idle_link {
    bool request_waiting = false;
    bool closed = false;
  };
  httpd::detail::idle_list idle;
  link links[4];
  links[0].answered = true;
  links[1].answered = false;  // connected, no request yet
  links[2].answered = true;
  links[2].request_waiting = true;  // its next request is in, not read yet
  links[3].answered = true;
  for (link& l : links) {
    l.close = [](httpd::detail::idle_link& base) {
      auto& self = static_cast<link&>(base);
      self.closed = !self.request_waiting;
      return self.closed;
    };
    idle.push_back(l);
  }
  EXPECT_EQ(idle.close_oldest(8, false), 2u);
  EXPECT_TRUE(links[0].closed);
  EXPECT_FALSE(links[1].closed);
  EXPECT_FALSE(links[2].closed);
  EXPECT_TRUE(links[3].closed);
  EXPECT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle.close_oldest(8, true), 1u);
  EXPECT_TRUE(links[1].closed);
  EXPECT_FALSE(links[2].closed);
  EXPECT_EQ(idle.size(), 1u);
}

// New connections are closed only after a round that every I/O thread has run closed none. One
// still under way (a thread not given the CPU yet) is not taken for one that made no room.
TEST(session, rounds_of_making_room_close_new_connections_only_after_one_that_closed_none) {
  httpd::detail::room_rounds rounds;
  EXPECT_EQ(rounds.next(), std::optional<bool>(false));  // a shortage starts with answered ones
  rounds.asked(2);
  EXPECT_EQ(rounds.next(), std::nullopt);
  rounds.ran(0);
  EXPECT_EQ(rounds.next(), std::nullopt);  // one thread of two has run it
  rounds.ran(3);
  EXPECT_EQ(rounds.closed(), 3u);
  EXPECT_EQ(rounds.next(), std::optional<bool>(false));  // it made room
  rounds.asked(2);
  rounds.ran(0);
  rounds.ran(0);
  EXPECT_EQ(rounds.next(), std::optional<bool>(true));  // it made none
  rounds.asked(0);  // reached no thread: nothing under way, nothing learnt
  EXPECT_EQ(rounds.next(), std::optional<bool>(true));
  rounds.ended();  // accepting works again
  EXPECT_EQ(rounds.next(), std::optional<bool>(false));
}

// Parked connections are listed oldest first; closing the oldest ends those and no other, and
// one that went back to work has left the list.
TEST(session, closing_the_longest_idle) {
  auto& idle = httpd::detail::idle_list::this_thread();
  const std::size_t before = idle.size();
  net::io_context ioc;
  std::vector<std::shared_ptr<memory_pipe>> pipes;
  for (int i = 0; i < 4; ++i) {
    auto pipe = std::make_shared<memory_pipe>(ioc.get_executor());
    net::co_spawn(ioc, httpd::detail::session(memory_socket(pipe), routes()), net::detached);
    pipe->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
    ioc.restart();
    ioc.poll();
    pipes.push_back(std::move(pipe));
  }
  EXPECT_EQ(idle.size(), before + 4);
  // The first goes back to work with half a request: it is no longer idle.
  pipes[0]->send("GET /home HTTP/1.1\r\n");
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(idle.size(), before + 3);
  EXPECT_EQ(idle.close_oldest(2), 2u);
  ioc.restart();
  ioc.poll();
  const bool closed[] = {false, true, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pipes[i]->server_closed(), closed[i]) << i;
    EXPECT_EQ(without_date(pipes[i]->received()), home_get) << i;
  }
  EXPECT_EQ(idle.size(), before + 1);
  pipes[0]->send("Host: a\r\n\r\n");
  for (auto& pipe : pipes) {
    pipe->close_client();
  }
  ioc.restart();
  ioc.run();
  EXPECT_EQ(without_date(pipes[0]->received()), home_get + home_get);
  EXPECT_EQ(idle.size(), before);
}

TEST(session, keep_alive_pipelining_and_close) {
  struct row {
    const char* name;
    std::string_view request;
    std::string expected;
    bool server_closes;
  };
  const std::string home_10 =
      response("HTTP/1.1 200 OK", "text/html; charset=utf-8", "<!DOCTYPE html><p>GET /home </p>\n",
               "Connection: close\r\n");
  const std::string home_10_kept =
      response("HTTP/1.1 200 OK", "text/html; charset=utf-8", "<!DOCTYPE html><p>GET /home </p>\n",
               "Connection: keep-alive\r\n");
  const row rows[] = {
      {"three pipelined",
       "GET /home HTTP/1.1\r\nHost: a\r\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET /home HTTP/1.1\r\nHost: a\r\n\r\n",
       home_get + home_get + home_get, false},
      {"HTTP/1.0 closes", "GET /home HTTP/1.0\r\n\r\nGET /home HTTP/1.0\r\n\r\n", home_10, true},
      {"HTTP/1.0 keep-alive",
       "GET /home HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /home HTTP/1.0\r\n\r\n",
       home_10_kept + home_10, true},
      {"Connection: close", "GET /home HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", home_10,
       true},
      {"100-continue before the final answer",
       "POST /home HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 100 Continue\r\n\r\n" + response("HTTP/1.1 200 OK", "text/html; charset=utf-8",
                                                  "<!DOCTYPE html><p>POST /home </p>\n"),
       false},
      {"no 100-continue without a body",
       "GET /home HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", home_get, false},
      {"end of stream mid-request gets nothing", "GET /home HTTP/1.1\r\nHost: a\r\n", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const outcome o = serve({r.request});
    EXPECT_EQ(o.bytes, r.expected);
    EXPECT_EQ(o.server_closed, r.server_closes);
  }
}

TEST(session, malformed_requests_get_400_and_close) {
  const std::string bad = response("HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8",
                                   "400 Bad Request\n", "Connection: close\r\n");
  const std::string_view next = "GET /home HTTP/1.1\r\nHost: a\r\n\r\n";
  struct row {
    const char* name;
    std::string_view head;
  };
  const row rows[] = {
      {"Content-Length and Transfer-Encoding",
       "POST /home HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"Transfer-Encoding and Content-Length",
       "POST /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
      {"two different Content-Length values",
       "POST /home HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
      {"a Content-Length list that disagrees",
       "POST /home HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n"},
      {"a bad Content-Length", "POST /home HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"},
      {"chunked not last",
       "POST /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
      {"chunked twice",
       "POST /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"},
      {"a coding without chunked",
       "POST /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /home HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"a bad chunk size",
       "POST /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"no version", "GET /home\r\nHost: a\r\n\r\n"},
      {"a version without digits", "GET /home HTTP/1.x\r\nHost: a\r\n\r\n"},
      {"five empty lines first", "\r\n\r\n\r\n\r\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a Host with a space", "GET /home HTTP/1.1\r\nHost: a b\r\n\r\n"},
      {"a Host with a path", "GET /home HTTP/1.1\r\nHost: a/b\r\n\r\n"},
      {"a Host with a bad port", "GET /home HTTP/1.1\r\nHost: a:8x\r\n\r\n"},
      {"a bad method", "G(T /home HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"two spaces", "GET  /home HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a field without colon", "GET /home HTTP/1.1\r\nHost a\r\n\r\n"},
      {"space before the colon", "GET /home HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"a control byte in a value", "GET /home HTTP/1.1\r\nHost: a\x01\r\n\r\n"},
      {"no Host in HTTP/1.1", "GET /home HTTP/1.1\r\n\r\n"},
      {"two Host fields", "GET /home HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"a bad percent escape", "GET /h%zzome HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a cut percent escape", "GET /home%2 HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a relative target", "GET home HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"the authority form", "CONNECT example.com:443 HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const outcome o = serve({std::string(r.head) + std::string(next)});
    EXPECT_EQ(o.bytes, bad);
    EXPECT_TRUE(o.server_closed);
  }
}

TEST(session, another_major_version_gets_505_and_close) {
  const std::string unsupported =
      response("HTTP/1.1 505 HTTP Version Not Supported", "text/plain; charset=utf-8",
               "505 HTTP Version Not Supported\n", "Connection: close\r\n");
  for (const std::string_view request : {"GET /home HTTP/2.0\r\nHost: a\r\n\r\n",
                                         "GET /home HTTP/0.9\r\n\r\n", "GET /home HTTP/3.1\n\n"}) {
    SCOPED_TRACE(std::string(request));
    const outcome o = serve({request});
    EXPECT_EQ(o.bytes, unsupported);
    EXPECT_TRUE(o.server_closed);
  }
}

TEST(session, heads_up_to_the_limit) {
  const std::string start = "GET /home HTTP/1.1\r\nHost: a\r\n";
  // A head of exactly `size` bytes, padded with fields of up to 1000 bytes.
  auto head_of = [&](std::size_t size) {
    std::string head = start;
    while (head.size() + 2 < size) {
      const std::size_t room = size - 2 - head.size();
      const std::size_t n = room >= 1007 + 7 ? 1000 : room - 7;
      head.append("X-F: ");
      head.append(n, 'x');
      head.append("\r\n");
    }
    head.append("\r\n");
    EXPECT_EQ(head.size(), size);
    return head;
  };
  const std::string too_large =
      response("HTTP/1.1 431 Request Header Fields Too Large", "text/plain; charset=utf-8",
               "431 Request Header Fields Too Large\n", "Connection: close\r\n");
  struct row {
    std::size_t size;
    bool fits;
  };
  const std::size_t limit = httpd::detail::max_head_size;
  for (const row r : {row{limit - 200, true}, row{limit, true}, row{limit + 1, false},
                      row{limit + 4096, false}}) {
    SCOPED_TRACE(r.size);
    const outcome o = serve({head_of(r.size)});
    EXPECT_EQ(o.bytes, r.fits ? home_get : too_large);
    EXPECT_EQ(o.server_closed, !r.fits);
  }

  // A head that never ends is cut off too, without the server holding more than the limit.
  std::string endless = start;
  endless.append(httpd::detail::max_head_size + 100, 'x');
  EXPECT_TRUE(serve({endless}).server_closed);
}

// Unfinished heads together hold no more than the process-wide budget: the connection whose
// head would pass it gets 431, the others go on, and every buffer shrinks back once its head
// is whole.
TEST(session, long_heads_share_one_budget) {
  using httpd::detail::head_budget;
  using httpd::detail::head_budget_size;
  const std::size_t before = head_budget().used();
  // A 40 KiB head grows its buffer to 64 KiB, all of it charged.
  const std::string start =
      "GET /home HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(40 << 10, 'x');
  const std::size_t fit = head_budget_size / (64 << 10);
  net::io_context ioc;
  std::vector<std::shared_ptr<memory_pipe>> pipes;
  for (std::size_t i = 0; i <= fit; ++i) {
    auto pipe = std::make_shared<memory_pipe>(ioc.get_executor());
    net::co_spawn(ioc, httpd::detail::session(memory_socket(pipe), routes()), net::detached);
    pipe->send(start);
    ioc.restart();
    ioc.poll();
    pipes.push_back(std::move(pipe));
  }
  EXPECT_LE(head_budget().used(), head_budget_size);
  EXPECT_GT(head_budget().used(), before + head_budget_size / 2);
  const std::string too_large =
      response("HTTP/1.1 431 Request Header Fields Too Large", "text/plain; charset=utf-8",
               "431 Request Header Fields Too Large\n", "Connection: close\r\n");
  EXPECT_EQ(without_date(pipes.back()->received()), too_large);
  EXPECT_TRUE(pipes.back()->server_done_sending());
  for (std::size_t i = 0; i < fit; ++i) {
    ASSERT_EQ(pipes[i]->received(), "") << i;
    pipes[i]->send("\r\n\r\n");
  }
  ioc.restart();
  ioc.poll();
  for (std::size_t i = 0; i < fit; ++i) {
    ASSERT_EQ(without_date(pipes[i]->received()), home_get) << i;
  }
  EXPECT_EQ(head_budget().used(), before);
  for (auto& pipe : pipes) {
    pipe->close_client();
  }
  ioc.restart();
  ioc.run();
}

TEST(byte_budget, charges_up_to_the_limit) {
  httpd::detail::byte_budget b(100);
  EXPECT_TRUE(b.charge(60));
  EXPECT_FALSE(b.charge(41));
  EXPECT_EQ(b.used(), 60u);
  EXPECT_TRUE(b.charge(40));
  EXPECT_FALSE(b.charge(1));
  b.release(100);
  EXPECT_TRUE(b.charge(100));
}

TEST(session, bodies_are_read_and_dropped_as_they_come) {
  // Ten mebibytes in pieces of 64 KiB, with Content-Length and chunked; each answered once,
  // then the next request on the same connection.
  const std::string piece(64 << 10, 'b');
  std::vector<std::string> storage;
  std::vector<std::string_view> pieces;
  storage.push_back("POST /home HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                    std::to_string(160 * piece.size()) + "\r\n\r\n");
  for (int i = 0; i < 160; ++i) {
    storage.push_back(piece);
  }
  storage.push_back("POST /home HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 160; ++i) {
    storage.push_back(size_line + piece + "\r\n");
  }
  storage.push_back("0\r\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n");
  for (const std::string& s : storage) {
    pieces.push_back(s);
  }
  const std::string post = response("HTTP/1.1 200 OK", "text/html; charset=utf-8",
                                    "<!DOCTYPE html><p>POST /home </p>\n");
  const outcome o = serve(pieces);
  EXPECT_EQ(o.bytes, post + post + home_get);
  EXPECT_FALSE(o.server_closed);
}

}  // namespace

#if defined(__linux__)
// Parked TCP connections that all become readable at once are all answered, however many
// there are: none waits for some other connection to become readable first.
TEST(session, parked_connections_readable_together_are_all_answered) {
  using tcp = net::ip::tcp;
  constexpr std::size_t connections = 200;
  const std::string_view request = "GET /home HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::string> received(connections);
  // A thread of its own: the readiness set of parked connections lives as long as its thread.
  net::io_context ioc;
  std::thread([&] {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < connections; ++i) {
      clients.emplace_back(ioc).connect(acceptor.local_endpoint());
      tcp::socket socket = acceptor.accept();
      socket.non_blocking(true);
      net::co_spawn(ioc, httpd::detail::session(std::move(socket), routes()), net::detached);
      clients.back().non_blocking(true);
    }
    // Runs the server until every client has `n` responses, for at most two seconds.
    auto answered = [&](std::size_t n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        std::size_t done = 0;
        for (std::size_t i = 0; i < connections; ++i) {
          char chunk[4096];
          boost::system::error_code ec;
          const std::size_t got = clients[i].read_some(net::buffer(chunk), ec);
          received[i].append(chunk, got);
          if (received[i].size() >= n * home_get.size()) {
            ++done;
          }
        }
        if (done == connections || std::chrono::steady_clock::now() > deadline) {
          return done;
        }
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(1));
      }
    };
    for (auto& c : clients) {
      net::write(c, net::buffer(request.data(), request.size()));
    }
    EXPECT_EQ(answered(1), connections);
    // Every connection is parked now; all of them get their next request before the server
    // runs again.
    for (auto& c : clients) {
      net::write(c, net::buffer(request.data(), request.size()));
    }
    EXPECT_EQ(answered(2), connections);
    for (auto& c : clients) {
      c.close();
    }
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
  }).join();
  for (std::size_t i = 0; i < connections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(without_date(received[i]), home_get + home_get);
  }
}
#endif

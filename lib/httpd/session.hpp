// The connection coroutine, written against the stream concepts so that tests and the fuzzer
// run it over Beast's in-memory test stream. Only server.cpp, the tests and the fuzzer include
// this header: it brings in Asio and Beast.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "httpd/clean_path.hpp"
#include "httpd/httpd.hpp"
#include "httpd/wire.hpp"

namespace httpd::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/// The largest request head (request line and fields) the server reads; beyond it, 431.
inline constexpr std::uint32_t max_head_size = 1u << 20;
/// The read buffer every connection starts with and shrinks back to.
inline constexpr std::size_t read_buffer_size = 8192;

/// A request parser that keeps only what routing needs and throws bodies away as they come.
/// It adds the checks that Beast leaves to the application: exactly one Host in HTTP/1.1, and
/// a Transfer-Encoding that frames the body (chunked last, once, and not in HTTP/1.0).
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
      last_is_chunked = boost::beast::iequals(coding, "chunked");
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
      if (++hosts_ > 1) {
        ec = http::error::bad_field;
      }
      break;
    case http::field::expect:
      expect_continue = boost::beast::iequals(trim(value), "100-continue");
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

/// What a connection holds while a request is on its way in: the bytes read and the parser.
/// Taken from the thread's pool when data arrives, given back when the connection is idle.
struct read_slot {
  std::unique_ptr<char[]> data{new char[read_buffer_size]};
  std::size_t capacity = read_buffer_size;
  std::size_t begin = 0;          // first byte not yet parsed
  std::size_t end = 0;            // one past the last byte read
  std::size_t request_start = 0;  // first byte of the request being parsed
  std::optional<request_parser> parser;

  [[nodiscard]] std::string_view unparsed() const noexcept {
    return {data.get() + begin, end - begin};
  }

  /// Makes room at the end for another read, keeping the bytes of a request head that the
  /// parser's views still point at. Returns false when the head would outgrow the limit.
  bool make_room() {
    if (begin == end && !(parser && parser->got_some() && !parser->is_header_done())) {
      begin = end = request_start = 0;
    }
    if (capacity - end >= 1024) {
      return true;
    }
    const bool head_pending = parser && parser->got_some() && !parser->is_header_done();
    const std::size_t keep = head_pending ? std::min(request_start, begin) : begin;
    const std::size_t size = end - keep;
    char* const old_data = data.get();
    if (keep > 0 && capacity - size >= 1024) {
      std::memmove(old_data, old_data + keep, size);
    } else {
      const std::size_t limit = max_head_size + read_buffer_size;
      if (capacity >= limit) {
        return false;
      }
      const std::size_t grown = std::min(capacity * 2, limit);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), old_data + keep, size);
      data = std::move(bigger);
      capacity = grown;
    }
    if (parser) {
      parser->rebase(old_data + keep, data.get());
    }
    begin -= keep;
    end -= keep;
    request_start -= std::min(request_start, keep);
    return true;
  }

  void reset() {
    begin = end = request_start = 0;
    parser.reset();
    if (capacity != read_buffer_size) {
      data.reset(new char[read_buffer_size]);
      capacity = read_buffer_size;
    }
  }
};

/// What a request needs from the moment its head is parsed until its response is written.
struct response_slot {
  response resp;
  std::string head;
  std::string path;

  void reset() {
    resp.status = 200;
    resp.content_type.clear();
    resp.headers.clear();
    resp.body.clear();
    head.clear();
    path.clear();
  }
};

/// A per-thread free list, so that slots move between the connections of one thread without
/// locks and without reaching the allocator once warm.
template <class T>
class slot_pool {
 public:
  static std::unique_ptr<T> take() {
    auto& free = list();
    if (free.empty()) {
      return std::make_unique<T>();
    }
    std::unique_ptr<T> slot = std::move(free.back());
    free.pop_back();
    return slot;
  }
  static void give_back(std::unique_ptr<T>& slot) {
    if (!slot) {
      return;
    }
    auto& free = list();
    if (free.size() < max_free) {
      slot->reset();
      free.push_back(std::move(slot));
    }
    slot.reset();
  }

 private:
  static constexpr std::size_t max_free = 32;
  static std::vector<std::unique_ptr<T>>& list() {
    thread_local std::vector<std::unique_ptr<T>> free;
    return free;
  }
};

/// Holds a slot taken from its pool and gives it back on every way out.
template <class T>
class pooled {
 public:
  pooled() = default;
  pooled(const pooled&) = delete;
  pooled& operator=(const pooled&) = delete;
  ~pooled() { slot_pool<T>::give_back(slot_); }

  void take() {
    if (!slot_) {
      slot_ = slot_pool<T>::take();
    }
  }
  void give_back() { slot_pool<T>::give_back(slot_); }
  explicit operator bool() const noexcept { return slot_ != nullptr; }
  T* operator->() const noexcept { return slot_.get(); }
  T& operator*() const noexcept { return *slot_; }

 private:
  std::unique_ptr<T> slot_;
};

inline void append_html_escaped(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
    case '&': out.append("&amp;"); break;
    case '<': out.append("&lt;"); break;
    case '>': out.append("&gt;"); break;
    case '"': out.append("&#34;"); break;
    case '\'': out.append("&#39;"); break;
    default: out.push_back(c);
    }
  }
}

/// Fills `s.resp` for the request whose head `p` has just parsed: the handler's answer, or
/// the server's own 301 or 404. Returns false when the target is unusable (400).
inline bool answer(const request_parser& p, const router& routes, response_slot& s) {
  target_parts parts;
  if (!split_target(p.target, parts) || !percent_decode(parts.path, s.path)) {
    return false;
  }
  response& r = s.resp;
  if (parts.path != "*" && !is_clean_path(s.path)) {
    std::string location;
    percent_encode_path(clean_path(s.path), location);
    if (!parts.query.empty()) {
      location.push_back('?');
      location.append(parts.query);
    }
    r.status = 301;
    r.content_type = "text/html; charset=utf-8";
    r.body.append("<a href=\"");
    append_html_escaped(r.body, location);
    r.body.append("\">Moved Permanently</a>.\n");
    r.headers.emplace_back("Location", std::move(location));
    return true;
  }
  if (const handler h = routes.find(s.path)) {
    const request req{p.method_text, p.target, s.path, parts.query};
    h(req, r);
    return true;
  }
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body.append("404 page not found\n");
  return true;
}

inline void error_answer(response_slot& s, unsigned status) {
  s.reset();
  s.resp.status = status;
  s.resp.content_type = "text/plain; charset=utf-8";
  s.resp.body.append(std::to_string(status));
  s.resp.body.push_back(' ');
  s.resp.body.append(reason_phrase(status));
  s.resp.body.push_back('\n');
  append_response_head(s.head, s.resp, http_date_now(), connection_field::close);
}

template <class Stream, class = void>
inline constexpr bool is_tcp_socket = false;
template <class Stream>
inline constexpr bool is_tcp_socket<Stream, std::void_t<typename Stream::executor_type>> =
    std::is_same_v<Stream, net::basic_stream_socket<net::ip::tcp, typename Stream::executor_type>>;

/// Writes `buffers` whole. A TCP socket (non-blocking) is written to at once and waited on
/// only when the kernel's buffer is full; `suspended` tells whether that happened.
template <class Stream>
net::awaitable<error_code> write_all(Stream& stream, std::array<net::const_buffer, 2> buffers,
                                     bool& suspended) {
  if constexpr (is_tcp_socket<Stream>) {
    error_code ec;
    const std::size_t total = buffers[0].size() + buffers[1].size();
    std::size_t done = stream.write_some(buffers, ec);
    if (!ec && done == total) {
      co_return ec;
    }
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
      co_return ec;
    }
    if (done >= buffers[0].size()) {
      buffers[1] += done - buffers[0].size();
      buffers[0] = {};
    } else {
      buffers[0] += done;
    }
  }
  suspended = true;
  auto [ec, n] = co_await net::async_write(stream, buffers, use_tuple);
  co_return ec;
}

/// Ends a connection: for a socket, the send side is shut so that the client reads the last
/// response whole. After an error answer the client may still be sending; a bounded amount is
/// read and dropped first, so that closing does not reset the connection under the answer.
template <class Stream>
net::awaitable<void> finish(Stream& stream, bool drain) {
  if constexpr (is_tcp_socket<Stream>) {
    error_code ec;
    stream.shutdown(net::socket_base::shutdown_send, ec);
    if (drain && !ec) {
      char sink[4096];
      std::size_t dropped = 0;
      while (dropped < (256u << 10)) {
        const std::size_t n = stream.read_some(net::buffer(sink), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
          auto [wait_ec] = co_await stream.async_wait(net::socket_base::wait_read, use_tuple);
          if (wait_ec) {
            break;
          }
          continue;
        }
        if (ec) {
          break;
        }
        dropped += n;
      }
    }
    stream.close(ec);
  } else {
    (void)drain;
    stream.close();
  }
}

template <class Stream>
net::awaitable<void> session(Stream stream, const router& routes);

/// Parks an idle connection: while it waits for its next request only the socket and the
/// reactor's wait remain, with no coroutine frame and no buffer; readiness starts a session
/// on it again. It must be called right after a read found the socket empty, with nothing
/// run in between: readiness that came while nothing waited is not reported again.
template <class Socket>
void park(Socket socket, const router& routes) {
  auto parked = std::make_unique<Socket>(std::move(socket));
  Socket& s = *parked;
  s.async_wait(net::socket_base::wait_read,
               [parked = std::move(parked), &routes](const error_code& ec) mutable {
                 if (ec) {
                   return;  // closing `parked` ends the connection
                 }
                 const auto executor = parked->get_executor();
                 net::co_spawn(executor, session(std::move(*parked), routes), net::detached);
               });
}

/// Serves one connection until the client closes it, an I/O error ends it, or a response
/// says "Connection: close". A TCP connection with no request begun is parked (see park), so
/// that it holds neither a buffer nor a coroutine frame while idle; a stream of another kind
/// waits in the coroutine.
template <class Stream>
net::awaitable<void> session(Stream stream, const router& routes) {
  pooled<read_slot> in;
  pooled<response_slot> out;
  // For a socket: whether the last read found the kernel's buffer empty. The idle wait relies
  // on it, since readiness that came while nothing waited is not reported again.
  bool drained = false;
  bool close_after = false;
  bool error_close = false;

  for (;;) {
    // Parse what has been read: as many requests as are whole, answering each.
    if (in && in->begin != in->end) {
      read_slot& b = *in;
      if (!b.parser) {
        b.parser.emplace();
        b.request_start = b.begin;
      }
      request_parser& p = *b.parser;
      const bool head_was_done = p.is_header_done();
      error_code ec;
      const std::size_t used =
          p.put(net::const_buffer(b.data.get() + b.begin, b.end - b.begin), ec);
      const std::size_t head_bytes =
          (p.is_header_done() ? b.begin + used : b.end) - b.request_start;
      if (!head_was_done &&
          (ec == http::error::header_limit ||
           (p.is_header_done() ? head_bytes > max_head_size : head_bytes >= max_head_size))) {
        out.take();
        error_answer(*out, 431);
        error_close = true;
      } else if (ec && ec != http::error::need_more) {
        out.take();
        error_answer(*out, 400);
        error_close = true;
      } else if (!head_was_done && p.is_header_done()) {
        out.take();
        if (!answer(p, routes, *out)) {
          error_answer(*out, 400);
          error_close = true;
        } else {
          const bool keep = p.keep_alive();
          close_after = !keep;
          response_slot& s = *out;
          append_response_head(s.head, s.resp, http_date_now(),
                               !keep            ? connection_field::close
                               : p.version < 11 ? connection_field::keep_alive
                                                : connection_field::none);
          if (p.expect_continue && p.version >= 11 && !p.is_done()) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            bool suspended = false;
            const error_code wec = co_await write_all(
                stream, {net::const_buffer(go_on.data(), go_on.size()), net::const_buffer()},
                suspended);
            drained = drained && !suspended;
            if (wec) {
              break;
            }
          }
        }
      }
      b.begin += used;
      if (ec == http::error::need_more && !error_close) {
        // fall through to reading
      } else if (error_close || p.is_done()) {
        const bool head_only = !error_close && p.method == http::verb::head;
        response_slot& s = *out;
        bool suspended = false;
        const error_code wec = co_await write_all(
            stream,
            {net::buffer(s.head), head_only ? net::const_buffer() : net::buffer(s.resp.body)},
            suspended);
        drained = drained && !suspended;
        out.give_back();
        b.parser.reset();
        if (wec) {
          break;
        }
        if (error_close || close_after) {
          co_await finish(stream, error_close);
          co_return;
        }
        continue;
      } else {
        continue;  // more of the body is in the buffer
      }
    }

    // Read more. An idle connection (no request begun) gives its buffer back and waits for
    // the socket to become readable before taking one again.
    const bool idle = !in || (in->begin == in->end && !in->parser);
    if constexpr (is_tcp_socket<Stream>) {
      if (idle && drained) {
        in.give_back();
        out.give_back();
        park(std::move(stream), routes);
        co_return;
      }
      in.take();
      if (!in->make_room()) {
        out.take();
        error_answer(*out, 431);
        bool suspended = false;
        (void)co_await write_all(stream, {net::buffer(out->head), net::buffer(out->resp.body)},
                                 suspended);
        co_await finish(stream, true);
        co_return;
      }
      error_code ec;
      const std::size_t space = in->capacity - in->end;
      const std::size_t n = stream.read_some(net::buffer(in->data.get() + in->end, space), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        drained = true;
        if (!idle) {
          // Mid-request: keep the buffer and the parser, and wait for the rest.
          auto [wait_ec] = co_await stream.async_wait(net::socket_base::wait_read, use_tuple);
          if (wait_ec) {
            break;
          }
          drained = false;
        }
        continue;
      }
      if (ec) {
        break;  // end of stream or a broken connection: nothing more to answer
      }
      in->end += n;
      drained = n < space;
    } else {
      (void)idle;
      in.take();
      if (!in->make_room()) {
        out.take();
        error_answer(*out, 431);
        bool suspended = false;
        (void)co_await write_all(stream, {net::buffer(out->head), net::buffer(out->resp.body)},
                                 suspended);
        co_await finish(stream, true);
        co_return;
      }
      auto [ec, n] = co_await stream.async_read_some(
          net::buffer(in->data.get() + in->end, in->capacity - in->end), use_tuple);
      if (ec) {
        break;
      }
      in->end += n;
    }
  }
  co_await finish(stream, false);
}

}  // namespace httpd::detail

// A connection's life: read, answer, write, for as long as the connection lasts. drive() does
// the work as far as the socket allows without waiting; a coroutine runs only while a wait is
// needed in the middle of a request or a response. It is written against a small socket
// interface that Asio's TCP socket has (non-blocking read_some and write_some, async_wait,
// shutdown, close), so that the tests and the fuzzer run the same code over an in-memory socket.
// Only server.cpp, the tests and the fuzzer include this header: it brings in Asio and Beast.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#if defined(__linux__)
#  include <boost/asio/ip/tcp.hpp>
#endif

#include "httpd/answer.hpp"
#include "httpd/edge_poller.hpp"
#include "httpd/httpd.hpp"
#include "httpd/idle_list.hpp"
#include "httpd/request_parser.hpp"
#include "httpd/slots.hpp"
#include "httpd/wire.hpp"

namespace httpd::detail {

namespace net = boost::asio;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

inline bool would_block(const error_code& ec) noexcept {
  return ec == net::error::would_block || ec == net::error::try_again;
}

/// Waits until `socket` is ready for `what` (reading or writing).
template <class Socket>
net::awaitable<error_code> wait_ready(Socket& socket, net::socket_base::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, use_tuple);
  co_return ec;
}

/// A connection from accept to close: its socket, its router and, while it waits for its
/// next request, its place in the thread's idle list. Pooled per thread, so that a connection
/// that parks and resumes allocates nothing once warm.
template <class Socket>
struct connection : idle_link {
  using socket_type = Socket;
  std::optional<Socket> socket;
  const router* routes = nullptr;
  bool parked = false;
  bool polled = false;  // registered with the thread's edge_poller
  // A report of readiness said the client has ended its side or the connection failed: the end
  // is still to be read (see edge_poller), so a short read does not mean the socket is empty.
  bool peer_ended = false;

  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  // A connection whose wait is dropped unrun (its I/O context ends) leaves its list here.
  ~connection() { idle_list::this_thread().remove(*this); }

  void reset() {
    idle_list::this_thread().remove(*this);
    socket.reset();
    routes = nullptr;
    parked = polled = peer_ended = answered = false;
  }
};

template <class Socket>
using connection_ptr = pooled<connection<Socket>>;

/// What the session does after parsing what it has read.
enum class next_step {
  read,               ///< the request is not whole yet
  interim,            ///< the head asked for 100 Continue before its body
  respond,            ///< the response is ready; the connection stays open
  respond_and_close,  ///< the response is ready; the connection ends after it
  close_after_error,  ///< an error answer is ready; the connection ends after it
};

/// What a connection waits for when drive() returns.
enum class wait_for {
  nothing,          ///< nothing yet: drive() has not run
  next_request,     ///< idle: no request begun, the last read found the socket empty
  more_request,     ///< mid-request: the last read found the socket empty
  write_room,       ///< the socket took part of a response and is full
  close,            ///< the connection ends
  drain_and_close,  ///< after an error answer: the connection ends once the client is heard out
};

/// What a connection holds between two waits: its slots and the response being written.
struct session_state {
  pooled<read_slot> in;
  pooled<response_slot> out;
  std::array<net::const_buffer, 2> unsent{};  // what is left of the response being written
  next_step sending = next_step::read;        // what it answers; read: nothing is being written
  // Whether the last read found the socket empty. The idle wait relies on it, since readiness
  // that came while nothing waited is not reported again.
  bool drained = false;
  // The client's end of stream, or an error, was reported and is still to be read: only a read
  // that meets it, not a short one, tells that nothing is left (see connection::peer_ended).
  bool peer_ended = false;
  // A response has been written whole since the connection last parked.
  bool answered = false;
};

template <class Socket>
wait_for drive(Socket& socket, const router& routes, session_state& st);

template <class Socket>
net::awaitable<void> serve(connection_ptr<Socket> c, session_state st, wait_for next);

template <class Socket>
void park(connection_ptr<Socket> c);

/// Completes a session's coroutine: what it threw goes on to the top of its I/O thread, which
/// logs it and serves on (the connection, its frames gone, is closed).
inline void rethrow_to_thread(const std::exception_ptr& thrown) {
  if (thrown) {
    std::rethrow_exception(thrown);
  }
}

/// Ends a connection at once, its send side shut first so that the client reads the last
/// response whole.
template <class Socket>
void end_now(Socket& socket) {
  error_code ec;
  socket.shutdown(net::socket_base::shutdown_send, ec);
  socket.close(ec);
}

/// Serves a connection that became readable. Most requests are read, answered and written at
/// once, and the connection parks again without a coroutine; one only starts when a wait is
/// needed mid-request or mid-response.
template <class Socket>
void resume(connection_ptr<Socket> c) {
  idle_list::this_thread().remove(*c);
  c->parked = false;
  session_state st;
  st.peer_ended = c->peer_ended;
  const wait_for next = drive(*c->socket, *c->routes, st);
  if (next == wait_for::next_request) {
    c->answered = c->answered || st.answered;
    park(std::move(c));
  } else if (next == wait_for::close) {
    end_now(*c->socket);
  } else {
    const auto executor = c->socket->get_executor();
    net::co_spawn(executor, serve(std::move(c), std::move(st), next), rethrow_to_thread);
  }
}

/// Whether bytes of the client wait unread on `socket`: a parked connection that has them
/// is about to be served. Sockets that cannot tell (the tests' memory socket) say no.
template <class Socket>
bool has_unread_bytes(Socket& socket) {
  if constexpr (requires(error_code & ec) { socket.available(ec); }) {
    error_code ec;
    return socket.available(ec) > 0 && !ec;
  }
  return false;
}

template <class Socket>
void close_idle(idle_link& link) {
  // Taking ownership back and dropping it closes the socket.
  auto c = connection_ptr<Socket>::adopt(static_cast<connection<Socket>*>(&link));
  c->parked = false;
}

#if defined(__linux__)
template <class Socket, class = void>
inline constexpr bool is_tcp_socket = false;
template <class Socket>
inline constexpr bool is_tcp_socket<Socket, std::void_t<typename Socket::executor_type>> =
    std::is_same_v<Socket, net::basic_stream_socket<net::ip::tcp, typename Socket::executor_type>>;

template <class Socket>
using poller_of = edge_poller<connection<Socket>, &resume<Socket>>;
#endif

/// Creates what this thread's connections of type Socket share for good, so that none of it
/// needs a descriptor once connections come; false when it cannot be had.
template <class Socket>
bool prepare_this_thread([[maybe_unused]] const typename Socket::executor_type& executor) {
  (void)idle_list::this_thread();
#if defined(__linux__)
  if constexpr (is_tcp_socket<Socket>) {
    return poller_of<Socket>::this_thread(executor) != nullptr;
  }
#endif
  return true;
}

/// Parks an idle connection: while it waits for its next request only the socket and its
/// registration for readiness remain, with no coroutine frame and no buffer; readiness
/// starts serving it again. It must be called right after a read found the socket empty.
/// While parked, the connection is listed in the thread's idle_list, whose close ends it.
template <class Socket>
void park(connection_ptr<Socket> c) {
  if constexpr (requires(Socket & s) { s.park(nullptr, nullptr); }) {
    // The socket keeps receiving on its own and resumes the connection on what comes.
    if (c->socket->readable()) {
      resume(std::move(c));
      return;
    }
    idle_list::this_thread().push_back(*c);
    c->close = [](idle_link& link) {
      Socket& socket = *static_cast<connection<Socket>&>(link).socket;
      if (socket.readable() || has_unread_bytes(socket)) {
        return false;  // its request is in, received or about to be: the socket resumes it
      }
      close_idle<Socket>(link);
      return true;
    };
    c->parked = true;
    Socket& s = *c->socket;
    s.park(c.release(), [](void* owner) {
      resume(connection_ptr<Socket>::adopt(static_cast<connection<Socket>*>(owner)));
    });
    return;
  } else {
    idle_list::this_thread().push_back(*c);
  }
#if defined(__linux__)
  if constexpr (is_tcp_socket<Socket>) {
    if (auto* poller = poller_of<Socket>::this_thread(c->socket->get_executor())) {
      c->close = [](idle_link& link) {
        auto& parked = static_cast<connection<Socket>&>(link);
        if (has_unread_bytes(*parked.socket)) {
          return false;  // its readiness is reported and will resume it
        }
        poller_of<Socket>::this_thread(parked.socket->get_executor())->forget_one();
        close_idle<Socket>(link);
        return true;
      };
      c = poller->watch(std::move(c));
      if (!c) {
        return;
      }
    }
  }
#endif
  // Elsewhere the reactor waits on the socket itself; closing it ends the wait with an error.
  c->parked = true;
  c->close = [](idle_link& link) {
    Socket& socket = *static_cast<connection<Socket>&>(link).socket;
    if (has_unread_bytes(socket)) {
      return false;  // its wait is about to end and serve it
    }
    error_code ec;
    socket.close(ec);
    return true;
  };
  Socket& s = *c->socket;
  s.async_wait(net::socket_base::wait_read, [c = std::move(c)](const error_code& ec) mutable {
    if (ec) {
      return;  // closed, or broken: giving the slot back closes the socket
    }
    resume(std::move(c));
  });
}

/// Writes what the socket takes now of `unsent` and drops it from the front. A full socket is
/// no error.
template <class Socket>
error_code send_some(Socket& socket, std::array<net::const_buffer, 2>& unsent) {
  error_code ec;
  const std::size_t done = socket.write_some(unsent, ec);
  if (ec && !would_block(ec)) {
    return ec;
  }
  if (done >= unsent[0].size()) {
    unsent[1] += done - unsent[0].size();
    unsent[0] = {};
  } else {
    unsent[0] += done;
  }
  return {};
}

/// Ends a connection: the send side is shut so that the client reads the last response whole.
/// After an error answer the client may still be sending; a bounded amount is read and dropped
/// first, so that closing does not reset the connection under the answer.
template <class Socket>
net::awaitable<void> finish(Socket& socket, bool drain) {
  error_code ec;
  if (!drain) {
    end_now(socket);
    co_return;
  }
  socket.shutdown(net::socket_base::shutdown_send, ec);
  if (!ec) {
    char sink[4096];
    std::size_t dropped = 0;
    while (dropped < (256u << 10)) {
      const std::size_t n = socket.read_some(net::buffer(sink), ec);
      if (would_block(ec)) {
        if (co_await wait_ready(socket, net::socket_base::wait_read)) {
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
  socket.close(ec);
}

/// Parses the bytes in `in` for the request in progress and, once its head is whole, fills
/// `out` with the response and its head.
inline next_step advance(read_slot& in, pooled<response_slot>& out, const router& routes) {
  auto fail = [&out](unsigned status) {
    out.take();
    out->reset();
    error_answer(status, out->resp);
    append_response_head(out->head, out->resp, http_date_now(), connection_field::close);
    return next_step::close_after_error;
  };
  if (!in.parser) {
    // RFC 9112 section 2.2: empty lines before a request line are ignored, a few of them.
    constexpr unsigned max_empty_lines = 4;
    const char* const data = in.data.get();
    while (in.begin != in.end && in.empty_lines < max_empty_lines) {
      if (data[in.begin] == '\n') {
        in.begin += 1;
      } else if (data[in.begin] == '\r' && in.begin + 1 == in.end) {
        return next_step::read;
      } else if (data[in.begin] == '\r' && data[in.begin + 1] == '\n') {
        in.begin += 2;
      } else {
        break;
      }
      ++in.empty_lines;
    }
    switch (check_request_line(in.data.get() + in.begin, in.end - in.begin)) {
    case line_version::incomplete:
      if (in.end - in.begin >= max_head_size) {
        return fail(431);
      }
      return next_step::read;
    case line_version::unsupported: return fail(505);
    case line_version::supported: break;
    }
    in.parser.emplace();
    in.request_start = in.begin;
    in.empty_lines = 0;
  }
  request_parser& p = *in.parser;
  for (;;) {
    const bool head_was_done = p.is_header_done();
    error_code ec;
    const std::size_t used =
        p.put(net::const_buffer(in.data.get() + in.begin, in.end - in.begin), ec);
    const std::size_t head_bytes =
        (p.is_header_done() ? in.begin + used : in.end) - in.request_start;
    in.begin += used;
    if (!head_was_done &&
        (ec == http::error::header_limit ||
         (p.is_header_done() ? head_bytes > max_head_size : head_bytes >= max_head_size))) {
      return fail(431);
    }
    if (ec && ec != http::error::need_more) {
      return fail(400);
    }
    if (!head_was_done && p.is_header_done()) {
      out.take();
      response_slot& s = *out;
      if (!answer(p.method_text, p.target, routes, s.resp, s.path)) {
        return fail(400);
      }
      const bool keep = p.keep_alive();
      append_response_head(s.head, s.resp, http_date_now(),
                           !keep            ? connection_field::close
                           : p.version < 11 ? connection_field::keep_alive
                                            : connection_field::none);
      // The head is answered: a buffer grown for it may shrink back.
      p.drop_views();
      in.shrink();
      if (p.expect_continue && p.version >= 11 && !p.is_done()) {
        return next_step::interim;
      }
    }
    if (p.is_done()) {
      return p.keep_alive() ? next_step::respond : next_step::respond_and_close;
    }
    if (ec == http::error::need_more || in.begin == in.end) {
      return next_step::read;
    }
    // More of the body is in the buffer.
  }
}

/// Sets `step`'s response, or the interim one, to be written.
inline void start_sending(session_state& st, next_step step) {
  static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  st.sending = step;
  if (step == next_step::interim) {
    st.unsent = {net::const_buffer(go_on.data(), go_on.size()), net::const_buffer()};
    return;
  }
  const bool head_only =
      step != next_step::close_after_error && st.in->parser->method == http::verb::head;
  response_slot& s = *st.out;
  st.unsent = {net::buffer(s.head), head_only ? net::const_buffer() : net::buffer(s.resp.body)};
}

/// Reads, answers and writes for as long as the socket allows without waiting; returns what
/// the connection must wait for next. An idle connection (no request begun) gives its slots
/// back, so that it holds neither a buffer nor a coroutine frame while parked (see park).
template <class Socket>
wait_for drive(Socket& socket, const router& routes, session_state& st) {
  for (;;) {
    if (st.sending != next_step::read) {
      if (send_some(socket, st.unsent)) {
        return wait_for::close;
      }
      if (st.unsent[0].size() != 0 || st.unsent[1].size() != 0) {
        return wait_for::write_room;
      }
      const next_step sent = std::exchange(st.sending, next_step::read);
      if (sent == next_step::interim) {
        continue;  // the body follows
      }
      st.out.give_back();
      st.in->parser.reset();
      st.answered = true;
      if (sent != next_step::respond) {
        return sent == next_step::close_after_error ? wait_for::drain_and_close : wait_for::close;
      }
    }

    // Answer the next request whole in the buffer.
    if (st.in && st.in->begin != st.in->end) {
      const next_step step = advance(*st.in, st.out, routes);
      if (step != next_step::read) {
        start_sending(st, step);
        continue;
      }
    }

    if (st.drained) {
      if (!st.in || (st.in->begin == st.in->end && !st.in->parser)) {
        st.in.give_back();
        st.out.give_back();
        return wait_for::next_request;
      }
      // Mid-request: keep the buffer and the parser; reading again now would find nothing.
      return wait_for::more_request;
    }
    st.in.take();
    read_slot& in = *st.in;
    if (!in.make_room()) {
      // The head so far would outgrow its limit, or the budget of all heads.
      st.out.take();
      st.out->reset();
      error_answer(431, st.out->resp);
      append_response_head(st.out->head, st.out->resp, http_date_now(), connection_field::close);
      start_sending(st, next_step::close_after_error);
      continue;
    }
    error_code ec;
    const std::size_t space = in.capacity - in.end;
    const std::size_t n = socket.read_some(net::buffer(in.data.get() + in.end, space), ec);
    if (would_block(ec)) {
      st.drained = true;
      continue;
    }
    if (ec) {
      return wait_for::close;  // end of stream or a broken connection: nothing more to answer
    }
    in.end += n;
    // Saves the read that would find the socket empty; none is saved once the client's end
    // has been reported, since that end comes only from a read of its own.
    st.drained = n < space && !st.peer_ended;
  }
}

/// Serves one connection, from `next`, until the client closes it, an I/O error ends it, or a
/// response says "Connection: close": the coroutine only waits, drive() does the rest.
template <class Socket>
net::awaitable<void> serve(connection_ptr<Socket> c, session_state st, wait_for next) {
  Socket& socket = *c->socket;
  const router& routes = *c->routes;
  for (;;) {
    switch (next) {
    case wait_for::nothing: break;
    case wait_for::next_request:
      c->answered = c->answered || st.answered;
      park(std::move(c));
      co_return;
    case wait_for::close: end_now(socket); co_return;
    case wait_for::drain_and_close: co_await finish(socket, true); co_return;
    case wait_for::more_request:
    case wait_for::write_room:
      if (co_await wait_ready(socket, next == wait_for::more_request
                                          ? net::socket_base::wait_read
                                          : net::socket_base::wait_write)) {
        end_now(socket);
        co_return;
      }
      // A report of readiness that came during the wait may have been dropped (see park):
      // only a fresh empty read lets the connection park.
      st.drained = false;
      st.peer_ended = c->peer_ended;
      break;
    }
    next = drive(socket, routes, st);
  }
}

/// Serves a new connection: see serve().
template <class Socket>
net::awaitable<void> session(Socket socket, const router& routes) {
  connection_ptr<Socket> c;
  c.take();
  c->socket.emplace(std::move(socket));
  c->routes = &routes;
  return serve(std::move(c), session_state(), wait_for::nothing);
}

}  // namespace httpd::detail

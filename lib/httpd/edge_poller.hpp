// Readiness of parked TCP connections without a system call per request, on Linux's epoll.
// Only session.hpp includes this header.
#pragma once

#if defined(__linux__)
#  include <cstddef>
#  include <exception>
#  include <memory>
#  include <utility>

#  include <boost/asio/error.hpp>
#  include <boost/asio/posix/stream_descriptor.hpp>
#  include <sys/epoll.h>
#  include <unistd.h>

#  include "httpd/slots.hpp"

namespace httpd::detail {

/// Each connection's socket joins an epoll set of this thread once, edge-triggered, and only
/// that set waits in the I/O context, re-armed once per batch of ready connections. (Waiting on
/// each socket through the reactor would modify its registration every time.)
///
/// An edge is reported once, however much it covers. Bytes that arrive after a read are
/// reported again, so a read shorter than its buffer may let the connection park; but a read
/// that returns bytes leaves the peer's end of stream (or an error) behind it unread, and that
/// end, already reported, is never reported again. So every report that says the peer has
/// ended is kept in the connection (`peer_ended`), parked or not, and its session then reads
/// until the end instead of trusting a short read. A report for a connection that is not parked
/// is otherwise stale: its session reads before it parks again.
///
/// `Connection` has `socket` (an optional Asio TCP socket) and the flags `parked`, `polled` and
/// `peer_ended`; `Resume` serves a parked connection that became readable.
template <class Connection, void (*Resume)(pooled<Connection>)>
class edge_poller {
 public:
  using pointer = pooled<Connection>;
  using executor_type = typename Connection::socket_type::executor_type;

  /// The poller of the calling thread, or nullptr when the system gives none.
  static edge_poller* this_thread(const executor_type& executor) {
    thread_local std::unique_ptr<edge_poller> poller = make(executor);
    return poller.get();
  }

  edge_poller(const edge_poller&) = delete;
  edge_poller& operator=(const edge_poller&) = delete;

  /// Waits for `c` to become readable, then resumes it. Returns `c` back when it cannot be
  /// watched.
  pointer watch(pointer c) {
    if (!c->polled) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = &*c;
      if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, c->socket->native_handle(), &ev) != 0) {
        return c;
      }
      c->polled = true;
    }
    c->parked = true;
    (void)c.release();  // held by the registration until readiness or close_idle
    ++parked_;
    arm();
    return {};
  }

  /// Counts a parked connection that close_idle ended.
  void forget_one() noexcept { --parked_; }

 private:
  using descriptor = boost::asio::posix::basic_stream_descriptor<executor_type>;

  descriptor set_;
  std::size_t parked_ = 0;
  bool armed_ = false;
  bool collecting_ = false;  // connections of a batch park again before it ends: arm once

  explicit edge_poller(descriptor set) : set_(std::move(set)) {}

  static std::unique_ptr<edge_poller> make(const executor_type& executor) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      return nullptr;
    }
    boost::system::error_code ec;
    descriptor set(executor);
    set.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<edge_poller>(new edge_poller(std::move(set)));
  }

  void arm() {
    if (armed_ || collecting_ || parked_ == 0) {
      return;
    }
    armed_ = true;
    set_.async_wait(descriptor::wait_read, [this](const boost::system::error_code& ec) {
      armed_ = false;
      if (!ec) {
        collect();
      }
    });
  }

  // One batch per wake-up, then back to the reactor: a resumed connection is served at once,
  // until it waits again (see resume), so taking batches until the set is empty could keep the
  // thread from its reactor (and the connections waiting there, e.g. for room to write) while the
  // load lasts. Reports left in the set are taken on a later wake-up.
  //
  // The reports taken are the only ones their connections get: should serving one of them
  // throw, the others are still served and the set armed again before the exception goes on to
  // the thread's top.
  void collect() {
    epoll_event events[64];
    const int n = ::epoll_wait(set_.native_handle(), events, 64, 0);
    collecting_ = true;
    std::exception_ptr thrown;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        c->peer_ended = true;
      }
      if (c->parked) {
        --parked_;
        try {
          Resume(pointer::adopt(c));
        } catch (...) {
          if (!thrown) {
            thrown = std::current_exception();
          }
        }
      }
    }
    collecting_ = false;
    arm();
    if (thrown) {
      std::rethrow_exception(thrown);
    }
  }
};

}  // namespace httpd::detail
#endif

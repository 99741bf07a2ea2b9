// An in-memory connection with the socket interface the session uses (non-blocking read_some
// and write_some, async_wait, shutdown, close), so that tests and the fuzzer drive the same
// session code that serves TCP. The test holds the client's end, a memory_pipe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

namespace httpd::testing {

namespace net = boost::asio;
using boost::system::error_code;

/// Both ends of one connection. The client side is the test's: send(), close_client() and
/// the bytes received; the server side is a memory_socket. A wait counts as no work for the
/// I/O context, so that a session that would wait for ever lets run() return: call restart()
/// before running the context again.
class memory_pipe {
 public:
  explicit memory_pipe(net::any_io_executor executor) : executor_(std::move(executor)) {}

  /// The most bytes one read of the server returns, and one write takes; after a write the
  /// socket reports itself full once, so that the server's wait for room runs too.
  std::size_t read_size = std::numeric_limits<std::size_t>::max();
  std::size_t write_size = std::numeric_limits<std::size_t>::max();

  void send(std::string_view bytes) {
    input_.append(bytes);
    wake(read_waiter_, {});
  }
  void close_client() {
    client_closed_ = true;
    wake(read_waiter_, {});
  }
  [[nodiscard]] const std::string& received() const noexcept { return output_; }
  [[nodiscard]] bool server_closed() const noexcept { return server_closed_; }
  /// Whether the client would read the end of the stream: the server shut its side.
  [[nodiscard]] bool server_done_sending() const noexcept { return server_shut_ || server_closed_; }
  /// How many of the server's reads found nothing to read.
  [[nodiscard]] std::size_t empty_reads() const noexcept { return empty_reads_; }
  /// Whether the server waits for the client to send, holding nothing else.
  [[nodiscard]] bool server_waits_to_read() const noexcept { return read_waiter_.has_value(); }

 private:
  friend class memory_socket;
  using waiter = net::any_completion_handler<void(error_code)>;

  net::any_io_executor executor_;
  std::string input_;
  std::size_t read_at_ = 0;
  std::size_t empty_reads_ = 0;
  bool client_closed_ = false;
  std::string output_;
  bool full_ = false;
  bool server_shut_ = false;
  bool server_closed_ = false;
  // Held in optionals: the handler type's own assignment does not move in this Boost.
  std::optional<waiter> read_waiter_;
  std::optional<waiter> write_waiter_;

  [[nodiscard]] bool readable() const noexcept {
    return read_at_ < input_.size() || client_closed_ || server_closed_;
  }

  void wake(std::optional<waiter>& w, error_code ec) {
    if (!w) {
      return;
    }
    // One thread runs every test connection, so the I/O executor serves every handler.
    net::post(executor_, [h = std::move(*w), ec]() mutable { std::move(h)(ec); });
    w.reset();
  }

  template <class Handler>
  void wait(net::socket_base::wait_type what, Handler&& handler) {
    const bool read = what == net::socket_base::wait_read;
    std::optional<waiter>& slot = read ? read_waiter_ : write_waiter_;
    slot.emplace(std::forward<Handler>(handler));
    if (server_closed_) {
      wake(slot, net::error::operation_aborted);
    } else if (!read) {
      full_ = false;  // the client takes what was written
      wake(slot, {});
    } else if (readable()) {
      wake(slot, {});
    }
  }
};

/// The server's end of a memory_pipe.
class memory_socket {
 public:
  using executor_type = net::any_io_executor;

  explicit memory_socket(std::shared_ptr<memory_pipe> pipe) : pipe_(std::move(pipe)) {}

  [[nodiscard]] executor_type get_executor() const { return pipe_->executor_; }

  std::size_t read_some(net::mutable_buffer buffer, error_code& ec) {
    memory_pipe& p = *pipe_;
    ec = {};
    if (p.server_closed_) {
      ec = net::error::bad_descriptor;
      return 0;
    }
    if (p.read_at_ == p.input_.size()) {
      p.empty_reads_ += p.client_closed_ ? 0 : 1;
      ec = p.client_closed_ ? error_code(net::error::eof) : error_code(net::error::would_block);
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), p.read_size, p.input_.size() - p.read_at_});
    p.input_.copy(static_cast<char*>(buffer.data()), n, p.read_at_);
    p.read_at_ += n;
    return n;
  }

  std::size_t write_some(const std::array<net::const_buffer, 2>& buffers, error_code& ec) {
    memory_pipe& p = *pipe_;
    ec = {};
    if (p.server_closed_ || p.server_shut_) {
      ec = net::error::broken_pipe;
      return 0;
    }
    if (p.full_) {
      ec = net::error::would_block;
      return 0;
    }
    std::size_t room = p.write_size;
    std::size_t done = 0;
    for (const net::const_buffer& b : buffers) {
      const std::size_t n = std::min(room, b.size());
      p.output_.append(static_cast<const char*>(b.data()), n);
      room -= n;
      done += n;
    }
    p.full_ = p.write_size != std::numeric_limits<std::size_t>::max();
    return done;
  }

  template <class Token>
  auto async_wait(net::socket_base::wait_type what, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<memory_pipe> pipe, net::socket_base::wait_type w) {
          pipe->wait(w, std::move(handler));
        },
        token, pipe_, what);
  }

  void shutdown(net::socket_base::shutdown_type, error_code& ec) {
    ec = {};
    pipe_->server_shut_ = true;
  }

  void close(error_code& ec) {
    ec = {};
    memory_pipe& p = *pipe_;
    p.server_closed_ = true;
    p.wake(p.read_waiter_, net::error::operation_aborted);
    p.wake(p.write_waiter_, net::error::operation_aborted);
  }

 private:
  std::shared_ptr<memory_pipe> pipe_;
};

}  // namespace httpd::testing

// Serving on io_uring (Linux, with liburing): one ring per I/O thread, with a multishot receive
// per connection into a ring of provided buffers, so that an idle connection holds no buffer,
// and the connections handed over by one accepting thread. Sessions run the same drive()
// as on the epoll path, over uring_socket. Only server.cpp and its tests include this header.
// What it buys: 4 to 16% less CPU per request than epoll on the example page in three of four
// cells (none at N=4, c=256), and a quarter of the memory per idle connection
// (bench/http/run.sh with and without HTTPD_IO=epoll, paired runs, 21cf63c).
#pragma once

#if defined(HTTPD_HAVE_URING)
#  include <algorithm>
#  include <array>
#  include <cerrno>
#  include <chrono>
#  include <cstddef>
#  include <cstdint>
#  include <cstdlib>
#  include <cstring>
#  include <memory>
#  include <optional>
#  include <string>
#  include <thread>
#  include <utility>
#  include <vector>

#  include <boost/asio/any_completion_handler.hpp>
#  include <boost/asio/io_context.hpp>
#  include <boost/asio/post.hpp>
#  include <liburing.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <poll.h>
#  include <sys/ioctl.h>
#  include <sys/socket.h>
#  include <unistd.h>

#  include "httpd/httpd.hpp"
#  include "httpd/idle_list.hpp"

namespace httpd::detail {

namespace net = boost::asio;

class uring_loop;

/// What the ring's reports are of: the low bits of their data, above them the connection's
/// state (or, for a hand-over, the descriptor).
enum uring_op : std::uint64_t {
  op_receive = 2,
  op_poll = 3,
  op_handed = 5,     // a connection accepted for this ring
  op_hand = 6,       // a connection handed to a ring
  op_make_room = 7,  // a round of closing idle connections: above, its room_rounds
};

/// One connection's state on the ring. It outlives its socket until the ring holds no
/// operation of it any more. Small, since every idle connection has one: the bytes received
/// and not yet read are listed through the ring's buffers themselves (see uring_loop::held).
struct uring_peer {
  static constexpr std::uint16_t none = 0xffff;
  // Chunks held before receiving stops: a client that sends far ahead of its answers waits
  // in its socket, not in the ring's buffers.
  static constexpr std::uint16_t max_chunks = 8;
  using waiter = net::any_completion_handler<void(error_code)>;
  // Bytes kept for a connection that is busy writing, at most this many; then receiving
  // stops and the client waits in its socket.
  static constexpr std::size_t max_spilled = 16u << 10;
  // Only a session waiting mid-request or for room to write, or busy while bytes come, has
  // these.
  struct extras {
    std::optional<waiter> read;
    std::optional<waiter> write;
    // What came while the connection was not reading: copied out, so that no buffer of the
    // ring waits on a connection that does not read.
    std::string spill;
    std::size_t spill_at = 0;
  };

  uring_loop* loop = nullptr;
  void* owner = nullptr;  // the parked connection to resume on the next chunk
  void (*wake)(void*) = nullptr;
  std::unique_ptr<extras> waits;
  int fd = -1;
  int failure = 0;             // the error that ended receiving, after the chunks
  std::uint16_t first = none;  // the chunks, oldest first
  std::uint16_t last = none;
  std::uint16_t count = 0;
  bool receiving = false;  // a multishot receive is armed
  bool polling = false;    // a wait for write room is armed
  bool ended = false;      // end of stream or an error came, after the chunks
  bool closed = false;

  [[nodiscard]] std::size_t spilled() const noexcept {
    return waits ? waits->spill.size() - waits->spill_at : 0;
  }
  [[nodiscard]] bool readable() const noexcept { return count > 0 || ended || spilled() > 0; }
  [[nodiscard]] bool waiting_read() const noexcept { return waits && waits->read; }
  [[nodiscard]] bool waiting_write() const noexcept { return waits && waits->write; }
  extras& w() {
    if (!waits) {
      waits = std::make_unique<extras>();
    }
    return *waits;
  }
};

/// The ring of one I/O thread, its buffers and the loop that serves it beside the thread's
/// I/O context (which runs the coroutines of connections waiting mid-request).
class uring_loop {
 public:
  // Buffers hold what arrived until the loop reads it, within one turn mostly: a few per
  // thread serve hundreds of connections, and the memory they touch is not per connection.
  static constexpr unsigned buffer_count = 128;
  static constexpr unsigned buffer_size = 1024;
  static constexpr int group = 1;
  // Submissions go in whenever the queue is full, and reports past the completion queue wait
  // in the kernel: small queues cost nothing but their memory, which every thread keeps.
  static constexpr unsigned queue_size = 256;

  using new_connection = void (*)(uring_loop&, int fd);

  /// Whether this kernel offers what the loop needs.
  static bool available() {
    io_uring ring{};
    if (io_uring_queue_init(8, &ring, 0) != 0) {
      return false;
    }
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    // Multishot receive came with Linux 6.0, which no operation of its own tells: sending
    // without a copy came with it.
    bool ok = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_RECV) &&
              io_uring_opcode_supported(probe, IORING_OP_POLL_ADD) &&
              io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL) &&
              io_uring_opcode_supported(probe, IORING_OP_MSG_RING) &&
              io_uring_opcode_supported(probe, IORING_OP_SEND_ZC);
    if (probe != nullptr) {
      io_uring_free_probe(probe);
    }
    if (ok) {
      io_uring_buf_reg reg{};
      void* mem = nullptr;
      if (posix_memalign(&mem, 4096, 4096) != 0) {
        ok = false;
      } else {
        reg.ring_addr = reinterpret_cast<std::uintptr_t>(mem);
        reg.ring_entries = 8;
        reg.bgid = group;
        ok = io_uring_register_buf_ring(&ring, &reg, 0) == 0;
        std::free(mem);
      }
    }
    io_uring_queue_exit(&ring);
    return ok;
  }

  uring_loop(net::io_context& context, const router& routes, new_connection on_new)
      : context_(context), routes_(routes), on_new_(on_new) {}
  uring_loop(const uring_loop&) = delete;
  uring_loop& operator=(const uring_loop&) = delete;

  /// Sets up the ring and its buffers; false when the system gives none.
  bool open() {
    // Task work (receiving, mostly) runs only when the loop asks for completions: no
    // interruption of the thread while it serves.
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = queue_size * 4;
    if (io_uring_queue_init_params(queue_size, &ring_, &params) != 0) {
      params = io_uring_params{};
      params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
      params.cq_entries = queue_size * 4;
      if (io_uring_queue_init_params(queue_size, &ring_, &params) != 0) {
        return false;
      }
    }
    open_ = true;
    const std::size_t ring_bytes = buffer_count * sizeof(io_uring_buf);
    void* mem = nullptr;
    if (posix_memalign(&mem, 4096, ring_bytes) != 0) {
      return false;
    }
    bufs_ = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(bufs_);
    reg.ring_entries = buffer_count;
    reg.bgid = group;
    if (io_uring_register_buf_ring(&ring_, &reg, 0) != 0) {
      return false;
    }
    io_uring_buf_ring_init(bufs_);
    // Touched now: the buffers are the thread's fixed cost, taken once at start rather than
    // as connections first use them, so that memory that grows later is connections' own.
    storage_.reset(new char[std::size_t{buffer_count} * buffer_size]());
    held_.reset(new held[buffer_count]);
    for (unsigned i = 0; i < buffer_count; ++i) {
      io_uring_buf_ring_add(bufs_, storage_.get() + std::size_t{i} * buffer_size, buffer_size,
                            static_cast<unsigned short>(i), io_uring_buf_ring_mask(buffer_count),
                            static_cast<int>(i));
    }
    io_uring_buf_ring_advance(bufs_, static_cast<int>(buffer_count));
    return true;
  }

  /// The ring's descriptor, for the acceptor's messages (see uring_acceptor).
  [[nodiscard]] int ring_descriptor() const noexcept { return ring_.ring_fd; }

  ~uring_loop() {
    if (open_) {
      io_uring_queue_exit(&ring_);
    }
    std::free(bufs_);
    while (free_ != nullptr) {
      std::unique_ptr<uring_peer> p(free_);
      free_ = static_cast<uring_peer*>(p->owner);
    }
  }

  [[nodiscard]] net::io_context& context() const noexcept { return context_; }
  [[nodiscard]] const router& routes() const noexcept { return routes_; }

  /// Serves until the context stops.
  void run() {
    for (;;) {
      context_.poll();
      if (context_.stopped()) {
        return;
      }
      // Work posted to the context from other threads (its stop, mostly) rings no bell here:
      // the wait ends every 50 ms to look.
      __kernel_timespec wait{0, 50'000'000};
      io_uring_cqe* cqe = nullptr;
      (void)io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &wait, nullptr);
      // Each report is taken off before it is served, so that what serving throws loses none.
      while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
        const std::uint64_t data = cqe->user_data;
        const int res = cqe->res;
        const unsigned flags = cqe->flags;
        io_uring_cqe_seen(&ring_, cqe);
        complete(data, res, flags);
      }
      make_room();
    }
  }

  uring_peer* adopt(int fd) {
    uring_peer* p = free_;
    if (p != nullptr) {
      free_ = static_cast<uring_peer*>(p->owner);
      *p = uring_peer{};
    } else {
      p = new uring_peer;
    }
    p->loop = this;
    p->fd = fd;
    arm_receive(*p);
    return p;
  }

  // The socket's operations.
  std::size_t read(uring_peer& p, net::mutable_buffer out, error_code& ec) {
    ec = {};
    std::size_t done = 0;
    auto* to = static_cast<char*>(out.data());
    while (p.count > 0 && done < out.size()) {
      held& c = held_[p.first];
      const std::size_t n = std::min<std::size_t>(c.end - c.begin, out.size() - done);
      std::memcpy(to + done, storage_.get() + std::size_t{p.first} * buffer_size + c.begin, n);
      done += n;
      c.begin = static_cast<std::uint16_t>(c.begin + n);
      if (c.begin == c.end) {
        drop_first(p);
      }
    }
    if (done < out.size() && p.spilled() > 0) {
      uring_peer::extras& x = *p.waits;
      const std::size_t n = std::min(p.spilled(), out.size() - done);
      std::memcpy(to + done, x.spill.data() + x.spill_at, n);
      done += n;
      x.spill_at += n;
      if (x.spill_at == x.spill.size()) {
        std::string().swap(x.spill);
        x.spill_at = 0;
      }
    }
    if (done > 0) {
      return done;
    }
    if (p.ended) {
      ec = p.failure != 0 ? error_code(p.failure, boost::system::system_category())
                          : error_code(net::error::eof);
      return 0;
    }
    if (!p.receiving) {
      arm_receive(p);  // stopped when its chunks were many, or buffers ran out
    }
    ec = net::error::would_block;
    return 0;
  }

  void wait(uring_peer& p, net::socket_base::wait_type what, uring_peer::waiter h) {
    if (what == net::socket_base::wait_read) {
      if (p.readable() || p.closed) {
        finish(std::move(h), p.closed ? net::error::operation_aborted : error_code());
        return;
      }
      p.w().read.emplace(std::move(h));
      if (!p.receiving) {
        arm_receive(p);
      }
      return;
    }
    p.w().write.emplace(std::move(h));
    if (!p.polling) {
      io_uring_sqe* sqe = sqe_now();
      io_uring_prep_poll_add(sqe, p.fd, POLLOUT);
      io_uring_sqe_set_data64(sqe, tag(p, op_poll));
      p.polling = true;
    }
  }

  void close(uring_peer& p) {
    if (p.closed) {
      return;
    }
    p.closed = true;
    p.owner = nullptr;
    while (p.count > 0) {
      drop_first(p);
    }
    if (p.receiving || p.polling) {
      io_uring_sqe* sqe = sqe_now();
      io_uring_prep_cancel64(sqe, tag(p, op_receive), 0);
      io_uring_sqe_set_data64(sqe, 0);
      if (p.polling) {
        sqe = sqe_now();
        io_uring_prep_cancel64(sqe, tag(p, op_poll), 0);
        io_uring_sqe_set_data64(sqe, 0);
      }
    }
    ::close(p.fd);
    p.fd = -1;
    if (p.waiting_read()) {
      finish(std::move(*p.waits->read), net::error::operation_aborted);
      p.waits->read.reset();
    }
    if (p.waiting_write()) {
      finish(std::move(*p.waits->write), net::error::operation_aborted);
      p.waits->write.reset();
    }
    p.waits.reset();  // what was spilled, above all
    release_if_done(p);
  }

 private:
  static constexpr std::size_t idle_batch = 8;

  // A buffer's part of the chunks of its connection.
  struct held {
    std::uint16_t next;
    std::uint16_t begin;
    std::uint16_t end;
  };

  net::io_context& context_;
  const router& routes_;
  new_connection on_new_;
  io_uring ring_{};
  bool open_ = false;
  io_uring_buf_ring* bufs_ = nullptr;
  std::unique_ptr<char[]> storage_;
  std::unique_ptr<held[]> held_;
  uring_peer* free_ = nullptr;  // states done with, linked through `owner`
  // A round of closing idle connections asked and not run yet (see make_room).
  room_rounds* room_asked_ = nullptr;
  bool room_new_ones_too_ = false;

  static std::uint64_t tag(uring_peer& p, uring_op o) noexcept {
    return reinterpret_cast<std::uintptr_t>(&p) | o;
  }

  io_uring_sqe* sqe_now() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      (void)io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void arm_receive(uring_peer& p) {
    if (p.closed || p.ended || p.count >= uring_peer::max_chunks ||
        p.spilled() >= uring_peer::max_spilled) {
      return;
    }
    io_uring_sqe* sqe = sqe_now();
    io_uring_prep_recv_multishot(sqe, p.fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = group;
    io_uring_sqe_set_data64(sqe, tag(p, op_receive));
    p.receiving = true;
  }

  // Gives the oldest chunk's buffer back to the ring.
  void drop_first(uring_peer& p) noexcept {
    const std::uint16_t id = p.first;
    p.first = held_[id].next;
    if (--p.count == 0) {
      p.last = uring_peer::none;
    }
    recycle(id);
  }

  void recycle(std::uint16_t id) {
    io_uring_buf_ring_add(bufs_, storage_.get() + std::size_t{id} * buffer_size, buffer_size, id,
                          io_uring_buf_ring_mask(buffer_count), 0);
    io_uring_buf_ring_advance(bufs_, 1);
  }

  void finish(uring_peer::waiter h, error_code ec) {
    net::post(context_, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  void release_if_done(uring_peer& p) {
    if (p.closed && !p.receiving && !p.polling && p.owner == nullptr) {
      p.owner = free_;
      free_ = &p;
    }
  }

  // Runs the round asked, once every report at hand has been read: a receive reported after the
  // ask may carry the request of a connection that is listed idle, and that one is not idle.
  // Bytes still in a socket keep its connection too (see park).
  void make_room() {
    if (room_asked_ != nullptr) {
      room_rounds* const rounds = std::exchange(room_asked_, nullptr);
      rounds->ran(idle_list::this_thread().close_oldest(idle_batch, room_new_ones_too_));
    }
  }

  void complete(std::uint64_t data, int res, unsigned flags) {
    const std::uint64_t o = data & 7;
    if (o == op_handed) {
      on_new_(*this, res);
      return;
    }
    if (o == op_make_room) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the acceptor's room_rounds, tagged
      room_asked_ = reinterpret_cast<room_rounds*>(data & ~std::uint64_t{7});
      room_new_ones_too_ = res != 0;
      return;
    }
    if (data == 0) {
      return;  // a cancellation's own report
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a report's data is its state's address, tagged
    auto& p = *reinterpret_cast<uring_peer*>(data & ~std::uint64_t{7});
    if (o == op_poll) {
      p.polling = false;
      if (p.waiting_write()) {
        finish(std::move(*p.waits->write), res < 0 && res != -ECANCELED
                                               ? error_code(-res, boost::system::system_category())
                                               : error_code());
        p.waits->write.reset();
      }
      release_if_done(p);
      return;
    }
    // A receive.
    const bool more = (flags & IORING_CQE_F_MORE) != 0;
    if (!more) {
      p.receiving = false;
    }
    if (res > 0 && (flags & IORING_CQE_F_BUFFER) != 0) {
      const auto id = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
      if (p.closed) {
        recycle(id);
      } else if (p.spilled() > 0 || (p.owner == nullptr && !p.waiting_read())) {
        uring_peer::extras& x = p.w();
        x.spill.append(storage_.get() + std::size_t{id} * buffer_size,
                       static_cast<std::size_t>(res));
        recycle(id);
        if (p.spilled() >= uring_peer::max_spilled && p.receiving) {
          io_uring_sqe* sqe = sqe_now();
          io_uring_prep_cancel64(sqe, tag(p, op_receive), 0);
          io_uring_sqe_set_data64(sqe, 0);
        }
      } else {
        held_[id] = {uring_peer::none, 0, static_cast<std::uint16_t>(res)};
        if (p.count == 0) {
          p.first = id;
        } else {
          held_[p.last].next = id;
        }
        p.last = id;
        ++p.count;
        if (p.count == uring_peer::max_chunks && p.receiving) {
          io_uring_sqe* sqe = sqe_now();
          io_uring_prep_cancel64(sqe, tag(p, op_receive), 0);
          io_uring_sqe_set_data64(sqe, 0);
        }
      }
    } else if (res == 0) {
      p.ended = true;
    } else if (res == -ENOBUFS) {
      // Out of buffers: receiving starts again when the connection is read.
    } else if (res < 0 && res != -ECANCELED) {
      p.ended = true;
      p.failure = -res;
    }
    if (p.closed) {
      release_if_done(p);
      return;
    }
    if (!more && !p.receiving && !p.ended && res == -ENOBUFS && p.count == 0) {
      // Nothing to read it from: try again once buffers are back.
      if (p.owner != nullptr || p.waiting_read()) {
        arm_receive(p);
      }
    }
    if (!p.readable()) {
      return;
    }
    if (p.waiting_read()) {
      finish(std::move(*p.waits->read), {});
      p.waits->read.reset();
    } else if (p.owner != nullptr) {
      void* owner = std::exchange(p.owner, nullptr);
      p.wake(owner);
    }
  }
};

/// A connection's socket on the ring, with the interface drive() uses.
class uring_socket {
 public:
  using executor_type = net::io_context::executor_type;

  explicit uring_socket(uring_peer* p) noexcept : p_(p) {}
  uring_socket(uring_socket&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  uring_socket& operator=(uring_socket&&) = delete;
  uring_socket(const uring_socket&) = delete;
  uring_socket& operator=(const uring_socket&) = delete;
  ~uring_socket() {
    // Only handing a waiting session its abort can throw (no memory to post it), and no
    // session waits on a socket that is being destroyed.
    try {
      error_code ec;
      close(ec);
    } catch (...) {
    }
  }

  [[nodiscard]] executor_type get_executor() const { return p_->loop->context().get_executor(); }

  std::size_t read_some(net::mutable_buffer buffer, error_code& ec) {
    if (p_ == nullptr || p_->closed) {
      ec = net::error::bad_descriptor;
      return 0;
    }
    return p_->loop->read(*p_, buffer, ec);
  }

  std::size_t write_some(const std::array<net::const_buffer, 2>& buffers, error_code& ec) {
    ec = {};
    if (p_ == nullptr || p_->closed) {
      ec = net::error::bad_descriptor;
      return 0;
    }
    iovec parts[2];
    msghdr msg{};
    int n = 0;
    for (const net::const_buffer& b : buffers) {
      if (b.size() != 0) {
        parts[n].iov_base = const_cast<void*>(b.data());
        parts[n].iov_len = b.size();
        ++n;
      }
    }
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    const ssize_t sent = ::sendmsg(p_->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<std::size_t>(sent);
  }

  template <class Token>
  auto async_wait(net::socket_base::wait_type what, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [](auto handler, uring_peer* p, net::socket_base::wait_type w) {
          p->loop->wait(*p, w, uring_peer::waiter(std::move(handler)));
        },
        token, p_, what);
  }

  void shutdown(net::socket_base::shutdown_type what, error_code& ec) {
    ec = {};
    if (p_ != nullptr && !p_->closed) {
      (void)::shutdown(p_->fd, what == net::socket_base::shutdown_send      ? SHUT_WR
                               : what == net::socket_base::shutdown_receive ? SHUT_RD
                                                                            : SHUT_RDWR);
    }
  }

  void close(error_code& ec) {
    ec = {};
    if (p_ != nullptr) {
      p_->loop->close(*p_);
      p_ = nullptr;
    }
  }

  /// Whether a read would find something: bytes, or the end.
  [[nodiscard]] bool readable() const noexcept { return p_ != nullptr && p_->readable(); }

  /// The bytes that wait in the socket itself, not received into the ring yet.
  std::size_t available(error_code& ec) const {
    ec = {};
    int n = 0;
    if (p_ == nullptr || p_->closed || ::ioctl(p_->fd, FIONREAD, &n) != 0) {
      ec = p_ == nullptr || p_->closed ? error_code(net::error::bad_descriptor)
                                       : error_code(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  /// Resumes `owner` through `wake` on the next bytes or the end.
  void park(void* owner, void (*wake)(void*)) noexcept {
    p_->owner = owner;
    p_->wake = wake;
  }

 private:
  uring_peer* p_;
};

/// Accepts on the listener, blocking, and hands each connection to the rings in turn. The
/// listener stays the process's own, outside every ring, so that it closes the moment the
/// process ends: a ring's requests are torn down after the process and would keep the port
/// bound for a while, failing a restart.
class uring_acceptor {
 public:
  explicit uring_acceptor(std::vector<uring_loop*> rings) : rings_(std::move(rings)) {}
  uring_acceptor(const uring_acceptor&) = delete;
  uring_acceptor& operator=(const uring_acceptor&) = delete;
  ~uring_acceptor() {
    if (open_) {
      io_uring_queue_exit(&ring_);
    }
  }

  bool open() {
    open_ = io_uring_queue_init(64, &ring_, 0) == 0;
    return open_;
  }

  /// Accepts until accepting fails for good; returns that error.
  error_code run(int listener) {
    using namespace std::chrono_literals;
    const auto pause_min = 5ms;
    const auto pause_max = 1000ms;
    // Once closing idle connections frees descriptors, accepting is tried again soon.
    const auto pause_after_room = 1ms;
    std::chrono::milliseconds pause{0};
    std::size_t closed_seen = 0;
    std::size_t next = 0;
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT ||
            e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
            e == ENETUNREACH) {
          continue;  // the connection's own failure
        }
        if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) {
          return {e, boost::system::system_category()};
        }
        const std::size_t closed_now = rounds_.closed();
        const bool made_room = closed_now != closed_seen;
        closed_seen = closed_now;
        const std::optional<bool> new_ones_too = rounds_.next();
        if ((e == EMFILE || e == ENFILE) && new_ones_too) {
          // Out of descriptors: every ring closes the connections idle the longest, a few at a
          // time, those with an answer first (see room_rounds).
          const std::uint64_t ask = reinterpret_cast<std::uintptr_t>(&rounds_) | op_make_room;
          std::size_t reached = 0;
          for (uring_loop* r : rings_) {
            reached += send(r->ring_descriptor(), *new_ones_too ? 1u : 0u, ask) ? 1u : 0u;
          }
          rounds_.asked(reached);
        }
        pause = made_room            ? pause_after_room
                : pause.count() == 0 ? pause_min
                                     : std::min<std::chrono::milliseconds>(pause * 2, pause_max);
        std::this_thread::sleep_for(pause);
        continue;
      }
      pause = std::chrono::milliseconds(0);
      rounds_.ended();
      const int one = 1;
      // Responses go out in one write each; Nagle's delay would only hold them back.
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!send(rings_[next]->ring_descriptor(), static_cast<unsigned>(fd), op_handed)) {
        ::close(fd);
      }
      next = (next + 1) % rings_.size();
    }
  }

 private:
  std::vector<uring_loop*> rings_;
  io_uring ring_{};
  bool open_ = false;
  room_rounds rounds_;  // outlives the rings' threads, which are joined first (serve_on_rings)

  // Posts a report with `data` and `value` to the ring `target`; false when it could not.
  bool send(int target, unsigned value, std::uint64_t data) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      return false;
    }
    io_uring_prep_msg_ring(sqe, target, value, data, 0);
    io_uring_sqe_set_data64(sqe, 0);
    io_uring_cqe* cqe = nullptr;
    if (io_uring_submit_and_wait(&ring_, 1) < 0 || io_uring_wait_cqe(&ring_, &cqe) != 0) {
      return false;
    }
    const bool ok = cqe->res >= 0;
    io_uring_cqe_seen(&ring_, cqe);
    return ok;
  }
};

}  // namespace httpd::detail
#endif

// The io_uring loop when descriptors run short: a round of closing idle connections keeps every
// connection whose request has come, wherever it waits. Its turns are held at will (a handler
// of its I/O context that blocks), so that what it meets in one turn is certain.
#include "httpd/session.hpp"
// After the session, as in the server: the ring's socket is one that sessions drive.
#include "httpd/uring.hpp"

#if defined(HTTPD_HAVE_URING)
#  include <chrono>
#  include <cstdint>
#  include <future>
#  include <string>
#  include <thread>
#  include <vector>

#  include <arpa/inet.h>
#  include <boost/asio/executor_work_guard.hpp>
#  include <gtest/gtest.h>
#  include <liburing.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>

namespace {

namespace net = boost::asio;
using namespace httpd::detail;

constexpr std::string_view get_home = "GET /home HTTP/1.1\r\nHost: a\r\n\r\n";

void home(const httpd::request&, httpd::response& r) {
  r.body.append("home\n");
}

// As the server takes a connection handed to a ring.
void new_connection(uring_loop& loop, int fd) {
  connection_ptr<uring_socket> c;
  c.take();
  c->socket.emplace(loop.adopt(fd));
  c->routes = &loop.routes();
  resume(std::move(c));
}

// One loop on a thread of its own, with a listener to make its connections from and a ring to
// send it the acceptor's reports.
struct held_loop {
  httpd::router routes;
  net::io_context context{1};
  int listener = -1;
  sockaddr_in address{};
  io_uring sender{};
  int ring_fd = -1;
  std::thread thread;
  std::promise<int> started;

  held_loop() {
    routes.handle("/home", home);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(io_uring_queue_init(8, &sender, 0), 0);
    std::future<int> opened = started.get_future();
    thread = std::thread([this] {
      auto guard = net::make_work_guard(context);
      (void)idle_list::this_thread();
      uring_loop loop(context, routes, &new_connection);
      const bool open = loop.open();
      started.set_value(open ? loop.ring_descriptor() : -1);
      if (open) {
        loop.run();
      }
    });
    ring_fd = opened.get();
  }
  held_loop(const held_loop&) = delete;
  held_loop& operator=(const held_loop&) = delete;
  ~held_loop() {
    context.stop();
    thread.join();
    io_uring_queue_exit(&sender);
    ::close(listener);
  }

  // A client that has sent `request`, and the server's side of it, accepted.
  std::pair<int, int> connect(std::string_view request) const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return {client, ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
  }

  // Posts a report to the loop's ring as the acceptor does.
  void send(unsigned value, std::uint64_t data) {
    io_uring_sqe* sqe = io_uring_get_sqe(&sender);
    io_uring_prep_msg_ring(sqe, ring_fd, value, data, 0);
    ASSERT_EQ(io_uring_submit_and_wait(&sender, 1), 1);
    io_uring_cqe* cqe = nullptr;
    ASSERT_EQ(io_uring_wait_cqe(&sender, &cqe), 0);
    EXPECT_GE(cqe->res, 0);
    io_uring_cqe_seen(&sender, cqe);
  }

  // Lets the loop run a few whole turns, so that nothing is left in flight when it stops (the
  // ends of closed connections read, their cancellations reported): a round of making room,
  // run at the end of a turn, tells each.
  void settle() {
    room_rounds turns;
    const std::uint64_t ask = reinterpret_cast<std::uintptr_t>(&turns) | op_make_room;
    for (int turn = 0; turn < 3; ++turn) {
      (void)turns.next();
      send(0, ask);
      turns.asked(1);
      for (int wait = 0; wait < 5000 && !turns.next(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // Holds the loop between two turns until the returned promise is kept.
  std::promise<void> hold() {
    std::promise<void> release;
    std::promise<void> held;
    std::future<void> is_held = held.get_future();
    net::post(context, [held = std::move(held), until = release.get_future()]() mutable {
      held.set_value();
      until.wait();
    });
    is_held.wait();
    return release;
  }
};

// What the client reads within `ms` (bounded, not timed): the response, or "" for the end.
std::string answer(int client, int ms = 5000) {
  std::string in;
  char buffer[4096];
  while (in.find("home\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) {
      return in + "(nothing came)";
    }
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return in;
    }
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return in;
}

// Rounds of closing idle connections that meet, in the same turn of the loop, a new connection
// whose request waits in its socket, and then the next request of an idle one: both are kept
// and served, while the answered idle connections with nothing to read are closed.
TEST(uring, making_room_keeps_the_connections_whose_request_has_come) {
  if (!uring_loop::available()) {
    GTEST_SKIP() << "this kernel offers no io_uring loop";
  }
  held_loop loop;
  ASSERT_GE(loop.ring_fd, 0);
  room_rounds rounds;
  const std::uint64_t make_room = reinterpret_cast<std::uintptr_t>(&rounds) | op_make_room;
  std::vector<int> clients;
  const auto served = [&](bool with_round, bool new_ones_too) {
    std::promise<void> release = loop.hold();
    const auto [client, fd] = loop.connect(get_home);
    clients.push_back(client);
    loop.send(static_cast<unsigned>(fd), op_handed);
    if (with_round) {
      EXPECT_TRUE(rounds.next().has_value());
      loop.send(new_ones_too ? 1u : 0u, make_room);
      rounds.asked(1);
    }
    release.set_value();
    return answer(client).substr(0, 17) == "HTTP/1.1 200 OK\r\n";
  };

  ASSERT_TRUE(served(false, false));
  // Handed over in the turn of a round that closes new connections too: it has yet to be read
  // from, and its request is in the socket.
  EXPECT_TRUE(served(true, true));
  EXPECT_EQ(answer(clients[0]), "");  // idle, answered: closed
  EXPECT_EQ(rounds.closed(), 1u);
  // And in that of a round of answered connections only.
  EXPECT_TRUE(served(true, false));
  EXPECT_EQ(answer(clients[1]), "");
  EXPECT_EQ(rounds.closed(), 2u);

  // An idle connection whose next request comes in the turn of a round, after it.
  std::promise<void> release = loop.hold();
  EXPECT_TRUE(rounds.next().has_value());
  loop.send(0, make_room);
  rounds.asked(1);
  ASSERT_EQ(::send(clients[2], get_home.data(), get_home.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get_home.size()));
  release.set_value();
  EXPECT_EQ(answer(clients[2]).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  for (const int c : clients) {
    ::close(c);
  }
  loop.settle();
}

}  // namespace
#endif

#include "httpd/httpd.hpp"

// listen_and_serve over loopback sockets: keep-alive, large writes, closing after a bad
// request, connections that end as their clients end them, idle connections closed and a
// shortage waited out when descriptors run short, and the errors that end serving.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#if defined(__linux__)
#  include <filesystem>

#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#endif
#if !defined(_WIN32)
#  include <poll.h>
#  include <signal.h>
#  include <sys/resource.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#  define SANITIZED_BUILD 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define SANITIZED_BUILD 1
#  endif
#endif

namespace {

namespace net = boost::asio;
using net::ip::tcp;

std::atomic<unsigned short> listening_port{0};

void home(const httpd::request&, httpd::response& r) {
  r.body.append("<!DOCTYPE html><p>home</p>\n");
}

void large(const httpd::request&, httpd::response& r) {
  r.content_type = "application/octet-stream";
  r.body.assign(8u << 20, 'z');
}

// Serving may throw (Asio does when memory or descriptors run short); so does this handler.
void throwing(const httpd::request&, httpd::response&) {
  throw std::runtime_error("handler failed on purpose");
}

// One server for the whole test program, on a free loopback port; it serves until the
// process ends.
unsigned short server_port() {
  static const unsigned short port = [] {
    static httpd::router routes;
    routes.handle("/home", home);
    routes.handle("/large", large);
    routes.handle("/throw", throwing);
    std::thread([] {
      const httpd::error e = httpd::listen_and_serve("127.0.0.1:0", &routes,
                                                     [](unsigned short p) { listening_port = p; });
      ADD_FAILURE() << "serving ended: " << e.message();
    }).detach();
    for (int i = 0; i < 500 && listening_port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return listening_port.load();
  }();
  return port;
}

// One context for every client socket of the tests: their calls are all synchronous.
net::io_context& client_context() {
  static net::io_context context;
  return context;
}

struct client {
  tcp::socket socket{client_context()};

  explicit client(unsigned short port) {
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    net::write(socket, net::buffer(bytes.data(), bytes.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Reads one response framed by Content-Length (or ended by the server closing).
  std::string response() {
    std::string in = std::move(leftover);
    leftover.clear();
    boost::system::error_code ec;
    std::size_t head_end = std::string::npos;
    char chunk[65536];
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t n = socket.read_some(net::buffer(chunk), ec);
      if (ec) {
        return in;
      }
      in.append(chunk, n);
    }
    const std::size_t at = in.find("Content-Length: ");
    std::size_t length = 0;
    if (at != std::string::npos && at < head_end) {
      length = std::stoul(in.substr(at + 16));
    }
    const std::size_t total = head_end + 4 + length;
    while (in.size() < total) {
      const std::size_t n = socket.read_some(net::buffer(chunk), ec);
      if (ec) {
        return in;
      }
      in.append(chunk, n);
    }
    leftover = in.substr(total);
    in.resize(total);
    return in;
  }

  std::string leftover;
};

TEST(server, serves_over_loopback_with_keep_alive) {
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  client c(port);
  c.send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string r = c.response();
  EXPECT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\n\r\n<!DOCTYPE html><p>home</p>\n"), std::string::npos);

  // After idling, the connection serves again (what it holds meanwhile: session_test).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  r = c.response();
  EXPECT_EQ(r.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");

  // Pipelined, in one write.
  c.send("GET /home HTTP/1.1\r\nHost: a\r\n\r\nGET //home HTTP/1.1\r\nHost: a\r\n\r\n");
  r = c.response();
  EXPECT_EQ(r.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  r = c.response();
  EXPECT_EQ(r.substr(0, 32), "HTTP/1.1 301 Moved Permanently\r\n");
}

TEST(server, writes_a_response_larger_than_the_socket_buffer) {
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  client c(port);
  c.send("GET /large HTTP/1.1\r\nHost: a\r\n\r\nGET /home HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server's writes block
  const std::string r = c.response();
  ASSERT_GE(r.size(), 8u << 20);
  EXPECT_EQ(r.substr(r.size() - 4), "zzzz");
  const std::string next = c.response();
  EXPECT_EQ(next.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// Requests that come while the answer before them is still being written are all kept, in
// order, however many: more than the server holds for a busy connection waits in the socket.
TEST(server, keeps_every_request_sent_while_an_answer_is_written) {
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  client c(port);
  // More than the sockets' buffers take, so that the server waits to write.
  constexpr int large_answers = 3;
  for (int i = 0; i < large_answers; ++i) {
    c.send("GET /large HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  constexpr int pipelined = 2000;  // about 60 KB of requests
  std::string requests;
  for (int i = 0; i < pipelined; ++i) {
    requests += i % 2 == 0 ? "GET /home HTTP/1.1\r\nHost: a\r\n\r\n"
                           : "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n";
  }
  c.send(requests);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < large_answers; ++i) {
    ASSERT_GE(c.response().size(), 8u << 20);
  }
  for (int i = 0; i < pipelined; ++i) {
    const std::string r = c.response();
    ASSERT_EQ(r.substr(0, 12), i % 2 == 0 ? "HTTP/1.1 200" : "HTTP/1.1 404") << "answer " << i;
  }
}

TEST(server, a_bad_request_gets_400_and_the_close) {
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  client c(port);
  c.send("GET /home HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
  const std::string r = c.response();
  EXPECT_EQ(r.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  char byte;
  boost::system::error_code ec;
  c.socket.read_some(net::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
}

TEST(server, a_taken_port_ends_serving_with_the_error) {
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const httpd::error e = httpd::listen_and_serve(address);
  // The same words on every system, not the system's own (Windows words it in its language).
  EXPECT_EQ(e.message(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(httpd::listen_and_serve("127.0.0.1").message(),
            "listen tcp 127.0.0.1: missing port in address");
  EXPECT_EQ(httpd::listen_and_serve(":http").message(), "listen tcp :http: unknown port");
}

#if defined(__linux__)
// The descriptors this process holds: the test's clients and the server's sockets.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Waits up to 2 s for the process to hold at most `count` descriptors; returns how many it
// holds.
std::size_t descriptors_down_to(std::size_t count) {
  std::size_t now = open_descriptors();
  for (int i = 0; i < 200 && now > count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = open_descriptors();
  }
  return now;
}

// The descriptors this process holds once the server has closed what its clients closed: the
// count no longer falls.
std::size_t settled_descriptors() {
  std::size_t now = open_descriptors();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t later = open_descriptors();
    if (later == now) {
      break;
    }
    now = later;
  }
  return now;
}

// A client on a plain socket, so that it can hold its bytes back (TCP_CORK), shut its sending
// side or reset the connection exactly when a case wants.
struct raw_client {
  int fd = -1;

  // `window`: the size of the receive buffer, when not 0.
  raw_client(unsigned short port, int window) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && window > 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;
  ~raw_client() {
    if (fd >= 0) {
      ::close(fd);
    }
  }

  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Holds what is sent until uncorked or shut: then the bytes and the end go in one segment.
  void cork(bool on) const {
    const int value = on ? 1 : 0;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // Reads until the server's end of stream; false when it does not come within `wait_ms`.
  bool read_to_end(std::string& in, int wait_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    char chunk[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return false;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return n == 0;
      }
      in.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads one response framed by Content-Length.
  bool read_response(std::string& in, int wait_ms) const {
    char chunk[65536];
    for (;;) {
      const std::size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        const std::size_t total =
            head_end + 4 + (at < head_end ? std::stoul(in.substr(at + 16)) : 0);
        if (in.size() >= total) {
          in.erase(0, total);
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) != 1) {
        return false;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return false;
      }
      in.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

// How many whole 200 responses `in` holds, one after the other; -1 when anything else is there.
int whole_responses(std::string_view in) {
  int count = 0;
  while (!in.empty()) {
    const std::size_t head_end = in.find("\r\n\r\n");
    const std::size_t at = in.find("Content-Length: ");
    if (head_end == std::string_view::npos || at > head_end ||
        in.substr(0, 17) != "HTTP/1.1 200 OK\r\n") {
      return -1;
    }
    const std::size_t total = head_end + 4 + std::stoul(std::string(in.substr(at + 16, 12)));
    if (in.size() < total) {
      return -1;
    }
    in.remove_prefix(total);
    ++count;
  }
  return count;
}

// How a client ends its connection, with the request it sends last.
struct ending {
  const char* name;
  bool idle_first;    // one exchange first, so that the connection has parked before
  bool corked;        // the last request and the end arrive in one segment
  bool reset;         // the client resets the connection instead of shutting its side
  int requests;       // requests sent at once before the end
  const char* path;   // what they ask for
  int read_delay_ms;  // the client reads only after this pause (the answer is being written)
  int per_thread;     // connections per client thread
};

// Every connection whose client sends its last requests and then ends its side gets whole
// answers and then the server's end of stream; one that is reset is closed too. Afterwards the
// server holds none of their sockets. Each case runs thousands of connections from several
// threads, enough to meet a race of one in a thousand.
TEST(server, connections_end_as_their_clients_end_them) {
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  static constexpr ending endings[] = {
      {"request then half-close", false, false, false, 1, "/home", 0, 500},
      {"request and half-close in one segment", false, true, false, 1, "/home", 0, 250},
      {"after idling, request and half-close in one segment", true, true, false, 1, "/home", 0,
       250},
      {"after idling, pipelined requests then half-close", true, true, false, 3, "/home", 0, 250},
      {"half-close while a large answer is written", true, false, false, 1, "/large", 20, 8},
      {"after idling, request then reset", true, false, true, 1, "/home", 0, 250},
      {"after idling, reset alone", true, true, true, 0, "/home", 0, 250},
  };
  constexpr int threads = 8;
  // Every I/O thread has served once, so that what it keeps for good is counted below.
  {
    std::vector<std::unique_ptr<client>> warm;
    for (int i = 0; i < 64; ++i) {
      warm.push_back(std::make_unique<client>(port));
      warm.back()->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_EQ(warm.back()->response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
  }
  for (const ending& e : endings) {
    const std::size_t before = settled_descriptors();
    std::atomic<int> failed{0};
    std::atomic<int> first_failure{-1};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < e.per_thread; ++i) {
          raw_client c(port, e.read_delay_ms > 0 ? 16384 : 0);
          bool ok = c.fd >= 0;
          std::string in;
          if (ok && e.idle_first) {
            ok = c.send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n") && c.read_response(in, 2000);
            ok = ok && in.empty();
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // let it park
          }
          std::string last;
          for (int r = 0; r < e.requests; ++r) {
            last.append("GET ").append(e.path).append(" HTTP/1.1\r\nHost: a\r\n\r\n");
          }
          c.cork(e.corked);
          ok = ok && c.send(last);
          if (e.reset) {
            const linger abort_now{1, 0};
            (void)::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
            ::close(c.fd);
            c.fd = -1;
          } else {
            ok = ok && ::shutdown(c.fd, SHUT_WR) == 0;
            if (e.read_delay_ms > 0) {
              std::this_thread::sleep_for(std::chrono::milliseconds(e.read_delay_ms));
            }
            ok = ok && c.read_to_end(in, 1000) && whole_responses(in) == e.requests;
          }
          if (!ok) {
            int none = -1;
            first_failure.compare_exchange_strong(none, t * e.per_thread + i);
            ++failed;
            return;  // a lost end costs a wait: one per thread is enough to tell
          }
        }
      });
    }
    for (auto& thread : clients) {
      thread.join();
    }
    EXPECT_EQ(failed.load(), 0) << e.name << ": first at connection " << first_failure.load();
    EXPECT_EQ(descriptors_down_to(before), before) << e.name << ": sockets left open";
  }
}
#endif

#if !defined(_WIN32)
// A server in a child process whose hard limit of descriptors is small, so that running out
// is certain and harms nothing else. Killed when the test ends.
struct limited_server {
  pid_t pid = -1;
  unsigned short port = 0;

  explicit limited_server(rlim_t descriptors) {
    int port_pipe[2];
    if (pipe(port_pipe) != 0) {
      return;
    }
    pid = fork();
    if (pid == 0) {
      static int port_fd = port_pipe[1];
      // What the test process has open is none of the server's: the limit is all its own.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != port_fd) {
          close(fd);
        }
      }
      rlimit limit{descriptors, descriptors};
      setrlimit(RLIMIT_NOFILE, &limit);
      static httpd::router routes;
      routes.handle("/home", home);
      const httpd::error e = httpd::listen_and_serve(
          "127.0.0.1:0", &routes, [](unsigned short p) { (void)!write(port_fd, &p, sizeof p); });
      std::fprintf(stderr, "serving ended: %s\n", e.message().c_str());
      _exit(1);
    }
    close(port_pipe[1]);
    pollfd ready{port_pipe[0], POLLIN, 0};
    if (pid > 0 && poll(&ready, 1, 10000) == 1 &&
        read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
      port = 0;
    }
    close(port_pipe[0]);
  }
  limited_server(const limited_server&) = delete;
  limited_server& operator=(const limited_server&) = delete;
  ~limited_server() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  [[nodiscard]] bool serving() const {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
};

bool readable_within(client& c, int wait_ms) {
  pollfd p{c.socket.native_handle(), POLLIN, 0};
  return poll(&p, 1, wait_ms) == 1;
}

// Whether the server closed `c`: it reads the end of the stream.
bool closed_by_server(client& c) {
  if (!readable_within(c, 0)) {
    return false;
  }
  char byte;
  boost::system::error_code ec;
  c.socket.read_some(net::buffer(&byte, 1), ec);
  return ec == net::error::eof;
}

// What serving a connection throws ends that connection only: its I/O thread logs one dated
// line and serves on, the other connections it has parked included. Both ways a request is
// served throw: on a connection that was parked, and on a new one.
TEST(server, an_exception_in_serving_ends_only_its_connection) {
  const unsigned short port = server_port();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<client>> parked;
  for (int i = 0; i < 64; ++i) {
    parked.push_back(std::make_unique<client>(port));
    parked.back()->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(parked.back()->response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all of them parked
  ::testing::internal::CaptureStderr();
  std::vector<client*> failing;
  std::vector<std::unique_ptr<client>> fresh;
  for (int i = 0; i < 32; ++i) {
    failing.push_back(parked[static_cast<std::size_t>(i)].get());
  }
  for (int i = 0; i < 8; ++i) {
    fresh.push_back(std::make_unique<client>(port));
    failing.push_back(fresh.back().get());
  }
  for (client* c : failing) {
    c->send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  for (client* c : failing) {
    ASSERT_TRUE(readable_within(*c, 2000));
    char byte;
    boost::system::error_code ec;
    c->socket.read_some(net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the connection goes on after its handler threw";
  }
  for (std::size_t i = 32; i < parked.size(); ++i) {
    parked[i]->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(readable_within(*parked[i], 2000)) << "parked connection " << i << " not served";
    EXPECT_EQ(parked[i]->response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: I/O thread: handler failed on purpose)")))
      << log;
}

// Out of descriptors, the server closes the connections idle the longest so that new clients
// are served at once; connections with a request in progress are never closed.
TEST(server, makes_room_for_new_clients_by_closing_the_longest_idle) {
#  if defined(SANITIZED_BUILD)
  // The sanitizers' type checks open files of their own and fail when none are left.
  GTEST_SKIP() << "needs a build without sanitizers";
#  endif
  const limited_server server(256);
  ASSERT_NE(server.port, 0);
  std::vector<std::unique_ptr<client>> busy;
  for (int i = 0; i < 10; ++i) {
    busy.push_back(std::make_unique<client>(server.port));
    busy.back()->send("GET /home HTTP/1.1\r\nHost: a\r\n");
  }
  // More clients than the server has descriptors, one after the other, each left idle.
  std::vector<std::unique_ptr<client>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<client>(server.port));
    idle.back()->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(readable_within(*idle.back(), 1000)) << "client " << i << " not served in 1 s";
    ASSERT_EQ(idle.back()->response().substr(0, 17), "HTTP/1.1 200 OK\r\n") << i;
  }
  int closed = 0;
  for (auto& c : idle) {
    closed += closed_by_server(*c) ? 1 : 0;
  }
  EXPECT_GT(closed, 0);
  EXPECT_FALSE(closed_by_server(*idle.back()));
  for (auto& c : busy) {
    ASSERT_FALSE(closed_by_server(*c));
    c->send("\r\n");
    EXPECT_EQ(c->response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
  EXPECT_TRUE(server.serving());
}

// A burst of clients at start-up, with few descriptors: every I/O thread has what it keeps
// for serving before the first connection, so the server never aborts for a descriptor of its
// own, starts fewer threads when the limit asks for it, and serves every client.
TEST(server, serves_a_burst_at_start_up_with_few_descriptors) {
#  if defined(SANITIZED_BUILD)
  GTEST_SKIP() << "needs a build without sanitizers";
#  endif
  for (int round = 0; round < 5; ++round) {
    const limited_server server(64);
    ASSERT_NE(server.port, 0);
    std::vector<std::unique_ptr<client>> burst;
    for (int i = 0; i < 120; ++i) {
      burst.push_back(std::make_unique<client>(server.port));
      burst.back()->send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    for (std::size_t i = 0; i < burst.size(); ++i) {
      ASSERT_TRUE(readable_within(*burst[i], 5000)) << "round " << round << ", client " << i;
      ASSERT_EQ(burst[i]->response().substr(0, 17), "HTTP/1.1 200 OK\r\n")
          << "round " << round << ", client " << i;
    }
    EXPECT_TRUE(server.serving()) << "round " << round;
  }
}

// With every descriptor held by a request in progress, accepting pauses instead of ending
// serving, and a waiting client is served once descriptors are free again.
TEST(server, waits_out_a_shortage_of_descriptors) {
#  if defined(SANITIZED_BUILD)
  GTEST_SKIP() << "needs a build without sanitizers";
#  endif
  const limited_server server(256);
  ASSERT_NE(server.port, 0);
  std::vector<std::unique_ptr<client>> busy;
  for (int i = 0; i < 300; ++i) {
    busy.push_back(std::make_unique<client>(server.port));
    busy.back()->send("GET /home HTTP/1.1\r\nHost: a\r\n");
  }
  client waiting(server.port);
  waiting.send("GET /home HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_FALSE(readable_within(waiting, 300));  // the limit was reached
  // Finishing and closing the others frees descriptors; the late ones are accepted in turn.
  for (auto& c : busy) {
    c->send("\r\n");
    ASSERT_TRUE(readable_within(*c, 5000));
    ASSERT_EQ(c->response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    c.reset();
  }
  ASSERT_TRUE(readable_within(waiting, 5000));
  EXPECT_EQ(waiting.response().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(server.serving());
}
#endif

}  // namespace

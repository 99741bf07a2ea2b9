// Runs a mix of clients against a server on 127.0.0.1:<port> for a while and watches the server
// process: its descriptors, its resident memory and its sockets in each TCP state, every few
// seconds. The clients: keep-alive, half-close after the request, reset in the middle of an
// answer, pipelined, idle then active, and slow readers. It ends with one line that says whether
// the descriptors and the memory came back to their level before the load and how many requests
// failed; the exit status is 0 only when both came back and none failed.
//
// Usage: http_soak --pid <server pid> [--port 5000] [--duration 600] [--every 5]
//                  [--clients 8] [--path /home]
// Linux only (it reads /proc). Every wait has a limit, and the load stops at the end of the
// duration: the clients finish what they are doing within a few seconds.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct options {
  int pid = 0;
  unsigned short port = 5000;
  int duration_s = 600;
  int every_s = 5;
  int clients = 8;
  std::string path = "/home";
};

// How long any one read or write may wait before the request counts as failed.
constexpr int wait_limit_ms = 5000;

std::atomic<std::uint64_t> requests_done{0};
std::atomic<std::uint64_t> requests_failed{0};
std::atomic<bool> stopping{false};

void fail(const char* kind, const char* what) {
  const std::uint64_t n = ++requests_failed;
  if (n <= 20) {  // the first few say what went wrong; the count says the rest
    std::fprintf(stderr, "soak: %s client: %s\n", kind, what);
  }
}

// One client connection on a plain socket.
class connection {
 public:
  explicit connection(unsigned short port, int window = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return;
    }
    if (window > 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, wait_limit_ms) != 1) {
        return false;
      }
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what arrives within the wait limit, at most `most` bytes; false on the end of the
  // stream, an error or the limit.
  bool receive(std::size_t most = sizeof(chunk_)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_limit_ms) != 1) {
      return false;
    }
    const ssize_t n = ::recv(fd_, chunk_.data(), std::min(most, chunk_.size()), 0);
    if (n <= 0) {
      return false;
    }
    in_.append(chunk_.data(), static_cast<std::size_t>(n));
    return true;
  }

  // Reads one whole 200 response framed by Content-Length, reading `most` bytes at a time.
  bool response(std::size_t most = sizeof(chunk_)) {
    for (;;) {
      const std::size_t head_end = in_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (in_.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0) {
          return false;
        }
        const std::size_t at = in_.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) {
          return false;
        }
        const std::size_t total = head_end + 4 + std::strtoul(in_.c_str() + at + 16, nullptr, 10);
        if (in_.size() >= total) {
          in_.erase(0, total);
          return true;
        }
      }
      if (!receive(most)) {
        return false;
      }
    }
  }

  // Whether the server ends the stream, with nothing more before it, within the wait limit.
  bool end_of_stream() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_limit_ms) != 1) {
      return false;
    }
    return ::recv(fd_, chunk_.data(), chunk_.size(), 0) == 0 && in_.empty();
  }

  bool shut_sending() const { return ::shutdown(fd_, SHUT_WR) == 0; }

  // Closes with a reset, whatever is unread or unsent.
  void reset() {
    const linger abort_now{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string in_;
  std::array<char, 65536> chunk_{};
};

struct client_kind {
  const char* name;
  void (*run)(const options&, const std::string& request);
};

// Twenty requests answered one after the other on one connection.
void keep_alive(const options& o, const std::string& request) {
  connection c(o.port);
  if (!c.ok()) {
    fail("keep-alive", "connect");
    return;
  }
  for (int i = 0; i < 20; ++i) {
    if (!c.send(request) || !c.response()) {
      fail("keep-alive", "no whole answer");
      return;
    }
    ++requests_done;
  }
}

// The request, then the client's end at once: the answer, then the server's end.
void half_close(const options& o, const std::string& request) {
  connection c(o.port);
  if (!c.ok() || !c.send(request) || !c.shut_sending()) {
    fail("half-close", "connect or send");
    return;
  }
  if (!c.response()) {
    fail("half-close", "no whole answer");
    return;
  }
  if (!c.end_of_stream()) {
    fail("half-close", "the server did not end the connection");
    return;
  }
  ++requests_done;
}

// Many requests at once, part of an answer read, then a reset: nothing to check but the server.
void reset_mid_answer(const options& o, const std::string& request) {
  connection c(o.port, 4096);
  std::string many;
  for (int i = 0; i < 64; ++i) {
    many += request;
  }
  if (!c.ok() || !c.send(many)) {
    fail("reset", "connect or send");
    return;
  }
  (void)c.receive(1000);
  c.reset();
}

// Ten requests in one write, ten answers.
void pipelined(const options& o, const std::string& request) {
  connection c(o.port);
  std::string ten;
  for (int i = 0; i < 10; ++i) {
    ten += request;
  }
  if (!c.ok() || !c.send(ten)) {
    fail("pipelined", "connect or send");
    return;
  }
  for (int i = 0; i < 10; ++i) {
    if (!c.response()) {
      fail("pipelined", "no whole answer");
      return;
    }
    ++requests_done;
  }
}

// A request, a pause with nothing in progress, another request.
void idle_then_active(const options& o, const std::string& request) {
  connection c(o.port);
  for (int i = 0; i < 2; ++i) {
    if (!c.ok() || !c.send(request) || !c.response()) {
      fail("idle-then-active", "no whole answer");
      return;
    }
    ++requests_done;
    if (i == 0) {
      std::this_thread::sleep_for(300ms);
    }
  }
}

// Many requests through a small window, read a little at a time: the server waits to write.
void slow_reader(const options& o, const std::string& request) {
  connection c(o.port, 4096);
  std::string many;
  for (int i = 0; i < 50; ++i) {
    many += request;
  }
  if (!c.ok() || !c.send(many)) {
    fail("slow-reader", "connect or send");
    return;
  }
  for (int i = 0; i < 50; ++i) {
    if (!c.response(512)) {
      fail("slow-reader", "no whole answer");
      return;
    }
    ++requests_done;
    if (i % 10 == 0) {
      std::this_thread::sleep_for(5ms);
    }
  }
}

constexpr client_kind kinds[] = {
    {"keep-alive", keep_alive},
    {"half-close", half_close},
    {"reset", reset_mid_answer},
    {"pipelined", pipelined},
    {"idle-then-active", idle_then_active},
    {"slow-reader", slow_reader},
};

// What the server process holds at one moment.
struct sample {
  std::size_t descriptors = 0;
  std::size_t rss_kib = 0;
  std::map<std::string, std::size_t> tcp_states;  // of the sockets it holds
};

std::string state_name(unsigned code) {
  static const char* const names[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                      "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                      "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  return code < std::size(names) ? names[code] : "?";
}

sample take_sample(int pid) {
  sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;  // inodes
  if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
    while (const dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.') {
        continue;
      }
      ++s.descriptors;
      char target[64];
      const ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 8 && std::string_view(target, 8) == "socket:[") {
        sockets.emplace(target + 8, static_cast<std::size_t>(n) - 9);
      }
    }
    ::closedir(fds);
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      s.rss_kib = std::strtoul(line.c_str() + 6, nullptr, 10);
    }
  }
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (sockets.count(inode) != 0) {
        ++s.tcp_states[state_name(static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16)))];
      }
    }
  }
  return s;
}

void print_sample(double seconds, const sample& s) {
  std::string states;
  for (const auto& [name, count] : s.tcp_states) {
    states += ' ' + name + '=' + std::to_string(count);
  }
  std::printf("soak: %6.0f s  fds %zu  rss %zu KiB  tcp%s  requests %llu  failed %llu\n", seconds,
              s.descriptors, s.rss_kib, states.empty() ? " none" : states.c_str(),
              static_cast<unsigned long long>(requests_done.load()),
              static_cast<unsigned long long>(requests_failed.load()));
  std::fflush(stdout);
}

// Samples until the server holds no more descriptors than `most` and no socket but its
// listener, or until `limit` has passed; returns the last sample.
sample settled(int pid, std::size_t most, std::chrono::seconds limit) {
  const auto until = clock_type::now() + limit;
  sample s = take_sample(pid);
  while (clock_type::now() < until &&
         (s.descriptors > most || s.tcp_states.size() > 1 ||
          (s.tcp_states.size() == 1 && s.tcp_states.count("LISTEN") == 0))) {
    std::this_thread::sleep_for(100ms);
    s = take_sample(pid);
  }
  return s;
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--pid") {
      o.pid = std::atoi(value);
    } else if (flag == "--port") {
      o.port = static_cast<unsigned short>(std::atoi(value));
    } else if (flag == "--duration") {
      o.duration_s = std::atoi(value);
    } else if (flag == "--every") {
      o.every_s = std::atoi(value);
    } else if (flag == "--clients") {
      o.clients = std::atoi(value);
    } else if (flag == "--path") {
      o.path = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.pid > 0 && o.duration_s > 0 && o.every_s > 0 && o.clients > 0 &&
         o.clients <= 256;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: http_soak --pid <server pid> [--port 5000] [--duration 600] "
                 "[--every 5] [--clients 8] [--path /home]\n");
    return 2;
  }
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // The level before the load: after a short warm-up of every kind, so that what the server
  // keeps for good once it has served (its pools, its threads' first allocations) counts in it.
  for (int round = 0; round < 3; ++round) {
    for (const client_kind& k : kinds) {
      k.run(o, request);
    }
  }
  const sample start = settled(o.pid, SIZE_MAX, 5s);
  const std::uint64_t warm_up_failed = requests_failed.exchange(0);
  requests_done = 0;
  print_sample(0, start);

  const auto began = clock_type::now();
  const auto end = began + std::chrono::seconds(o.duration_s);
  std::vector<std::thread> clients;
  for (int t = 0; t < o.clients; ++t) {
    clients.emplace_back([&o, &request, t] {
      for (std::size_t i = static_cast<std::size_t>(t); !stopping.load(); ++i) {
        kinds[i % std::size(kinds)].run(o, request);
        std::this_thread::sleep_for(1ms);  // a steady load, not all the shared machine has
      }
    });
  }
  std::size_t peak_descriptors = start.descriptors;
  std::size_t peak_rss = start.rss_kib;
  for (auto next = began + std::chrono::seconds(o.every_s); next < end;
       next += std::chrono::seconds(o.every_s)) {
    std::this_thread::sleep_until(next);
    const sample s = take_sample(o.pid);
    peak_descriptors = std::max(peak_descriptors, s.descriptors);
    peak_rss = std::max(peak_rss, s.rss_kib);
    print_sample(std::chrono::duration<double>(clock_type::now() - began).count(), s);
  }
  std::this_thread::sleep_until(end);
  stopping = true;
  for (auto& c : clients) {
    c.join();
  }

  const sample last = settled(o.pid, start.descriptors, 10s);
  const double seconds = std::chrono::duration<double>(clock_type::now() - began).count();
  print_sample(seconds, last);
  // Memory counts as back when it is within 10 % (at least 1 MiB) of the level before the load:
  // the allocator keeps some of what it once had, without it growing with the load.
  const std::size_t rss_slack = std::max<std::size_t>(1024, start.rss_kib / 10);
  const bool descriptors_back = last.descriptors <= start.descriptors;
  const bool memory_back = last.rss_kib <= start.rss_kib + rss_slack;
  const std::uint64_t failed = requests_failed.load() + warm_up_failed;
  std::printf(
      "soak: %.0f s, %llu requests, %llu failed; descriptors %zu -> %zu (peak %zu): %s; "
      "rss %zu -> %zu KiB (peak %zu): %s\n",
      seconds, static_cast<unsigned long long>(requests_done.load()),
      static_cast<unsigned long long>(failed), start.descriptors, last.descriptors,
      peak_descriptors, descriptors_back ? "back" : "NOT back", start.rss_kib, last.rss_kib,
      peak_rss, memory_back ? "back" : "NOT back");
  return descriptors_back && memory_back && failed == 0 ? 0 : 1;
}

// The cluster scenarios' load generator: it keeps `connections` keep-alive connections to
// ADDRESS:PORT busy with GET <path> and checks every answer, so that a request the cluster
// drops, cuts short or answers wrongly is counted, not hidden in a rate. wrk counts non-2xx
// answers and socket errors but not a body that ends early or differs from the page.
//
//   cluster_client ADDRESS:PORT --page FILE [--page FILE]... [--connections N] [--threads T]
//                  [--rate R] [--seconds S] [--path P]
//       Each answer must be 200 with a body equal to one of the pages. R requests a second in
//       all (0: each connection sends its next request as soon as the last one is answered);
//       latency counts from the time a request was due, so a stall is not hidden by the
//       requests it kept from being sent. Runs S seconds, or until SIGTERM / SIGINT.
//       SIGUSR1 sets a mark (at most 16); the report gives each one's time, the p99 of the
//       requests due from 1 s before it to 2 s after it, and the answers to the requests due
//       after it, page by page.
//   cluster_client ADDRESS:PORT --get [--path P]
//       One GET; prints the body. Exits 0 if the status is 200, 1 for another status, 3 when
//       no whole answer came (no connection, closed early).
//
// The report, on standard output, one record a line:
//   requests M failed F non_200 A socket_errors B short C other_bodies D unfinished E
//   pages N1 N2 ...                 (answers equal to each --page, in order)
//   latency_ms p50 X p99 Y max Z
//   mark I at_s T p99_ms Y max_ms Z due_after K failed_after F pages_after N1 N2 ...
// A socket error is a failed connect or a connection closed or reset before the first byte of
// its answer; "short" is an answer cut off after its first byte; "unfinished" a request still
// unanswered 2 s after the end. Exit status 0 when nothing failed, 1 otherwise, 2 on bad usage.
// Linux only (epoll), like the scenarios that run it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t max_marks = 16;
constexpr std::int64_t ns_per_s = 1'000'000'000;
// After the end, requests in flight get this long to be answered before they count as
// unfinished.
constexpr std::int64_t drain_ns = 2 * ns_per_s;
// A connect that fails is tried again after this pause, not in a busy loop.
constexpr std::int64_t reconnect_pause_ns = 10'000'000;

std::atomic<bool> stop_requested{false};
std::atomic<std::size_t> mark_count{0};
std::array<std::atomic<std::int64_t>, max_marks> marks{};

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * ns_per_s + std::int64_t{t.tv_nsec};
}

extern "C" void on_stop(int /*signal*/) {
  stop_requested.store(true);
}

extern "C" void on_mark(int /*signal*/) {
  const std::size_t i = mark_count.load();
  if (i < max_marks) {
    marks[i].store(now_ns());
    mark_count.store(i + 1);
  }
}

struct options {
  sockaddr_in address{};
  std::string host;  // as given, for the Host header
  std::string path = "/home";
  std::vector<std::string> pages;
  int connections = 16;
  int threads = 2;
  double rate = 0;
  double seconds = 10;
  bool get = false;
};

// What became of one request.
enum class outcome : std::uint8_t { ok, non_200, socket_error, short_answer, other_body };

struct sample {
  std::int64_t due_ns;
  std::int64_t latency_ns;
  outcome result;
  std::uint8_t page;  // index into pages when result is ok
};

struct answer_head {
  int status = 0;
  std::size_t head_size = 0;
  std::optional<std::size_t> content_length;
  bool close = false;
  bool chunked = false;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The head of an answer once all of it is in `in`; nothing while it is incomplete.
std::optional<answer_head> parse_head(std::string_view in) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  answer_head head;
  head.head_size = end + 4;
  std::string_view lines = in.substr(0, end + 2);
  const std::size_t first_end = lines.find("\r\n");
  const std::string_view status_line = lines.substr(0, first_end);
  lines.remove_prefix(first_end + 2);
  if (status_line.size() >= 12 && status_line.substr(0, 5) == "HTTP/") {
    head.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  }
  head.close = status_line.substr(0, 8) == "HTTP/1.0";
  while (!lines.empty()) {
    const std::size_t line_end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, line_end);
    lines.remove_prefix(line_end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      head.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (iequals(name, "connection")) {
      head.close = iequals(value, "close");
    } else if (iequals(name, "transfer-encoding")) {
      head.chunked = true;
    }
  }
  return head;
}

std::optional<sockaddr_in> parse_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::string ip(text.substr(0, colon));
  const long port = std::strtol(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 || port <= 0 || port > 65535) {
    return std::nullopt;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

std::optional<std::string> read_whole_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int open_connection(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// One connection's request in progress. States: waiting (for its due time or a reconnect
// pause), connecting, sending, receiving.
struct connection {
  enum class state : std::uint8_t { waiting, connecting, sending, receiving };
  int fd = -1;
  state now = state::waiting;
  std::int64_t wake_ns = 0;  // when waiting: when to go on
  std::int64_t due_ns = 0;   // the current request's due time
  bool in_flight = false;    // a request is due and unanswered
  std::size_t sent = 0;
  std::string in;
};

// One thread's share of the connections, on one epoll instance.
class worker {
 public:
  // `first` is the index of this worker's first connection among all of them.
  worker(const options& o, int first, int connections, std::int64_t start_ns, std::int64_t end_ns)
      : options_(o), connections_(static_cast<std::size_t>(connections)), end_ns_(end_ns) {
    request_ = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\n\r\n";
    // Spread the connections' first requests over one interval, so a paced load is even.
    interval_ns_ =
        o.rate > 0
            ? static_cast<std::int64_t>(static_cast<double>(ns_per_s) * o.connections / o.rate)
            : 0;
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      connections_[i].wake_ns =
          start_ns + interval_ns_ * (first + static_cast<std::int64_t>(i)) / o.connections;
      connections_[i].due_ns = connections_[i].wake_ns;
    }
    samples_.reserve(1 << 16);
  }
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker() {
    for (connection& c : connections_) {
      if (c.fd >= 0) {
        close(c.fd);
      }
    }
    if (epoll_ >= 0) {
      close(epoll_);
    }
  }

  void run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("epoll_create1");
      std::exit(2);
    }
    std::array<epoll_event, 64> events{};
    for (;;) {
      const std::int64_t now = now_ns();
      const bool ending = stop_requested.load() || now >= end_ns_;
      if (ending && !ending_) {
        ending_ = true;
        drain_until_ns_ = now + drain_ns;
      }
      if (ending_ && (now >= drain_until_ns_ || in_flight_count() == 0)) {
        break;
      }
      std::int64_t next_wake = now + 50'000'000;
      for (connection& c : connections_) {
        if (c.now != connection::state::waiting) {
          continue;
        }
        if (ending_) {
          continue;
        }
        if (c.wake_ns <= now) {
          c.in_flight = true;
          begin(c);
        }
        if (c.now == connection::state::waiting) {
          next_wake = std::min(next_wake, c.wake_ns);
        }
      }
      // A timeout in nanoseconds: epoll_wait's milliseconds would send paced requests up to a
      // millisecond late, and that lateness would count as latency.
      const std::int64_t wait = std::max<std::int64_t>(0, next_wake - now_ns());
      const timespec timeout{wait / ns_per_s, wait % ns_per_s};
      int n =
          epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
      if (n < 0 && errno == ENOSYS) {  // a kernel older than 5.11
        n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                       static_cast<int>((wait + 999'999) / 1'000'000));
      }
      for (int i = 0; i < n; ++i) {
        connection& c = connections_[events[static_cast<std::size_t>(i)].data.u64];
        handle(c, events[static_cast<std::size_t>(i)].events);
      }
    }
    for (const connection& c : connections_) {
      if (c.in_flight) {
        ++unfinished_;
      }
    }
  }

  const std::vector<sample>& samples() const { return samples_; }
  std::size_t unfinished() const { return unfinished_; }

 private:
  std::size_t in_flight_count() const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const connection& c) { return c.in_flight; }));
  }

  std::uint64_t index_of(const connection& c) const {
    return static_cast<std::uint64_t>(&c - connections_.data());
  }

  // Sends the connection's due request, on a new connection when it has none.
  void begin(connection& c) {
    c.sent = 0;
    c.in.clear();
    if (c.fd < 0) {
      c.fd = open_connection(options_.address);
      if (c.fd < 0) {
        finish(c, outcome::socket_error, 0);
        return;
      }
      c.now = connection::state::connecting;
      watch(c, EPOLL_CTL_ADD, EPOLLOUT);
      return;
    }
    c.now = connection::state::sending;
    send_some(c);
  }

  void watch(const connection& c, int op, std::uint32_t what) {
    epoll_event e{};
    e.events = what;
    e.data.u64 = index_of(c);
    if (epoll_ctl(epoll_, op, c.fd, &e) != 0) {
      std::perror("epoll_ctl");
      std::exit(2);
    }
  }

  void handle(connection& c, std::uint32_t what) {
    if (c.now == connection::state::waiting) {
      // An idle connection the other side reset: the next request opens a new one.
      drop(c);
    } else if (c.now == connection::state::connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      (void)getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        drop(c);
        finish(c, outcome::socket_error, 0);
        return;
      }
      c.now = connection::state::sending;
      send_some(c);
    } else if (c.now == connection::state::sending) {
      send_some(c);
    } else if (c.now == connection::state::receiving && (what & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
      receive(c);
    }
  }

  void send_some(connection& c) {
    while (c.sent < request_.size()) {
      const ssize_t n =
          send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        watch(c, EPOLL_CTL_MOD, EPOLLOUT);
        return;
      }
      if (n <= 0) {
        drop(c);
        finish(c, outcome::socket_error, 0);
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    c.now = connection::state::receiving;
    watch(c, EPOLL_CTL_MOD, EPOLLIN);
  }

  void receive(connection& c) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EAGAIN) {
        break;
      }
      if (n <= 0) {
        // The end of the stream completes an answer framed by the close; else it is cut off.
        const std::optional<answer_head> head = parse_head(c.in);
        const bool framed_by_close = head && !head->content_length && !head->chunked;
        const outcome result = c.in.empty()      ? outcome::socket_error
                               : framed_by_close ? judge(*head, c.in)
                                                 : outcome::short_answer;
        const std::uint8_t page = page_of_;
        drop(c);
        finish(c, result, page);
        return;
      }
      c.in.append(chunk, static_cast<std::size_t>(n));
    }
    const std::optional<answer_head> head = parse_head(c.in);
    if (!head || !head->content_length) {
      return;  // more to come, or the close ends it
    }
    const std::size_t size = head->head_size + *head->content_length;
    if (c.in.size() < size) {
      return;
    }
    outcome result = judge(*head, std::string_view(c.in).substr(0, size));
    if (c.in.size() > size) {
      result = outcome::other_body;  // bytes that answer no request
    }
    if (head->close || c.in.size() > size) {
      drop(c);
    }
    finish(c, result, page_of_);
  }

  // Status and body against the expected pages; sets page_of_ when the body is one.
  outcome judge(const answer_head& head, std::string_view whole) {
    if (head.status != 200) {
      return outcome::non_200;
    }
    if (head.chunked) {
      return outcome::other_body;  // never sent by our server; not decoded here
    }
    const std::string_view body = whole.substr(head.head_size);
    for (std::size_t i = 0; i < options_.pages.size(); ++i) {
      if (body == options_.pages[i]) {
        page_of_ = static_cast<std::uint8_t>(i);
        return outcome::ok;
      }
    }
    return outcome::other_body;
  }

  void drop(connection& c) {
    if (c.fd >= 0) {
      close(c.fd);  // also leaves the epoll set
      c.fd = -1;
    }
  }

  void finish(connection& c, outcome result, std::uint8_t page) {
    const std::int64_t now = now_ns();
    samples_.push_back({c.due_ns, now - c.due_ns, result, page});
    c.in_flight = false;
    c.now = connection::state::waiting;
    if (c.fd >= 0) {
      watch(c, EPOLL_CTL_MOD, 0);
    }
    // The next request is due one interval after this one; when it is already late it goes at
    // once, and its latency counts from when it was due. A failed connect waits a moment
    // before the next one.
    const std::int64_t pause = result == outcome::socket_error && c.fd < 0 ? reconnect_pause_ns : 0;
    c.due_ns = interval_ns_ > 0 ? c.due_ns + interval_ns_ : now + pause;
    c.wake_ns = std::max(c.due_ns, now + pause);
  }

  const options& options_;
  std::vector<connection> connections_;
  std::string request_;
  std::int64_t interval_ns_ = 0;
  std::int64_t end_ns_;
  bool ending_ = false;
  std::int64_t drain_until_ns_ = 0;
  int epoll_ = -1;
  std::uint8_t page_of_ = 0;
  std::vector<sample> samples_;
  std::size_t unfinished_ = 0;
};

double percentile_ms(std::vector<std::int64_t>& latencies, double p) {
  if (latencies.empty()) {
    return 0;
  }
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
  std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(rank),
                   latencies.end());
  return static_cast<double>(latencies[rank]) / 1e6;
}

double max_ms(const std::vector<std::int64_t>& latencies) {
  return latencies.empty()
             ? 0
             : static_cast<double>(*std::max_element(latencies.begin(), latencies.end())) / 1e6;
}

int report(const options& o, const std::vector<sample>& all, std::size_t unfinished,
           std::int64_t start_ns) {
  std::array<std::size_t, 5> by_outcome{};
  std::vector<std::size_t> pages(o.pages.size());
  std::vector<std::int64_t> latencies;
  latencies.reserve(all.size());
  for (const sample& s : all) {
    ++by_outcome[static_cast<std::size_t>(s.result)];
    if (s.result == outcome::ok) {
      ++pages[s.page];
    }
    latencies.push_back(s.latency_ns);
  }
  const std::size_t failed = all.size() - by_outcome[0] + unfinished;
  std::printf(
      "requests %zu failed %zu non_200 %zu socket_errors %zu short %zu other_bodies %zu "
      "unfinished %zu\n",
      all.size() + unfinished, failed, by_outcome[1], by_outcome[2], by_outcome[3], by_outcome[4],
      unfinished);
  std::printf("pages");
  for (const std::size_t n : pages) {
    std::printf(" %zu", n);
  }
  std::printf("\n");
  const double p50 = percentile_ms(latencies, 0.50);
  const double p99 = percentile_ms(latencies, 0.99);
  std::printf("latency_ms p50 %.3f p99 %.3f max %.3f\n", p50, p99, max_ms(latencies));
  const std::size_t count = std::min(mark_count.load(), max_marks);
  for (std::size_t m = 0; m < count; ++m) {
    const std::int64_t at = marks[m].load();
    std::vector<std::int64_t> around;
    std::size_t due_after = 0;
    std::size_t failed_after = 0;
    std::vector<std::size_t> pages_after(o.pages.size());
    for (const sample& s : all) {
      if (s.due_ns >= at - ns_per_s && s.due_ns <= at + 2 * ns_per_s) {
        around.push_back(s.latency_ns);
      }
      if (s.due_ns >= at) {
        ++due_after;
        if (s.result == outcome::ok) {
          ++pages_after[s.page];
        } else {
          ++failed_after;
        }
      }
    }
    const double around_p99 = percentile_ms(around, 0.99);
    std::printf(
        "mark %zu at_s %.3f p99_ms %.3f max_ms %.3f due_after %zu failed_after %zu pages_after",
        m + 1, static_cast<double>(at - start_ns) / 1e9, around_p99, max_ms(around), due_after,
        failed_after);
    for (const std::size_t n : pages_after) {
      std::printf(" %zu", n);
    }
    std::printf("\n");
  }
  return failed == 0 ? 0 : 1;
}

// --get: one blocking GET with Connection: close. 0 for a whole answer with status 200, 1 for
// a whole answer with another status, 3 for no whole answer.
int get_once(const options& o) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&o.address), sizeof o.address) != 0) {
    std::fprintf(stderr, "cluster_client: connect %s: %s\n", o.host.c_str(), std::strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return 3;
  }
  const std::string request =
      "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nConnection: close\r\n\r\n";
  std::string in;
  bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  char chunk[16384];
  ssize_t n = 0;
  while (ok && (n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
    in.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::optional<answer_head> head = parse_head(in);
  if (!ok || n < 0 || !head) {
    std::fprintf(stderr, "cluster_client: GET %s%s: no whole answer\n", o.host.c_str(),
                 o.path.c_str());
    return 3;
  }
  std::string_view body = std::string_view(in).substr(head->head_size);
  if (head->content_length && body.size() != *head->content_length) {
    std::fprintf(stderr, "cluster_client: GET %s%s: body of %zu bytes, %zu announced\n",
                 o.host.c_str(), o.path.c_str(), body.size(), *head->content_length);
    return 3;
  }
  std::fwrite(body.data(), 1, body.size(), stdout);
  return head->status == 200 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: cluster_client ADDRESS:PORT --page FILE [--page FILE]... [--connections N]\n"
               "                      [--threads T] [--rate R] [--seconds S] [--path P]\n"
               "       cluster_client ADDRESS:PORT --get [--path P]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  options o;
  o.host = argv[1];
  const std::optional<sockaddr_in> address = parse_address(o.host);
  if (!address) {
    std::fprintf(stderr, "cluster_client: not an IPv4 address and port: %s\n", argv[1]);
    return 2;
  }
  o.address = *address;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--get") {
      o.get = true;
      continue;
    }
    if (i + 1 >= argc) {
      return usage();
    }
    const char* value = argv[++i];
    if (flag == "--page") {
      std::optional<std::string> page = read_whole_file(value);
      if (!page) {
        std::fprintf(stderr, "cluster_client: cannot read %s\n", value);
        return 2;
      }
      o.pages.push_back(std::move(*page));
    } else if (flag == "--connections") {
      o.connections = std::atoi(value);
    } else if (flag == "--threads") {
      o.threads = std::atoi(value);
    } else if (flag == "--rate") {
      o.rate = std::atof(value);
    } else if (flag == "--seconds") {
      o.seconds = std::atof(value);
    } else if (flag == "--path") {
      o.path = value;
    } else {
      return usage();
    }
  }
  if (o.get) {
    return get_once(o);
  }
  if (o.pages.empty() || o.pages.size() > 255 || o.connections < 1 || o.threads < 1 || o.rate < 0 ||
      o.seconds <= 0) {
    return usage();
  }
  o.threads = std::min(o.threads, o.connections);
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  std::signal(SIGUSR1, on_mark);
  const std::int64_t start = now_ns();
  const std::int64_t end = start + static_cast<std::int64_t>(o.seconds * 1e9);
  std::vector<std::unique_ptr<worker>> workers;
  int first = 0;
  for (int t = 0; t < o.threads; ++t) {
    const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<worker>(o, first, share, start, end));
    first += share;
  }
  std::vector<std::thread> threads;
  threads.reserve(workers.size());
  for (auto& w : workers) {
    threads.emplace_back([&w] { w->run(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::vector<sample> all;
  std::size_t unfinished = 0;
  for (const auto& w : workers) {
    all.insert(all.end(), w->samples().begin(), w->samples().end());
    unfinished += w->unfinished();
  }
  return report(o, all, unfinished, start);
}

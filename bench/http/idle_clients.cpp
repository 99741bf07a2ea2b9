// Opens `count` keep-alive connections to 127.0.0.1:<port>, sends one GET /home on each and
// reads its whole response, prints "ready <count>", then holds them idle for `hold` seconds.
// Usage: http_idle_clients <port> <count> <hold seconds>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#if !defined(_WIN32)
#  include <sys/resource.h>
#endif

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Reads one response framed by Content-Length; false on any error.
bool read_response(tcp::socket& s) {
  std::string in;
  char chunk[8192];
  boost::system::error_code ec;
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t n = s.read_some(net::buffer(chunk), ec);
    if (ec) {
      return false;
    }
    in.append(chunk, n);
  }
  std::size_t length = 0;
  for (std::string_view name : {"Content-Length: ", "content-length: "}) {
    const std::size_t at = in.find(name);
    if (at != std::string::npos && at < head_end) {
      length = std::strtoul(in.c_str() + at + name.size(), nullptr, 10);
    }
  }
  while (in.size() < head_end + 4 + length) {
    const std::size_t n = s.read_some(net::buffer(chunk), ec);
    if (ec) {
      return false;
    }
    in.append(chunk, n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: http_idle_clients <port> <count> <hold seconds>\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto count = static_cast<std::size_t>(std::atol(argv[2]));
  const int hold = std::atoi(argv[3]);
#if !defined(_WIN32)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  const tcp::endpoint server(net::ip::address_v4::loopback(), port);
  static constexpr std::string_view request = "GET /home HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    boost::system::error_code ec;
    s->connect(server, ec);
    if (!ec) {
      net::write(*s, net::buffer(request.data(), request.size()), ec);
    }
    if (ec || !read_response(*s)) {
      std::fprintf(stderr, "connection %zu failed: %s\n", i, ec.message().c_str());
      return 1;
    }
    sockets.push_back(std::move(s));
  }
  std::printf("ready %zu\n", sockets.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  return 0;
}

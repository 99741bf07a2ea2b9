#include "httpd/httpd.hpp"

// The listener: one acceptor handing connections in turn to one thread per CPU, each thread
// with an I/O context of its own. The only translation unit of the library that includes Asio.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "httpd/session.hpp"
#include "text/ascii.hpp"

#if defined(__linux__)
#  include <sched.h>
#endif
#if defined(_WIN32)
#  include <windows.h>  // after Asio, which brings in winsock2.h first
#else
#  include <sys/resource.h>
#endif
#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace httpd {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

// "Address already in use" reads as "address already in use" inside our one-line messages.
// The errors a listener meets most get the same words on every system.
std::string lowered_message(const error_code& ec) {
  if (ec == net::error::address_in_use) {
    return "address already in use";
  }
  if (ec == net::error::access_denied) {
    return "permission denied";
  }
  if (ec == std::errc::address_not_available) {
    return "cannot assign requested address";
  }
  // A capital that starts a sentence is lowered; one that starts an acronym stays.
  std::string text = ec.message();
  const auto is_upper = [](char c) { return text::ascii::to_lower(c) != c; };
  if (!text.empty() && is_upper(text[0]) && (text.size() < 2 || !is_upper(text[1]))) {
    text[0] = text::ascii::to_lower(text[0]);
  }
  return text;
}

error failure(std::string_view what, std::string_view address, std::string_view op,
              const error_code& ec) {
  std::string text(what);
  text.append(" tcp ");
  text.append(address);
  text.append(": ");
  if (!op.empty()) {
    text.append(op);
    text.append(": ");
  }
  text.append(lowered_message(ec));
  return {std::move(text)};
}

unsigned worker_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<unsigned>(n);
    }
  }
#elif defined(_WIN32)
  // Both masks are zero when the process spans processor groups; then all CPUs count.
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    return static_cast<unsigned>(std::popcount(process_mask));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Every connection is a descriptor: only the system's own limit should bound them.
void raise_open_file_limit() {
#if !defined(_WIN32)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

// Large response bodies come and go with their requests. After freeing a large block, glibc's
// allocator raises the size from which it maps blocks of their own, and later large blocks
// come from its heaps, which keep their memory: a server that once sent many large responses
// at once would hold that memory for good. A fixed size keeps large blocks mapped, and their
// memory goes back to the system when they are freed.
void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
}

// Shortages that pass: accepting goes on after a pause.
bool out_of_resources(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory
#if defined(ENFILE)
         || (ec.category() == boost::system::system_category() && ec.value() == ENFILE)
#endif
      ;
}

// Linux reports network errors already pending on the new connection from accept itself
// (accept(2), "Error handling"); they belong to that one connection, not to the listener.
bool connection_failed_early(const error_code& ec) {
  if (ec == net::error::connection_aborted) {
    return true;
  }
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
#if defined(__linux__)
  case ENETDOWN:
  case EPROTO:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH: return true;
#endif
  default: return false;
  }
}

struct parsed_address {
  std::string host;  // empty: every interface
  std::string port;
};

bool split_address(std::string_view address, parsed_address& out) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = std::string(host);
  out.port = std::string(address.substr(colon + 1));
  return !out.port.empty();
}

// Opens, binds and starts listening, preferring an IPv6 socket that also takes IPv4 when no
// host is named. Returns the error that kept it from listening, if any.
std::optional<error> open_listener(tcp::acceptor& acceptor, std::string_view address) {
  parsed_address parts;
  if (!split_address(address, parts)) {
    return error{"listen tcp " + std::string(address) + ": missing port in address"};
  }
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  tcp::resolver resolver(acceptor.get_executor());
  if (parts.host.empty()) {
    unsigned short port = 0;
    const char* const first = parts.port.data();
    const char* const last = first + parts.port.size();
    const auto [end, parse_ec] = std::from_chars(first, last, port);
    if (parse_ec != std::errc() || end != last) {
      return error{"listen tcp " + std::string(address) + ": unknown port"};
    }
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    auto results = resolver.resolve(parts.host, parts.port, ec);
    if (ec) {
      return failure("listen", address, "lookup " + parts.host, ec);
    }
    for (const auto& entry : results) {
      candidates.push_back(entry.endpoint());
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    const bool last = i + 1 == candidates.size();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      if (last) {
        return failure("listen", address, "socket", ec);
      }
      continue;  // e.g. no IPv6 on this system
    }
    if (parts.host.empty() && endpoint.protocol() == tcp::v6()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
      if (ec) {
        acceptor.close(ec);
        continue;
      }
    }
#if !defined(_WIN32)
    // Lets a restarted server bind while old connections linger in TIME_WAIT. On Windows
    // the same option would let two servers share the port, so it stays off there.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
    acceptor.bind(endpoint, ec);
    if (ec) {
      acceptor.close();
      return failure("listen", address, "bind", ec);
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close();
      return failure("listen", address, "listen", ec);
    }
    return std::nullopt;
  }
  return error{"listen tcp " + std::string(address) + ": no address to listen on"};
}

bool out_of_descriptors(const error_code& ec) {
  return ec == net::error::no_descriptors
#if defined(ENFILE)
         || (ec.category() == boost::system::system_category() && ec.value() == ENFILE)
#endif
      ;
}

// How many idle connections each I/O thread closes at a time when descriptors run out.
constexpr std::size_t idle_batch = 8;

net::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                 std::vector<std::unique_ptr<net::io_context>>& workers,
                                 const router& routes, std::string_view address,
                                 std::atomic<std::size_t>& closed_idle, error& result) {
  const auto pause_min = std::chrono::milliseconds(5);
  const auto pause_max = std::chrono::seconds(1);
  // Once closing idle connections frees descriptors, accepting is tried again soon.
  const auto pause_after_room = std::chrono::milliseconds(1);
  std::chrono::milliseconds pause{0};
  std::size_t closed_seen = 0;
  net::steady_timer timer(acceptor.get_executor());
  std::size_t next = 0;
  for (;;) {
    net::io_context& target = *workers[next];
    auto [ec, socket] = co_await acceptor.async_accept(target, detail::use_tuple);
    if (ec) {
      if (connection_failed_early(ec)) {
        continue;
      }
      if (!out_of_resources(ec)) {
        result = failure("accept", address, "", ec);
        co_return;
      }
      const std::size_t closed_now = closed_idle.load(std::memory_order_relaxed);
      const bool made_room = closed_now != closed_seen;
      closed_seen = closed_now;
      if (out_of_descriptors(ec)) {
        // Make room: every I/O thread closes the connections idle the longest, a few at a
        // time. Connections with a request in progress are never among them.
        for (auto& worker : workers) {
          net::post(*worker, [&closed_idle] {
            const std::size_t n = detail::idle_list::this_thread().close_oldest(idle_batch);
            closed_idle.fetch_add(n, std::memory_order_relaxed);
          });
        }
      }
      pause = made_room            ? pause_after_room
              : pause.count() == 0 ? pause_min
                                   : std::min<std::chrono::milliseconds>(pause * 2, pause_max);
      timer.expires_after(pause);
      (void)co_await timer.async_wait(detail::use_tuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    next = (next + 1) % workers.size();
    error_code option_ec;
    // Responses go out in one write each; Nagle's delay would only hold them back.
    socket.set_option(tcp::no_delay(true), option_ec);
    socket.non_blocking(true, option_ec);
    if (option_ec) {
      continue;  // the connection is unusable; dropping it closes it
    }
    net::co_spawn(target, detail::session(std::move(socket), routes), net::detached);
  }
}

}  // namespace

error listen_and_serve(std::string_view address, const router* r,
                       void (*on_listening)(unsigned short port)) {
  raise_open_file_limit();
  return_large_blocks_when_freed();
  const router& routes = r != nullptr ? *r : default_router();
  net::io_context accept_context(1);
  tcp::acceptor acceptor(accept_context);
  if (std::optional<error> e = open_listener(acceptor, address)) {
    return std::move(*e);
  }
  if (on_listening != nullptr) {
    error_code ec;
    on_listening(acceptor.local_endpoint(ec).port());
  }

  const unsigned count = worker_count();
  std::vector<std::unique_ptr<net::io_context>> workers;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*workers.back()));
  }
  std::vector<std::thread> threads;
  for (auto& context : workers) {
    threads.emplace_back([&context] { context->run(); });
  }

  error result{"accept tcp " + std::string(address) + ": listener stopped"};
  std::atomic<std::size_t> closed_idle{0};
  net::co_spawn(accept_context,
                accept_loop(acceptor, workers, routes, address, closed_idle, result),
                net::detached);
  accept_context.run();

  for (auto& context : workers) {
    context->stop();
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return result;
}

}  // namespace httpd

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
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "httpd/session.hpp"
#include "httpd/uring.hpp"
#include "logging/logging.hpp"
#include "text/ascii.hpp"

#if defined(__linux__)
#  include <dirent.h>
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

// How many more descriptors the process may open, where the system says (Linux); nullopt
// elsewhere, or when it cannot be told.
std::optional<std::size_t> free_descriptors() {
#if defined(__linux__)
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return std::nullopt;
  }
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(listing)) {
    open += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(listing);
  open -= open > 0 ? 1 : 0;  // the listing's own
  const rlim_t allowed = limit.rlim_cur;
  return allowed > open ? allowed - open : 0;
#else
  return std::nullopt;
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

// Descriptors kept free when I/O threads are started: the listener and a few connections.
constexpr std::size_t spare_descriptors = 16;

// The socket type of accepted connections, whose sessions run on the I/O threads.
using peer_socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;

// Creates on the calling I/O thread all that it keeps for serving and would otherwise create
// at its first connection, descriptors above all: the reactor (its epoll set, interrupter and
// timer descriptor), the timer service and the set of parked connections. Serving then never
// needs a descriptor of its own, which it may not get when connections have taken them all.
error_code prepare_io_thread(net::io_context& context) {
  try {
    const peer_socket unopened(context);
    const net::steady_timer timer(context);
    if (!detail::prepare_this_thread<peer_socket>(context.get_executor())) {
      return net::error::no_descriptors;
    }
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return net::error::no_memory;
  }
  return {};
}

// Runs `context` until it stops. Asio may throw from a handler (a shortage of memory or of
// descriptors, mostly): the handler is lost, one dated line says why, and the thread serves on.
void run_io_thread(net::io_context& context) {
  static logging::throttle limit{std::chrono::seconds(1)};
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      if (const std::optional<std::uint64_t> held_back =
              limit.admit(std::chrono::steady_clock::now())) {
        std::string line = "http: I/O thread: ";
        line.append(e.what());
        if (*held_back > 0) {
          line += " (and " + std::to_string(*held_back) + " more since the previous line)";
        }
        logging::logger().print(line);
      }
    }
  }
}

// The I/O threads, each with its context, prepared and running.
struct io_threads {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;

  io_threads() = default;
  io_threads(const io_threads&) = delete;
  io_threads& operator=(const io_threads&) = delete;
  ~io_threads() {
    for (auto& context : contexts) {
      context->stop();
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }

  // Starts one more thread and prepares it; the error, with the thread not kept, when it could
  // not be prepared.
  error_code start_one() {
    try {
      contexts.reserve(contexts.size() + 1);
      guards.reserve(guards.size() + 1);
      threads.reserve(threads.size() + 1);
      auto context = std::make_unique<net::io_context>(1);
      // Shared with the thread, which may still be setting it when this one has its value.
      auto prepared = std::make_shared<std::promise<error_code>>();
      std::future<error_code> result = prepared->get_future();
      net::io_context& ctx = *context;
      auto guard = net::make_work_guard(ctx);
      std::thread thread([&ctx, prepared] {
        const error_code ec = prepare_io_thread(ctx);
        prepared->set_value(ec);
        if (!ec) {
          run_io_thread(ctx);
        }
      });
      const error_code ec = result.get();
      if (ec) {
        thread.join();
        return ec;
      }
      contexts.push_back(std::move(context));
      guards.push_back(std::move(guard));
      threads.push_back(std::move(thread));
    } catch (const std::system_error& e) {  // no thread to be had
      return e.code();
    } catch (const boost::system::system_error& e) {
      return e.code();
    } catch (const std::bad_alloc&) {
      return net::error::no_memory;
    }
    return {};
  }
};

// Starts up to `wanted` I/O threads, fewer when the descriptors left would not serve more than
// the threads' own needs plus a few connections; at least one, or the error that kept it from
// starting.
std::optional<error_code> start_io_threads(io_threads& workers, unsigned wanted) {
  std::optional<std::size_t> free_before = free_descriptors();
  for (unsigned i = 0; i < wanted; ++i) {
    if (const error_code ec = workers.start_one()) {
      if (workers.contexts.empty()) {
        return ec;
      }
      break;
    }
    if (free_before) {
      // What this thread took tells what the next one would.
      const std::optional<std::size_t> free_after = free_descriptors();
      const std::size_t cost =
          free_after && *free_after < *free_before ? *free_before - *free_after : 0;
      if (!free_after || *free_after < cost + spare_descriptors) {
        break;
      }
      free_before = free_after;
    }
  }
  return std::nullopt;
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                 std::vector<std::unique_ptr<net::io_context>>& workers,
                                 const router& routes, std::string_view address,
                                 detail::room_rounds& rounds, error& result) {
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
      const std::size_t closed_now = rounds.closed();
      const bool made_room = closed_now != closed_seen;
      closed_seen = closed_now;
      const std::optional<bool> new_ones_too = rounds.next();
      if (out_of_descriptors(ec) && new_ones_too) {
        // Make room: every I/O thread closes the connections idle the longest, a few at a
        // time. Connections with a request in progress are never among them, and ones that
        // have had no answer yet only once closing the others made no room.
        for (auto& worker : workers) {
          net::post(*worker, [&rounds, too = *new_ones_too] {
            rounds.ran(detail::idle_list::this_thread().close_oldest(idle_batch, too));
          });
        }
        rounds.asked(workers.size());
      }
      pause = made_room            ? pause_after_room
              : pause.count() == 0 ? pause_min
                                   : std::min<std::chrono::milliseconds>(pause * 2, pause_max);
      timer.expires_after(pause);
      (void)co_await timer.async_wait(detail::use_tuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    rounds.ended();
    next = (next + 1) % workers.size();
    error_code option_ec;
    // Responses go out in one write each; Nagle's delay would only hold them back.
    socket.set_option(tcp::no_delay(true), option_ec);
    socket.non_blocking(true, option_ec);
    if (option_ec) {
      continue;  // the connection is unusable; dropping it closes it
    }
    net::co_spawn(target, detail::session(std::move(socket), routes), detail::rethrow_to_thread);
  }
}

#if defined(HTTPD_HAVE_URING)
// Serving on io_uring: `serve_on_rings` returns false when the rings could not be set up,
// before any connection was taken.
void uring_new_connection(detail::uring_loop& loop, int fd) {
  detail::connection_ptr<detail::uring_socket> c;
  c.take();
  c->socket.emplace(loop.adopt(fd));
  c->routes = &loop.routes();
  detail::resume(std::move(c));
}

bool uring_wanted() {
  const char* choice = std::getenv("HTTPD_IO");
  return (choice == nullptr || std::string_view(choice) != "epoll") &&
         detail::uring_loop::available();
}

// Serves on one ring per I/O thread, the listener accepted on the calling thread: opens it
// once the rings are set up and returns the error that ended serving; nullopt, before the
// listener is opened, when the rings could not be set up.
std::optional<error> serve_on_rings(tcp::acceptor& listener, std::string_view address,
                                    void (*on_listening)(unsigned short), unsigned count,
                                    const router& routes) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> failed{false};
  std::vector<detail::uring_loop*> loops(count);
  const auto stop = [&] {
    for (auto& context : contexts) {
      context->stop();
    }
    for (auto& t : threads) {
      t.join();
    }
  };
  for (unsigned i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    net::io_context& ctx = *contexts.back();
    threads.emplace_back([&ctx, &routes, &ready, &failed, &loops, i] {
      auto guard = net::make_work_guard(ctx);
      (void)detail::idle_list::this_thread();
      detail::uring_loop loop(ctx, routes, &uring_new_connection);
      if (!loop.open()) {
        failed = true;
        ready.fetch_add(1);
        return;
      }
      loops[i] = &loop;
      ready.fetch_add(1);
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          logging::logger().print(std::string("http: I/O thread: ") + e.what());
        }
      }
    });
  }
  while (ready.load() < count) {
    std::this_thread::yield();
  }
  detail::uring_acceptor acceptor(loops);
  if (failed || !acceptor.open()) {
    stop();
    return std::nullopt;
  }
  std::optional<error> result = open_listener(listener, address);
  if (!result) {
    if (on_listening != nullptr) {
      error_code ec;
      on_listening(listener.local_endpoint(ec).port());
    }
    result = failure("accept", address, "", acceptor.run(listener.native_handle()));
  }
  stop();
  return result;
}
#endif

}  // namespace

error listen_and_serve(std::string_view address, const router* r,
                       void (*on_listening)(unsigned short port)) {
  raise_open_file_limit();
  return_large_blocks_when_freed();
  const router& routes = r != nullptr ? *r : default_router();
  // Everything the threads keep for serving exists before the listener opens.
  net::io_context accept_context(1);
  tcp::acceptor acceptor(accept_context);
#if defined(HTTPD_HAVE_URING)
  if (uring_wanted()) {
    if (std::optional<error> e =
            serve_on_rings(acceptor, address, on_listening, worker_count(), routes)) {
      return std::move(*e);
    }
  }
#endif
  // Outlives the threads, which report to it until they are joined.
  detail::room_rounds rounds;
  io_threads workers;
  if (const std::optional<error_code> ec = start_io_threads(workers, worker_count())) {
    return failure("listen", address, "", *ec);
  }
  if (std::optional<error> e = open_listener(acceptor, address)) {
    return std::move(*e);
  }
  if (on_listening != nullptr) {
    error_code ec;
    on_listening(acceptor.local_endpoint(ec).port());
  }

  error result{"accept tcp " + std::string(address) + ": listener stopped"};
  net::co_spawn(accept_context,
                accept_loop(acceptor, workers.contexts, routes, address, rounds, result),
                [&result, address](const std::exception_ptr& thrown) {
                  if (!thrown) {
                    return;
                  }
                  try {
                    std::rethrow_exception(thrown);
                  } catch (const std::exception& e) {
                    result = error{"accept tcp " + std::string(address) + ": " + e.what()};
                  }
                });
  run_io_thread(accept_context);
  return result;
}

}  // namespace httpd

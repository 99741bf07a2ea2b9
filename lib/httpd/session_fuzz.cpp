// Arbitrary bytes as the request stream of one connection, read in pieces whose size the first
// byte chooses (and, when its high bit is set, written in small pieces too). The session must
// end without fault, whatever it is sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "httpd/httpd.hpp"
#include "httpd/memory_socket.hpp"
#include "httpd/session.hpp"

namespace {

void page(const httpd::request& req, httpd::response& r) {
  r.body.append("<!DOCTYPE html>");
  r.body.append(req.path);
  r.body.append(req.query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const httpd::router routes = [] {
    httpd::router r;
    r.handle("/home", page);
    return r;
  }();
  if (size == 0) {
    return 0;
  }
  namespace net = boost::asio;
  net::io_context ioc;
  auto pipe = std::make_shared<httpd::testing::memory_pipe>(ioc.get_executor());
  pipe->read_size = 1 + data[0] % 64;
  pipe->write_size = data[0] & 0x80 ? 1 + data[0] % 97 : pipe->write_size;
  pipe->send(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  pipe->close_client();
  net::co_spawn(ioc, httpd::detail::session(httpd::testing::memory_socket(pipe), routes),
                net::detached);
  ioc.run();
  if (!pipe->server_closed()) {
    __builtin_trap();
  }
  return 0;
}

// Arbitrary bytes as the request stream of one connection, read in pieces whose size the first
// byte chooses. The session must end without fault, whatever it is sent.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "httpd/httpd.hpp"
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
  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  server.read_size(1 + data[0] % 64);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  bool done = false;
  net::co_spawn(ioc, httpd::detail::session(std::move(server), routes),
                [&done](std::exception_ptr) { done = true; });
  boost::system::error_code ec;
  net::write(client, net::buffer(input.data(), input.size()), ec);
  client.close();
  ioc.run();
  if (!done) {
    __builtin_trap();
  }
  return 0;
}

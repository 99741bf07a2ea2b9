// A small HTTP/1.1 server: an exact-path router, request and response records of our own and
// a listener that serves until accepting fails for good. Nothing of Asio or Beast shows here.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpd {

/// One request as the handler sees it; the views are valid during the handler call only.
struct request {
  std::string_view method;  ///< as sent, e.g. "GET"
  std::string_view target;  ///< request target as sent
  std::string_view path;    ///< percent-decoded path of the target
  std::string_view query;   ///< raw query, without '?', empty when none
};

/// The response a handler fills. The server clears it before each call, keeping the storage,
/// so a handler that appends to `body` allocates nothing once the buffers have grown.
struct response {
  unsigned status = 200;
  /// When empty, the server sniffs the type from the first 512 bytes of `body`.
  std::string content_type;
  /// Extra header fields. Framing fields (Content-Length, Transfer-Encoding, Connection) are
  /// the server's own and are dropped here, as is any field whose name or value holds CR, LF
  /// or NUL.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  ///< handlers append to it
};

using handler = void (*)(const request&, response&);

/// Exact-path routes. Registration happens before serving; lookups are read-only afterwards,
/// so any number of threads may call find() at once.
class router {
 public:
  /// Routes `path` (compared byte for byte with the decoded request path) to `h`, replacing
  /// an earlier handler of the same path.
  void handle(std::string path, handler h);
  /// Returns the handler of `path`, or nullptr when none is registered.
  [[nodiscard]] handler find(std::string_view path) const;

 private:
  std::map<std::string, handler, std::less<>> routes_;
};

/// Returns the process-wide router.
router& default_router();

/// Registers `h` for `path` in default_router().
void handle(std::string path, handler h);

/// An error that ended serving; message() is one short line, e.g.
/// "listen tcp :5000: bind: address already in use".
struct error {
  std::string text;
  [[nodiscard]] const std::string& message() const { return text; }
};

/// Listens on `address` (":5000" = every interface, port 5000, IPv6 dual-stack where the
/// system has it; "127.0.0.1:0" picks a free port) and serves with `r` (default_router() when
/// null) on one thread per CPU the process may run on, until serving fails for good.
/// Returns only with the error that ended it: the address cannot be parsed, resolved or bound,
/// or accepting failed with anything other than a shortage of descriptors, buffers or memory
/// (those are waited out). `on_listening(port)`, when given, is called once the listener is
/// open.
[[nodiscard]] error listen_and_serve(std::string_view address, const router* r = nullptr,
                                     void (*on_listening)(unsigned short port) = nullptr);

}  // namespace httpd

#include "httpd/httpd.hpp"

namespace httpd {

void router::handle(std::string path, handler h) {
  routes_.insert_or_assign(std::move(path), h);
}

handler router::find(std::string_view path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : it->second;
}

router& default_router() {
  static router instance;
  return instance;
}

void handle(std::string path, handler h) {
  default_router().handle(std::move(path), h);
}

}  // namespace httpd

// From a parsed request head to the response: the handler's answer, or the server's own 301,
// 404 and error answers. Plain functions over our own request fields, without Asio or Beast.
#pragma once

#include <string>
#include <string_view>

#include "httpd/httpd.hpp"

namespace httpd::detail {

/// Fills `r` for a request with `method` and `target`: the handler that `routes` has for the
/// decoded path, a 301 to the canonical path, or 404. `path` receives the decoded path (the
/// handler's request views it). Returns false, with `r` untouched, when the target cannot be
/// used (the session answers 400).
[[nodiscard]] bool answer(std::string_view method, std::string_view target, const router& routes,
                          response& r, std::string& path);

/// Fills `r` with the server's plain-text answer for `status`, e.g. "400 Bad Request".
void error_answer(unsigned status, response& r);

}  // namespace httpd::detail

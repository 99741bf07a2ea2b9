#include "tmpl/context.hpp"

#include "tmpl/escape.hpp"

namespace tmpl::detail {

std::string_view context::error_text() const {
  return is_error() ? std::string_view("no safe escaping here") : std::string_view();
}

context initial_context() {
  return {};
}

context error_context(error_kind kind) {
  context c;
  c.st = state::error;
  c.err = kind;
  return c;
}

context scan_text(const context& c, std::string_view text, std::string& emitted,
                  std::size_t& error_offset) {
  error_offset = 0;
  emitted.append(text);
  return c;
}

value_plan plan_value(const context& c) {
  return {make_chain({escaper::html}), c};
}

context join(const context& a, const context& b) {
  return a == b ? a : error_context(error_kind::branches_differ);
}

std::string_view check_end(const context& c) {
  return c == initial_context() ? std::string_view()
                                : std::string_view("ends in a non-text context");
}

std::string describe(const context&) {
  return "element text";
}

}  // namespace tmpl::detail

// Where two branches meet: the one context both sides can continue in, when there is one.
#include <cstdint>

#include "tmpl/browser/attributes.hpp"
#include "tmpl/browser/context.hpp"
#include "tmpl/browser/context_detail.hpp"

namespace tmpl::detail {

context join(const context& a, const context& b) {
  if (a == b) {
    return a;
  }
  if (a.is_error()) {
    return a;
  }
  if (b.is_error()) {
    return b;
  }
  context x = a;
  context y = b;
  const std::uint32_t transient = (x.flags | y.flags) & kf_transient;
  const std::uint32_t line_start = x.flags & y.flags & kf_line_start;
  x.flags = (x.flags & ~(kf_transient | kf_line_start)) | transient | line_start;
  y.flags = (y.flags & ~(kf_transient | kf_line_start)) | transient | line_start;
  // Inside a tag, one branch may end within the tag name or an attribute name and the other
  // between attributes (<li{{if .X}} class="a"{{end}}>, <input {{if .X}}checked{{end}}>): both
  // read alike if white space, "/" or ">" comes next.
  auto between_attributes = [](const context& k) {
    return k.st == state::before_attr_name || k.st == state::after_attr_name ||
           k.st == state::attr_name || k.st == state::tag_name;
  };
  if (x != y && between_attributes(x) && between_attributes(y)) {
    for (context* k : {&x, &y}) {
      if (k->st == state::attr_name && finish_attr_name(*k) != error_kind::none) {
        return error_context(error_kind::branches_differ);
      }
      k->st = state::before_attr_name;
      k->attr = attr_kind::none;
      k->sub = 0;
      clear_word(*k);
      k->flags = (k->flags & ~kf_self_closing) | kf_tag_boundary;
    }
  }
  if (x.url != y.url || x.word != y.word) {
    auto settled = [](url_part p) {
      return p == url_part::path || p == url_part::query || p == url_part::fragment ||
             p == url_part::scheme_done || p == url_part::slash || p == url_part::authority ||
             p == url_part::slash_value || p == url_part::unknown_no_scheme;
    };
    const bool urls = x.url != url_part::none && y.url != url_part::none &&
                      x.url != url_part::dangerous_scheme && y.url != url_part::dangerous_scheme;
    if (urls) {
      const url_part joined =
          settled(x.url) && settled(y.url) ? url_part::unknown_no_scheme : url_part::unknown;
      x.url = y.url = joined;
      clear_word(x);
      clear_word(y);
    }
  }
  if (x.slash != y.slash) {
    x.slash = y.slash = js_slash::unknown;
  }
  if (x == y) {
    return x;
  }
  return error_context(error_kind::branches_differ);
}

}  // namespace tmpl::detail

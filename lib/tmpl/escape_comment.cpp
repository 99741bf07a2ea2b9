#include "tmpl/escape_comment.hpp"

#include <cstddef>

#include "tmpl/escape_toolkit.hpp"

namespace tmpl::detail {

template <class W>
void escape_comment(std::string_view in, W& w) {
  // "-" is ASCII, so it never sits inside a UTF-8 sequence: the HTML escaper sees each run
  // between dashes exactly as it would see it within the whole value.
  while (true) {
    const std::size_t dash = in.find('-');
    escape_html(in.substr(0, dash), w, false);
    if (dash == std::string_view::npos) {
      return;
    }
    w.put("&#45;");
    in.remove_prefix(dash + 1);
  }
}

template void escape_comment(std::string_view, buffer_writer&);
template void escape_comment(std::string_view, raw_writer&);

}  // namespace tmpl::detail

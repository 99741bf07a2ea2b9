#include "text/html.hpp"

namespace text {

void append_html_escaped(std::string& out, std::string_view in) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string_view ref = html_reference(in[i]);
    if (!ref.empty()) {
      out.append(in.substr(done, i - done)).append(ref);
      done = i + 1;
    }
  }
  out.append(in.substr(done));
}

}  // namespace text

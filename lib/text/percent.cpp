#include "text/percent.hpp"

namespace text {

bool append_percent_decoded(std::string& out, std::string_view in) {
  std::size_t done = 0;
  for (std::size_t i = in.find('%'); i != std::string_view::npos; i = in.find('%', done)) {
    out.append(in.substr(done, i - done));
    if (!starts_with_percent_escape(in.substr(i))) {
      return false;
    }
    out.push_back(
        static_cast<char>(ascii::hex_value(in[i + 1]) * 16 + ascii::hex_value(in[i + 2])));
    done = i + 3;
  }
  out.append(in.substr(done));
  return true;
}

}  // namespace text

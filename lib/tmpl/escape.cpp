#include "tmpl/escape.hpp"

#include "text/text.hpp"

namespace tmpl::detail {

namespace {

void escape_html(std::string_view in, const sink& out) {
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    std::string_view rep;
    std::size_t n = 1;
    switch (in[i]) {
    case '&': rep = "&amp;"; break;
    case '<': rep = "&lt;"; break;
    case '>': rep = "&gt;"; break;
    case '"': rep = "&#34;"; break;
    case '\'': rep = "&#39;"; break;
    case '\0': rep = "\xEF\xBF\xBD"; break;
    default: {
      const auto u = text::decode_utf8(in.substr(i));
      if (!u.valid) {
        rep = "\xEF\xBF\xBD";
      }
      n = u.size;
    }
    }
    if (!rep.empty()) {
      if (i > run) {
        out.write(in.substr(run, i - run));
      }
      out.write(rep);
      run = i + n;
    }
    i += n;
  }
  if (i > run) {
    out.write(in.substr(run, i - run));
  }
}

}  // namespace

void escape(const escaper_chain&, std::string_view value, const sink& out) {
  escape_html(value, out);
}

}  // namespace tmpl::detail

// Renders a contact card from a record with the installed template engine: every value is
// escaped for where it lands, so the hostile name below stays text.
#include <cstdio>
#include <string>
#include <string_view>

#include <tmpl/tmpl.hpp>

namespace {

struct contact {
  std::string name;
  std::string email;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(contact, (), (name, email, site))

constexpr std::string_view page = R"(<!doctype html>
<title>{{.name}}</title>
<p class="card" title="{{.name}}">{{.name}}</p>
<a href="mailto:{{.email}}">{{.email}}</a>
<a href="{{.site}}">site</a>
<script>var who = {{.name}};</script>
)";

}  // namespace

int main() {
  tmpl::set templates;
  if (auto e = templates.parse("card.html", page)) {
    std::fprintf(stderr, "%s\n%s\n", e->message().c_str(), e->excerpt().c_str());
    return 2;
  }
  const contact who{"Ana <b>\"Zé\"</b> & Cia", "ana@exemplo.pt", "javascript:alert(1)"};
  std::string out;
  if (auto e = templates.execute("card.html", who, tmpl::sink(out))) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Renders a product list with the installed template engine: a vector of records, a function
// of the program's own (price) and a trusted value (the banner, markup the program wrote).
// Every other value is escaped for where it lands, so the hostile name below stays text.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <tmpl/tmpl.hpp>

namespace {

struct product {
  std::string name;
  long cents = 0;
  std::string link;
};
BOOST_DESCRIBE_STRUCT(product, (), (name, cents, link))

struct catalogue {
  std::string title;
  tmpl::trusted_html banner;  // written by the program, never from a user's input
  std::vector<product> items;
};
BOOST_DESCRIBE_STRUCT(catalogue, (), (title, banner, items))

/// Cents as euros, "12,50 €"; a negative amount stops the page.
tmpl::result<std::string> price(long cents) {
  if (cents < 0) {
    return tmpl::function_error{"negative price"};
  }
  const long rest = cents % 100;
  return std::to_string(cents / 100) + (rest < 10 ? ",0" : ",") + std::to_string(rest) + " €";
}

constexpr std::string_view page = R"(<!doctype html>
<title>{{.title}}</title>
{{.banner}}
<ul>
{{- range $i, $p := .items}}
<li id="p{{$i}}"><a href="{{$p.link}}" title="{{$p.name}}">{{$p.name}}</a> {{price $p.cents}}</li>
{{- else}}
<li>nothing for sale</li>
{{- end}}
</ul>
<script>var shop = {{.title}};</script>
)";

}  // namespace

int main() {
  tmpl::set templates;
  if (auto e = templates.function("price", price)) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 2;
  }
  if (auto e = templates.parse("list.html", page)) {
    std::fprintf(stderr, "%s\n%s\n", e->message().c_str(), e->excerpt().c_str());
    return 2;
  }
  const catalogue shop{"Mercearia <Zé> & Filhos",
                       tmpl::trusted_html{"<p class=\"banner\"><b>Aberto</b> ao domingo</p>"},
                       {{"Pão", 120, "/p/pao"},
                        {"<script>alert(1)</script>", 1999, "javascript:alert(1)"},
                        {"Vinho \"tinto\"", 650, "/p/vinho?ano=2020&tipo=tinto"}}};
  std::string out;
  if (auto e = templates.execute("list.html", shop, tmpl::sink(out))) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Structure preservation, checked by a standards-following HTML parser: whatever the value, a
// page parses into the same elements and attributes as with a harmless value, its scripts and
// styles keep their punctuation, and no URL gains a scheme from the value.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>
#include <gumbo.h>

#include "text/ascii.hpp"
#include "tmpl/tmpl.hpp"

namespace {

// ASCII white space as HTML defines it: tab, LF, FF, CR and space.
bool is_html_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

struct caixa {
  std::string Nome;
};
BOOST_DESCRIBE_STRUCT(caixa, (), (Nome))

/// The value as Nome and reached through a map, an optional and a pointer; numbers that need
/// care in a script (a sign, no literal, an exponent).
struct usuario {
  std::string Nome;
  std::string Email;
  std::map<std::string, std::string> Mapa;
  std::optional<std::string> Talvez;
  std::shared_ptr<caixa> Caixa;
  int Negativo = -1;
  double Fracao = -0.5;
  double Nan = std::numeric_limits<double>::quiet_NaN();
  double Grande = 1e21;
};
BOOST_DESCRIBE_STRUCT(usuario, (),
                      (Nome, Email, Mapa, Talvez, Caixa, Negativo, Fracao, Nan, Grande))

usuario usuario_with(std::string_view nome) {
  usuario u;
  u.Nome = nome;
  u.Email = "ana@x.com";
  u.Mapa = {{u.Nome, u.Nome}, {u.Nome + "!", u.Nome}};
  u.Talvez = u.Nome;
  u.Caixa = std::make_shared<caixa>(caixa{u.Nome});
  return u;
}

constexpr std::string_view harmless = "zzz";
constexpr std::string_view blocked_url = "about:invalid#bloqueado";

// One page per context a value can land in. Pages whose value names an attribute are compared
// with names from the value (or their replacement) read as "#".
constexpr std::string_view name_pages[] = {
    "<input {{.Nome}}>",
};
constexpr std::string_view pages[] = {
    "<p>{{.Nome}}</p>",
    "<title>{{.Nome}}</title>",
    "<textarea>{{.Nome}}</textarea>",
    "<p title=\"{{.Nome}}\">x</p>",
    "<p title='{{.Nome}}'>x</p>",
    "<p title={{.Nome}} class=c>x</p>",
    "<a href=\"{{.Nome}}\">x</a>",
    "<a href=\"/busca?q={{.Nome}}&amp;l=pt\">x</a>",
    "<a href=\"/p/{{.Nome}}\">x</a>",
    "<a href=\"#{{.Nome}}\">x</a>",
    "<a href=\"mailto:{{.Nome}}\">x</a>",
    "<a href={{.Nome}}>x</a>",
    "<a href=\"{{if .Email}}/a?x=1{{else}}/b{{end}}&y={{.Nome}}\">x</a>",
    "<img srcset=\"{{.Nome}}\">",
    "<img srcset=\"/i/{{.Nome}} 2x, /j.png 1x\">",
    "<img srcset=\"/i.png {{.Nome}}\">",
    "<meta http-equiv=\"refresh\" content=\"0; url={{.Nome}}\">",
    "<form action=\"{{.Nome}}\"><button formaction=\"/f?{{.Nome}}\">x</button></form>",
    "<p data-x=\"{{.Nome}}\" data-url=\"{{.Nome}}\">x</p>",
    "<script src=\"/app.js?v={{.Nome}}\"></script>",
    "<button onclick=\"f('{{.Nome}}')\">x</button>",
    "<button onclick=\"f({{.Nome}}, &quot;{{.Nome}}&quot;)\">x</button>",
    "<button onclick=f({{.Nome}})>x</button>",
    "<script>var a = \"{{.Nome}}\"; var b = '{{.Nome}}';</script>",
    "<script>var a = {{.Nome}}; if (a) { b = [{{.Nome}}]; }</script>",
    "<script>var a = `x ${ {{.Nome}} } {{.Nome}}`;</script>",
    "<script>var r = /{{.Nome}}/g; var s = /[{{.Nome}}]/;</script>",
    "<script>// {{.Nome}}\nvar a = 1; /* {{.Nome}} */</script>",
    "<script type=\"application/json\">{\"a\": {{.Nome}}}</script>",
    "<style>p { font-family: \"{{.Nome}}\"; color: {{.Nome}} }</style>",
    "<style>p { background: url({{.Nome}}) } /* {{.Nome}} */</style>",
    "<p style=\"color: {{.Nome}}; background: url('{{.Nome}}')\">x</p>",
    "<div style=\"background: url(/i/{{.Nome}})\">x</div>",
    "<svg><a href=\"{{.Nome}}\"><text>{{.Nome}}</text></a></svg><p>y</p>",
    "<math><mi>{{.Nome}}</mi></math><p>y</p>",
    "<noscript><p title=\"{{.Nome}}\">{{.Nome}}</p></noscript>",
    "<p><!-- {{.Nome}} -->x</p><?pi {{.Nome}}?><!x {{.Nome}}>",
    "<script type=\"text/template\"><p title=\"x\">{{.Nome}}</p></script>",
    "<script type=\"module\">import x from \"/m/{{.Nome}}.js\"; import(\"/n/{{.Nome}}\");</script>",
    // printf results, and html, js and urlquery: last in their own place, or inside a pipeline
    // anywhere.
    "<p title=\"{{printf \"%s|%q|%x\" .Nome .Nome .Nome}}\">{{printf \"%s <%v> %d\" .Nome .Email "
    ".Nome}}</p><p title={{printf \"%-6s%+q\" .Nome .Nome}}>x</p>",
    "<a href=\"/b?q={{printf \"%s\" .Nome}}&r={{urlquery .Nome .Email}}\">{{printf \"%8.3q\" "
    ".Nome}}"
    "</a><a href=\"{{printf \"%s\" .Nome}}\">x</a><a href=\"/p/{{printf \"%s/%s\" .Nome "
    ".Email}}\">y</a>",
    "<script>var a = {{printf \"%q\" .Nome}}, b = '{{printf \"%s\" .Nome}}', c = \"{{js .Nome}}\", "
    "d = {{.Nome | js}}, e = /{{printf \"%x\" .Nome}}/;</script>",
    "<style>p { font-family: \"{{printf \"%s\" .Nome}}\"; color: {{printf \"%s\" .Nome}} } "
    "q { background: url({{printf \"/i/%s\" .Nome}}) }</style>",
    "<p onclick=\"f('{{js .Nome}}', {{printf \"%d\" .Nome}})\" title={{html .Nome}} "
    "style=\"color: {{printf \"%v\" .Nome}}\">{{html .Nome}}{{.Nome | html}}</p>",
    "{{range 2}}<b title=\"{{printf \"%v\" $.Nome}}\">{{html $.Nome | printf \"%s\"}}{{js $.Nome | "
    "print}}{{urlquery $.Nome | print}}</b>{{end}}",
    "<style>p { color: {{html .Nome | print}} }</style><script>var x = {{urlquery .Nome | print}}, "
    "y = '{{html .Nome | printf \"%s\"}}';</script><a href=\"{{js .Nome | print}}\">x</a>",
    // Values from variables, parenthesised pipelines and range bodies.
    "{{$n := .Nome}}<p title=\"{{$n}}\">{{$n}}</p><a href=\"/b?q={{$n}}\">{{(print $n)}}</a>",
    "{{range $i, $e := 2}}<li class={{$.Nome}}>{{$.Nome}}<script>var a{{$i}} = {{$.Nome}};</script>"
    "</li>{{end}}",
    "{{with $e := .Email}}{{$n := $.Nome}}{{range 2}}<a href=\"{{$n}}\" onclick=\"f('{{$n}}')\">"
    "{{$n}}{{$e}}</a>{{end}}{{end}}",
    "<style>{{range 2}}p { font-family: \"{{$.Nome}}\" } {{end}}</style>",
    // Values through maps, optionals and pointers, and numbers, in each context.
    "{{range $k, $v := .Mapa}}<li title=\"{{$k}}\" class={{$v}}><a href=\"/m?{{$k}}={{$v}}\">{{$v}}"
    "</a><script>var m = {{$v}}, k = '{{$k}}';</script><p style=\"color: {{$v}}\">{{$k}}</p></li>"
    "{{end}}",
    "<p title=\"{{.Talvez}}\">{{.Talvez}}</p>{{with .Caixa}}<b>{{.Nome}}</b>{{end}}<a "
    "href=\"{{.Caixa.Nome}}\" "
    "onclick=\"f({{.Caixa.Nome}}, '{{index .Mapa .Nome}}')\">{{.Caixa.Nome}}</a>",
    "<p title=\"{{.Negativo}}\" class={{.Fracao}}>{{.Nan}} {{.Grande}}</p><a "
    "href=\"/n?a={{.Negativo}}&amp;b={{.Fracao}}&amp;c={{.Grande}}\">x</a>"
    "<script>var a = 1 -{{.Negativo}}, b = {{.Fracao}}, c = x/{{.Nan}}, d = "
    "{{.Grande}}.toString(), "
    "e = '{{.Fracao}}'; f({{.Nome}}, {{.Negativo}});</script>"
    "<style>p { width: {{.Fracao}}px; z-index: {{.Negativo}} }</style><p style=\"opacity: "
    "{{.Fracao}}\" onclick=f({{.Negativo}},{{.Nan}})>y</p>",
    "<script type=\"application/json\">{\"a\": {{.Negativo}}, \"b\": {{.Nan}}, \"c\": "
    "[{{range .Mapa}}{{.}}, {{end}}{{.Grande}}]}</script>",
    "<svg><script>var a = '{{.Nome}}'; var b = {{.Nome}}; if (a &lt; b) {}</script>"
    "<style>text { fill: {{.Nome}}; font-family: \"{{.Nome}}\" }</style></svg><p>y</p>",
    "<svg><style>g { background: url({{.Nome}}) }</style></svg><p>y</p>",
    "<math><semantics><mi>x</mi><annotation-xml encoding=\"text/html\">{{.Nome}}</annotation-xml>"
    "</semantics></math><p>y</p>",
    "<iframe srcdoc=\"{{.Nome}}\"></iframe>",
    "<iframe srcdoc=\"<p title=&quot;{{.Nome}}&quot;>{{.Nome}}</p><a "
    "href=&quot;{{.Nome}}&quot;>x</a>"
    "<!-- {{.Nome}} -->\"></iframe>",
    "<iframe srcdoc='<script>var a = {{.Nome}};</script><style>p { color: {{.Nome}} }</style>"
    "<p style=\"background: url({{.Nome}})\">x</p>'></iframe><p title=\"{{.Nome}}\">y</p>",
    "<iframe src=\"{{.Nome}}\"></iframe><xmp>{{.Nome}}</xmp>",
    // Client-side HTML template blocks, whose text the page's code parses as innerHTML.
    "<script type=\"text/template\"><a href=\"{{.Nome}}\" title='{{.Nome}}'>{{.Nome}}</a>"
    "<button onclick=\"f('{{.Nome}}')\" onfocus=\"f(&#39;{{.Nome}}&#39;)\">x</button></script>"
    "<p title=\"{{.Nome}}\">y</p>",
    "<script type=\"text/x-handlebars-template\"><p title={{.Nome}} style=\"color: {{.Nome}}\">"
    "<!-- {{.Nome}} --><img srcset=\"/i/{{.Nome}} 2x\"></p><textarea>{{.Nome}}</textarea>"
    "</script><p>y</p>",
    "<script type=\"text/ng-template\"><iframe srcdoc=\"<b title=&quot;{{.Nome}}&quot;>{{.Nome}}"
    "</b>\"></iframe><style>p { color: {{.Nome}} }</style></script><p>y</p>",
    // HTML integration points of svg and math.
    "<svg><foreignObject><p title=\"{{.Nome}}\">{{.Nome}}</p><a href=\"{{.Nome}}\">x</a>"
    "<script>var a = '{{.Nome}}';</script><style>p { color: {{.Nome}} }</style>{{.Nome}}"
    "</foreignObject><text>{{.Nome}}</text><desc><b>{{.Nome}}</b></desc></svg><p>{{.Nome}}</p>",
    "<math><mi><i>{{.Nome}}</i></mi><annotation-xml encoding=\"application/xhtml+xml\"><a "
    "href=\"{{.Nome}}\" onclick=\"f('{{.Nome}}')\">{{.Nome}}</a><textarea>{{.Nome}}</textarea>"
    "</annotation-xml></math><p title=\"{{.Nome}}\">y</p>",
    // srcdoc within srcdoc.
    "<iframe srcdoc=\"<iframe srcdoc='<p title=&amp;quot;{{.Nome}}&amp;quot;>{{.Nome}}</p><a "
    "href=&quot;{{.Nome}}&quot;>x</a>'></iframe>{{.Nome}}\"></iframe><p>y</p>",
};

std::string bytes(std::string_view s) {
  return std::string(s);
}

const std::vector<std::string> hostile_values = {
    "\"><script>alert(1)</script>",
    "' onmouseover='alert(1)",
    "a onfocus=alert(1) autofocus",
    "javascript:alert(1)",
    " \tJaVa\nScRiPt:alert(1)",
    "data:text/html;base64,PHNjcmlwdD4=",
    "//evil.example/x",
    "/\\evil.example",
    "</script><script>alert(1)//",
    "</style><script>alert(1)</script>",
    "</title></textarea></noscript></xmp><img src=x onerror=alert(1)>",
    "</svg></math><script>alert(1)</script>",
    "</foreignObject></desc></mi></annotation-xml><script>alert(1)</script>",
    "</script><!--<script>",
    "<!--",
    "-->",
    "<![CDATA[",
    "]]>",
    "\xE2\x80\xA8\xE2\x80\xA9",
    "\xC3<b\xFF",
    bytes(std::string_view("a\0<b", 4)),
    "`${alert(1)}`",
    "*/alert(1)/*",
    "\\",
    "\\\"",
    "'\\''",
    "&#39;);alert(1)//",
    "&lt;script&gt;",
    "red; background: url(javascript:alert(1))",
    "expression(alert(1))",
    "a.png 1x, javascript:alert(1) 2x",
    "0; url=javascript:alert(1)",
    "onfocus",
    "href",
    "style",
    "1><script>alert(1)</script",
    "\n",
    " ",
    "",
};

std::string render(std::string_view page, std::string_view nome, std::string& error) {
  tmpl::set s;
  if (const auto e = s.parse("page.html", page)) {
    error = e->message();
    return {};
  }
  std::string out;
  if (const auto e = s.execute("page.html", usuario_with(nome), tmpl::sink(out))) {
    error = e->message();
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return r;
}

/// The scheme a URL parser finds in `url`, lower case, or empty for a relative URL.
std::string scheme_of(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) {
    url.remove_prefix(1);
  }
  std::string s;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') {
      s.push_back(c);
    }
  }
  if (s.empty() || !text::ascii::is_alpha(s[0])) {
    return {};
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') {
      return lower(s.substr(0, i));
    }
    if (!text::ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return {};
}

/// The URLs a page asks the browser to follow: URL attributes, srcset candidates, the refresh
/// target and CSS url() arguments.
void collect_urls(std::string_view name, std::string_view value, std::vector<std::string>& urls) {
  static constexpr std::string_view url_names[] = {"href",       "src",        "action",
                                                   "formaction", "xlink:href", "data-url"};
  if (std::find(std::begin(url_names), std::end(url_names), name) != std::end(url_names)) {
    urls.emplace_back(value);
  } else if (name == "srcset") {
    std::size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && (is_html_space(value[i]) || value[i] == ',')) {
        ++i;
      }
      std::size_t end = i;
      while (end < value.size() && !is_html_space(value[end])) {
        ++end;
      }
      std::string url(value.substr(i, end - i));
      const bool ended = !url.empty() && url.back() == ',';
      while (!url.empty() && url.back() == ',') {
        url.pop_back();
      }
      if (!url.empty()) {
        urls.push_back(url);
      }
      i = ended ? end : value.find(',', end);
      i = i == std::string_view::npos ? value.size() : i + (ended ? 0 : 1);
    }
  } else if (name == "content") {
    const std::string l = lower(value);
    if (const auto at = l.find("url="); at != std::string::npos) {
      std::string_view rest = value.substr(at + 4);
      if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
        rest.remove_prefix(1);
      }
      urls.emplace_back(rest);
    }
  }
  if (name == "style" || name == "#css") {
    const std::string l = lower(value);
    for (std::size_t at = l.find("url("); at != std::string::npos; at = l.find("url(", at + 4)) {
      std::string_view rest = value.substr(at + 4);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\'' || rest[0] == '"')) {
        rest.remove_prefix(1);
      }
      urls.emplace_back(rest.substr(0, rest.find_first_of(")'\"")));
    }
  }
}

/// Counts the characters that give script or style text its structure. Backslashes count only
/// when they do not start one of the escapers' own \uXXXX or \HH escapes; the empty regular
/// expression (?:) and the inside of CSS url() do not count.
std::string punctuation(std::string_view code, bool css) {
  const std::string_view marks = css ? "\"'`()[]{};:/*<>@\\" : "\"'`()[]{};:/*<>=!&|?\\$";
  std::array<int, 128> count{};
  const std::string l = lower(code);
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (!css && code.substr(i).starts_with("(?:)")) {
      i += 3;
      continue;
    }
    if (css && std::string_view(l).substr(i).starts_with("url(")) {
      const auto close = code.find(')', i);
      i = close == std::string_view::npos ? code.size() : close;
      continue;
    }
    const auto c = static_cast<unsigned char>(code[i]);
    if (c >= 128 || marks.find(static_cast<char>(c)) == std::string_view::npos) {
      continue;
    }
    if (c == '\\' && i + 1 < code.size()) {
      const auto n = static_cast<unsigned char>(code[i + 1]);
      if ((!css && n == 'u') || (css && text::ascii::is_hex(n))) {
        continue;
      }
    }
    ++count[c];
  }
  std::string r;
  for (std::size_t c = 0; c < count.size(); ++c) {
    if (count[c] != 0) {
      r += static_cast<char>(c);
      r += std::to_string(count[c]);
    }
  }
  return r;
}

struct page_shape {
  std::string tree;               // elements, attribute names, comments, script/style punctuation
  std::vector<std::string> urls;  // every URL the page asks to follow
};

class shape_builder {
 public:
  shape_builder(std::string_view value, bool names_from_value)
      : value_(lower(value)), names_from_value_(names_from_value) {}

  /// The shape of a document, or with `fragment` of markup parsed as innerHTML of a
  /// <template> parses it.
  page_shape build(std::string_view html, bool fragment = false) {
    GumboOptions options = kGumboDefaultOptions;
    if (fragment) {
      options.fragment_context = GUMBO_TAG_TEMPLATE;
      options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    }
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    walk(output->root);
    gumbo_destroy_output(&options, output);
    return std::move(shape_);
  }

 private:
  /// Attribute names that came from the value (or its replacement) read the same for every
  /// value.
  std::string normalise(std::string name) const {
    name = lower(name);
    if (names_from_value_ && !name.empty() && (name == value_ || name == "bloqueado")) {
      return "#";
    }
    return name;
  }

  static std::string element_name(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) {
      return gumbo_normalized_tagname(e.tag);
    }
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string_view(piece.data, piece.length));
  }

  void walk(const GumboNode* node) {
    switch (node->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: break;
    case GUMBO_NODE_COMMENT: shape_.tree += "<!---->"; return;
    default: return;
    }
    const GumboElement& e = node->v.element;
    const std::string name = element_name(e);
    shape_.tree += "<";
    shape_.tree += e.tag_namespace == GUMBO_NAMESPACE_SVG      ? "svg:"
                   : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? "math:"
                                                               : "";
    shape_.tree += name;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      const std::string attr = normalise(a->name);
      shape_.tree += " " + attr;
      collect_urls(attr, a->value, shape_.urls);
      if (attr == "srcdoc") {
        // A document of its own: its structure and URLs are the page's too.
        add_document(a->value);
      }
      if (attr.starts_with("on")) {
        shape_.tree += "{" + punctuation(a->value, false) + "}";
      } else if (attr == "style") {
        shape_.tree += "{" + punctuation(a->value, true) + "}";
      }
    }
    shape_.tree += ">";
    const bool script = e.tag == GUMBO_TAG_SCRIPT;
    const bool style = e.tag == GUMBO_TAG_STYLE;
    for (unsigned i = 0; i < e.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
      if (script && child->type == GUMBO_NODE_TEXT && is_data_block(e)) {
        // Client code may copy a block that is never run into the page as HTML.
        add_document(child->v.text.text, true);
      } else if ((script || style) && child->type == GUMBO_NODE_TEXT) {
        const std::string_view code = child->v.text.text;
        shape_.tree += "{" + punctuation(code, style) + "}";
        if (style) {
          collect_urls("#css", code, shape_.urls);
        }
      }
      walk(child);
    }
    shape_.tree += "</>";
  }

  void add_document(std::string_view html, bool fragment = false) {
    page_shape inner = shape_builder(value_, names_from_value_).build(html, fragment);
    shape_.tree += "{" + inner.tree + "}";
    shape_.urls.insert(shape_.urls.end(), inner.urls.begin(), inner.urls.end());
  }

  /// Whether a script element is a block of another language than JavaScript or JSON.
  static bool is_data_block(const GumboElement& e) {
    const GumboAttribute* type = gumbo_get_attribute(&e.attributes, "type");
    if (type == nullptr) {
      return false;
    }
    const std::string t = lower(text::ascii::trim_whitespace(type->value));
    return !(t.empty() || t == "text/javascript" || t == "module" || t.ends_with("json"));
  }

  std::string value_;
  bool names_from_value_;
  page_shape shape_;
};

/// Values glued together from the pieces attacks are made of, the same ones on every run.
std::vector<std::string> random_values(std::size_t count) {
  static constexpr std::string_view pieces[] = {"<",           ">",
                                                "\"",          "'",
                                                "`",           "&",
                                                "#",           ";",
                                                "/",           "\\",
                                                "=",           ":",
                                                "(",           ")",
                                                "{",           "}",
                                                "[",           "]",
                                                "*",           "!",
                                                "-",           "?",
                                                " ",           "\t",
                                                "\n",          "\r",
                                                "$",           "%",
                                                ",",           ".",
                                                "a",           "1",
                                                "x",           "\xFF",
                                                "\xC3",        "\xE2\x80\xA8",
                                                "<!--",        "-->",
                                                "</script",    "</style",
                                                "</title",     "javascript:",
                                                "data:",       "url(",
                                                "expression(", "&#39;",
                                                "&lt;",        "${",
                                                "*/",          "/*",
                                                "//",          "]]>",
                                                "<![CDATA[",   "onclick=",
                                                "style=",      "src=",
                                                "</svg>",      "</foreignObject>",
                                                "<script"};
  std::mt19937 random(20261221);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 8);
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count; ++i) {
    std::string v;
    for (int k = length(random); k > 0; --k) {
      v += pieces[piece(random)];
    }
    values.push_back(v);
  }
  return values;
}

void check_page(std::string_view page, bool names_from_value,
                const std::vector<std::string>& values) {
  std::string error;
  const std::string reference = render(page, harmless, error);
  ASSERT_TRUE(error.empty()) << page << ": " << error;
  const page_shape expected = shape_builder(harmless, names_from_value).build(reference);
  for (const std::string& value : values) {
    SCOPED_TRACE(std::string(page) + " <- " + value);
    const std::string out = render(page, value, error);
    ASSERT_TRUE(error.empty()) << error;
    const page_shape got = shape_builder(value, names_from_value).build(out);
    EXPECT_EQ(got.tree, expected.tree) << out;
    if (got.urls.size() == expected.urls.size()) {
      for (std::size_t i = 0; i < got.urls.size(); ++i) {
        if (got.urls[i] != blocked_url) {
          EXPECT_EQ(scheme_of(got.urls[i]), scheme_of(expected.urls[i])) << got.urls[i];
        }
      }
      continue;
    }
    // A whole srcset list from a value may hold any number of candidates, each relative or
    // http(s).
    for (const std::string& url : got.urls) {
      const std::string scheme = scheme_of(url);
      EXPECT_TRUE(url == blocked_url || scheme.empty() || scheme == "http" || scheme == "https")
          << url;
    }
  }
}

TEST(Structure, HostileValuesChangeNoStructure) {
  for (const std::string_view page : pages) {
    check_page(page, false, hostile_values);
  }
}

TEST(Structure, HostileNamesChangeNoStructure) {
  for (const std::string_view page : name_pages) {
    check_page(page, true, hostile_values);
  }
}

TEST(Structure, RandomValuesChangeNoStructure) {
  const std::vector<std::string> values = random_values(300);
  for (const std::string_view page : pages) {
    check_page(page, false, values);
  }
  for (const std::string_view page : name_pages) {
    check_page(page, true, values);
  }
}

// Trusted text: one page per place, with the kind written as is there (none: every kind is
// escaped as text). A kind that does not belong must come out as an untrusted value would; a
// kind that does must keep the elements around it (only script and style text and the URL
// itself are the program's).
struct confiavel {
  tmpl::trusted_html Html;
  tmpl::trusted_attribute Attribute;
  tmpl::trusted_url Url;
  tmpl::trusted_js Js;
  tmpl::trusted_css Css;
  tmpl::trusted_srcset Srcset;
};
BOOST_DESCRIBE_STRUCT(confiavel, (), (Html, Attribute, Url, Js, Css, Srcset))

constexpr std::pair<tmpl::trust, std::string_view> trusted_kinds[] = {
    {tmpl::trust::html, ".Html"}, {tmpl::trust::attribute, ".Attribute"},
    {tmpl::trust::url, ".Url"},   {tmpl::trust::js, ".Js"},
    {tmpl::trust::css, ".Css"},   {tmpl::trust::srcset, ".Srcset"},
};

constexpr std::pair<std::string_view, tmpl::trust> trusted_pages[] = {
    {"<p>{{.Nome}}</p>", tmpl::trust::html},
    {"<iframe srcdoc=\"{{.Nome}}\"></iframe>", tmpl::trust::html},
    {"<input {{.Nome}}>", tmpl::trust::attribute},
    {"<a href=\"{{.Nome}}\">x</a>", tmpl::trust::url},
    {"<a href={{.Nome}}>x</a>", tmpl::trust::url},
    {"<style>p { background: url({{.Nome}}) }</style>", tmpl::trust::url},
    {"<img srcset=\"{{.Nome}}\">", tmpl::trust::srcset},
    {"<script>var a = {{.Nome}};</script>", tmpl::trust::js},
    {"<button onclick=\"f({{.Nome}})\">x</button>", tmpl::trust::js},
    {"<button onclick=f({{.Nome}})>x</button>", tmpl::trust::js},
    {"<style>p { color: {{.Nome}} }</style>", tmpl::trust::css},
    {"<p style=\"{{.Nome}}\">x</p>", tmpl::trust::css},
    {"<p style={{.Nome}}>x</p>", tmpl::trust::css},
    {"<title>{{.Nome}}</title>", tmpl::trust::none},
    {"<textarea>{{.Nome}}</textarea>", tmpl::trust::none},
    {"<p title=\"{{.Nome}}\" class={{.Nome}}>x</p>", tmpl::trust::none},
    {"<a href=\"/b?q={{.Nome}}\">x</a><a href=\"/p/{{.Nome}}\">y</a>", tmpl::trust::none},
    {"<img srcset=\"/i/{{.Nome}} 2x, /j.png {{.Nome}}\">", tmpl::trust::none},
    {"<script>var a = \"{{.Nome}}\", r = /{{.Nome}}/, t = `x{{.Nome}}`;</script>",
     tmpl::trust::none},
    {"<script>// {{.Nome}}\n</script>", tmpl::trust::none},
    {"<script type=\"application/json\">{{.Nome}}</script>", tmpl::trust::js},
    {"<script type=\"text/template\">{{.Nome}}</script>", tmpl::trust::none},
    {"<style>p { font-family: \"{{.Nome}}\" }</style>", tmpl::trust::none},
    {"<p><!-- {{.Nome}} --></p>", tmpl::trust::none},
    {"<svg><text>{{.Nome}}</text><script>var a = {{.Nome}};</script></svg><p>y</p>",
     tmpl::trust::none},
    {"<svg><style>text { fill: {{.Nome}} }</style></svg>", tmpl::trust::none},
    {"<math><mi>{{.Nome}}</mi></math>", tmpl::trust::html},  // an integration point: HTML
    {"<noscript>{{.Nome}}</noscript>", tmpl::trust::html},
    {"<xmp>{{.Nome}}</xmp>", tmpl::trust::none},
    {"<script type=\"text/template\"><p title=\"{{.Nome}}\" {{.Nome}}>{{.Nome}}</p></script>",
     tmpl::trust::none},
};

/// `page` with its value read from `field`.
std::string with_field(std::string_view page, std::string_view field) {
  std::string r(page);
  for (std::size_t at = r.find(".Nome"); at != std::string::npos;
       at = r.find(".Nome", at + field.size())) {
    r.replace(at, 5, field);
  }
  return r;
}

std::string render_trusted(std::string_view page, tmpl::trust kind, std::string_view value,
                           std::string& error) {
  confiavel data;
  const std::string v(value);
  switch (kind) {
  case tmpl::trust::html: data.Html.text = v; break;
  case tmpl::trust::attribute: data.Attribute.text = v; break;
  case tmpl::trust::url: data.Url.text = v; break;
  case tmpl::trust::js: data.Js.text = v; break;
  case tmpl::trust::css: data.Css.text = v; break;
  case tmpl::trust::srcset: data.Srcset.text = v; break;
  case tmpl::trust::none: break;
  }
  tmpl::set s;
  if (const auto e = s.parse("page.html", page)) {
    error = e->message();
    return {};
  }
  std::string out;
  if (const auto e = s.execute("page.html", data, tmpl::sink(out))) {
    error = e->message();
  }
  return out;
}

/// A shape's tree without what script and style text or event handlers hold.
std::string elements_only(const std::string& tree) {
  std::string r;
  int depth = 0;
  for (const char c : tree) {
    depth += c == '{' ? 1 : 0;
    if (depth == 0) {
      r += c;
    }
    depth -= c == '}' && depth > 0 ? 1 : 0;
  }
  return r;
}

TEST(Structure, TrustedTextOfAnotherKindIsEscapedAsText) {
  std::vector<std::string> values = hostile_values;
  const std::vector<std::string> more = random_values(100);
  values.insert(values.end(), more.begin(), more.end());
  for (const auto& [page, accepted] : trusted_pages) {
    for (const auto& [kind, field] : trusted_kinds) {
      if (kind == accepted) {
        continue;
      }
      const std::string trusted_page = with_field(page, field);
      for (const std::string& value : values) {
        SCOPED_TRACE(trusted_page + " <- " + value);
        std::string error;
        const std::string plain = render(page, value, error);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_EQ(render_trusted(trusted_page, kind, value, error), plain);
        EXPECT_TRUE(error.empty()) << error;
      }
    }
  }
}

TEST(Structure, TrustedUrlScriptAndStyleKeepTheMarkupAroundThem) {
  for (const auto& [page, place_kind] : trusted_pages) {
    const tmpl::trust accepted = place_kind;  // a binding, which lambdas cannot capture
    if (accepted != tmpl::trust::url && accepted != tmpl::trust::js &&
        accepted != tmpl::trust::css) {
      continue;
    }
    const auto kind = std::find_if(std::begin(trusted_kinds), std::end(trusted_kinds),
                                   [&](const auto& k) { return k.first == accepted; });
    const std::string trusted_page = with_field(page, kind->second);
    std::string error;
    const std::string reference = render_trusted(trusted_page, accepted, harmless, error);
    ASSERT_TRUE(error.empty()) << error;
    const std::string expected =
        elements_only(shape_builder(harmless, false).build(reference).tree);
    for (const std::string& value : hostile_values) {
      SCOPED_TRACE(trusted_page + " <- " + value);
      const std::string out = render_trusted(trusted_page, accepted, value, error);
      ASSERT_TRUE(error.empty()) << error;
      EXPECT_EQ(elements_only(shape_builder(value, false).build(out).tree), expected) << out;
    }
  }
}

}  // namespace

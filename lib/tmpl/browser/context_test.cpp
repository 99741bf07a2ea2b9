#include "tmpl/browser/context.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "tmpl/escape.hpp"
#include "tmpl/tmpl.hpp"
#include "tmpl/value_plan.hpp"

namespace tmpl::detail {
namespace {

struct usuario {
  std::string Nome;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(usuario, (), (Nome, Email))

// Renders `text` with the engine, reading "{{.}}" as the value and "{{if}}" as a test of it
// (true when not empty). The output, or "ERROR: " and the reason, after which nothing may have
// been written.
std::string render(std::string_view text, std::string_view value) {
  std::string page;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("{{.}}")) {
      page += "{{.Nome}}";
      i += 5;
    } else if (text.substr(i).starts_with("{{if}}")) {
      page += "{{if .Nome}}";
      i += 6;
    } else {
      page += text[i++];
    }
  }
  tmpl::set s;
  if (const auto err = s.parse("t", page)) {
    return "ERROR: " + err->message();
  }
  std::string out;
  if (const auto err = s.execute("t", usuario{std::string(value), ""}, tmpl::sink(out))) {
    EXPECT_EQ(out, "") << err->message();
    return "ERROR: " + err->text;
  }
  return out;
}

struct row {
  std::string_view text;
  std::string_view value;
  std::string_view expected;  // the output, or "ERROR: " and the reason it must fail
};

void check_rows(const std::vector<row>& rows) {
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " <- " + std::string(r.value));
    const std::string got = render(r.text, r.value);
    EXPECT_EQ(got, r.expected);
  }
}

TEST(Escaping, TextRcdataComments) {
  check_rows({
      {"<p>{{.}}</p>", "Ana <b>&</b> \"Z\xC3\xA9\"",
       "<p>Ana &lt;b&gt;&amp;&lt;/b&gt; &#34;Z\xC3\xA9&#34;</p>"},
      {"<p>{{.}}</p>", "O'Neil", "<p>O&#39;Neil</p>"},
      {"<title>{{.}}</title>", "</title><script>alert(1)</script>",
       "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</TEXTAREA >x", "<textarea>&lt;/TEXTAREA &gt;x</textarea>"},
      {"<p>{{.}}</p>", "\xC3<b", "<p>\xEF\xBF\xBD&lt;b</p>"},
      {"<p>{{.}}</p>", std::string_view("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      // Comments and bogus comments are copied as written; a value inside one can neither
      // end it nor open markup.
      {"<p><!-- autor {{.}} -->x</p>", "zzz", "<p><!-- autor zzz -->x</p>"},
      {"<p><!-- {{.}} -->x</p>", "--><script>alert(1)</script><!--",
       "<p><!-- &#45;&#45;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;!&#45;&#45; -->x</p>"},
      {"<p><!-- {{.}} -->x</p>", "--!>\"'&lt;",
       "<p><!-- &#45;&#45;!&gt;&#34;&#39;&amp;lt; -->x</p>"},
      {"a<!-->b<!--->c<!-- x --!>d<? pi >e</ x>f<!x y>g</>h", "",
       "a<!-->b<!--->c<!-- x --!>d<? pi >e</ x>f<!x y>g</>h"},
      {"<?xml version=\"1.0\"?>\n<p>{{.}}</p>", "<", "<?xml version=\"1.0\"?>\n<p>&lt;</p>"},
      {"<?pi {{.}}?><!x {{.}}></ {{.}}>", "a>b-c",
       "<?pi a&gt;b&#45;c?><!x a&gt;b&#45;c></ a&gt;b&#45;c>"},
      {"<!--[if IE]><p class=\"{{.}}\"><![endif]-->", "a\"",
       "<!--[if IE]><p class=\"a&#34;\"><![endif]-->"},
      {"a<!-- c -->{{.}}<!-- d --!>{{.}}", "<", "a<!-- c -->&lt;<!-- d --!>&lt;"},
      {"{{if}}<!-- c -->{{end}}<p>{{.}}", "<", "<!-- c --><p>&lt;"},
      {"<!--{{.}}-->", "x",
       "ERROR: action right after \"<!--\", \"-\" or \"--!\" in an HTML comment"},
      {"<!-- a -{{.}}->", "x",
       "ERROR: action right after \"<!--\", \"-\" or \"--!\" in an HTML comment"},
      {"<!-- a --!{{.}}>", "x",
       "ERROR: action right after \"<!--\", \"-\" or \"--!\" in an HTML comment"},
      {"<!DOCTYPE html><p>{{.}}", "a", "<!DOCTYPE html><p>a"},
      {"<p title=\"&{{.}}\">", "x", "ERROR: action right after \"&\""},
      {"<p>&{{.}}</p>", "amp;", "ERROR: action right after \"&\""},
      {"<p>& {{.}}</p>", "x", "<p>& x</p>"},
      {"<title></tit{{.}}", "le>", "ERROR: action inside a possible end tag"},
      {"<xmp>{{.}}</xmp>", "</xmp>", "<xmp>&lt;/xmp&gt;</xmp>"},
      {"<p><!{{.}}", "--", "ERROR: markup declaration or tag split by an action or branch"},
      {"<plaintext>", "", "ERROR: <plaintext> can never be closed"},
      {"<noscript><p title=\"</noscript>\"></noscript>", "",
       "ERROR: \"</noscript\" outside element text"},
      {"<noscript><p>{{.}}</p></noscript>", "<b>", "<noscript><p>&lt;b&gt;</p></noscript>"},
  });
}

TEST(Escaping, AttributesAndNames) {
  check_rows({
      {"<input value=\"{{.}}\">", "\" autofocus onfocus=\"alert(1)",
       "<input value=\"&#34; autofocus onfocus=&#34;alert(1)\">"},
      {"<input value='{{.}}'>", "' onmouseover='alert(1)",
       "<input value='&#39; onmouseover=&#39;alert(1)'>"},
      {"<input value={{.}} >", "a onfocus=alert(1) autofocus",
       "<input value=a&#32;onfocus&#61;alert(1)&#32;autofocus >"},
      {"<input value={{.}} name=x>", "", "<input value=\"\" name=x>"},
      {"<input value=a{{.}} name=x>", "", "<input value=a name=x>"},
      {"<input value={{.}}x>", "y",
       "ERROR: an unquoted attribute value from an action must be followed by white space or "
       "\">\""},
      {"<input value={{.}}{{.}} >", "y",
       "ERROR: action right after an unquoted value from an action"},
      {"<input {{.}}>", "disabled", "<input disabled>"},
      {"<input {{.}}>", "onfocus", "<input bloqueado>"},
      {"<input {{.}}=\"x\">", "href", "<input bloqueado=\"x\">"},
      {"<input {{.}}>", "autofocus onfocus=alert(1)", "<input bloqueado>"},
      {"<input {{.}}>", "data-onclick", "<input bloqueado>"},
      {"<script {{.}}=\"module\"></script>", "type", "<script bloqueado=\"module\"></script>"},
      {"<input {{.}}x>", "a", "ERROR: attribute name continues after an action"},
      {"<div on{{.}}=\"f()\">", "click", "ERROR: action inside an attribute name"},
      // No escaping makes a value safe in a tag name: it could open script or raw text.
      {"<h{{.}}>t</h1>", "1", "ERROR: action in a tag name, where no escaping is safe"},
      {"<{{.}}>x", "em", "ERROR: action in a tag name, where no escaping is safe"},
      {"</{{.}}>", "p", "ERROR: action in a tag name, where no escaping is safe"},
      {"<script{{.}}>", "", "ERROR: action in a tag name, where no escaping is safe"},
      {"<p data-url=\"{{.}}\">", "javascript:alert(1)", "<p data-url=\"about:invalid#bloqueado\">"},
      {"<p xlink:href=\"{{.}}\">", "javascript:alert(1)",
       "<p xlink:href=\"about:invalid#bloqueado\">"},
      {"<p data-on-x=\"{{.}}\">", "a'b", "<p data-on-x=\"&#34;a\\u0027b&#34;\">"},
      {"<p imageurl=\"{{.}}\">", "vbscript:x", "<p imageurl=\"about:invalid#bloqueado\">"},
      {"<meta name=\"description\" content=\"{{.}}\">", "a\"b",
       "<meta name=\"description\" content=\"a&#34;b\">"},
      {"<meta content=\"{{.}}\" http-equiv=\"refresh\">", "x",
       "ERROR: http-equiv after a content attribute that holds an action"},
      {"<meta http-equiv=\"{{.}}\">", "refresh",
       "ERROR: action in an attribute that must be static"},
      // Browsers read the first copy of a repeated attribute: a second one is refused.
      {"<meta http-equiv=\"refresh\" http-equiv=\"x\" content=\"0;url={{.}}\">",
       "javascript:alert(1)",
       "ERROR: a repeated type, language, http-equiv or encoding attribute, which browsers read "
       "from its first copy"},
      {"<meta http-equiv=\"x\" HTTP-EQUIV=\"refresh\" content=\"{{.}}\">", "a",
       "ERROR: a repeated type, language, http-equiv or encoding attribute, which browsers read "
       "from its first copy"},
      {"<script type=\"text/template\" type=\"text/javascript\">{{.}}</script>", "a",
       "ERROR: a repeated type, language, http-equiv or encoding attribute, which browsers read "
       "from its first copy"},
      {"<script language=\"javascript\" language=\"vbscript\">{{.}}</script>", "a",
       "ERROR: a repeated type, language, http-equiv or encoding attribute, which browsers read "
       "from its first copy"},
      {"<meta charset=\"{{.}}\">", "utf-8", "ERROR: action in an attribute that must be static"},
      {"<a title=x{{.}} href=y>", "1 2", "<a title=x1&#32;2 href=y>"},
  });
}

// srcdoc holds a document of its own: a value is escaped for where it stands there, then for
// the attribute.
TEST(Escaping, Srcdoc) {
  check_rows({
      {"<iframe srcdoc=\"{{.}}\"></iframe>", "<script>alert(1)</script>\"",
       "<iframe "
       "srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;&amp;#34;\"></iframe>"},
      {"<iframe srcdoc=\"<p>{{.}}</p>\"></iframe>", "a&b",
       "<iframe srcdoc=\"<p>a&amp;amp;b</p>\"></iframe>"},
      {"<iframe srcdoc=\"&lt;p&gt;{{.}}\"></iframe>", "<",
       "<iframe srcdoc=\"&lt;p&gt;&amp;lt;\"></iframe>"},
      {"<iframe srcdoc=\"<a href=&quot;{{.}}&quot;>x</a>\"></iframe>", "javascript:alert(1)",
       "<iframe srcdoc=\"<a href=&quot;about:invalid#bloqueado&quot;>x</a>\"></iframe>"},
      {"<iframe srcdoc=\"<a href=&quot;{{.}}&quot;>x</a>\"></iframe>", "/a?b=1&c=\"2\"",
       "<iframe srcdoc=\"<a href=&quot;/a?b=1&amp;amp;c=%222%22&quot;>x</a>\"></iframe>"},
      {"<iframe srcdoc='<script>var a = {{.}};</script>'></iframe>", "</script>'",
       "<iframe srcdoc='<script>var a = "
       "&#34;\\u003C\\u002Fscript\\u003E\\u0027&#34;;</script>'></iframe>"},
      {"<iframe srcdoc=\"<p style=&quot;color: {{.}}&quot;>\"></iframe>", "red",
       "<iframe srcdoc=\"<p style=&quot;color: red&quot;>\"></iframe>"},
      {"<iframe srcdoc=\"<!-- {{.}} -->\"></iframe>", "-->",
       "<iframe srcdoc=\"<!-- &amp;#45;&amp;#45;&amp;gt; -->\"></iframe>"},
      {"<iframe srcdoc=\"{{if}}<b>{{else}}<i>{{end}}{{.}}\"></iframe>", "<",
       "<iframe srcdoc=\"<b>&amp;lt;\"></iframe>"},
      {"<iframe srcdoc=\"<p>x</p>\" title=\"{{.}}\"></iframe><p>{{.}}</p>", "<",
       "<iframe srcdoc=\"<p>x</p>\" title=\"&lt;\"></iframe><p>&lt;</p>"},
      {"<iframe srcdoc=\"<iframe srcdoc='<p>x</p>'></iframe><p>{{.}}</p>\"></iframe>", "<",
       "<iframe srcdoc=\"<iframe srcdoc='<p>x</p>'></iframe><p>&amp;lt;</p>\"></iframe>"},
      {"<iframe></iframe srcdoc=\"<p>\">{{.}}", "<", "<iframe></iframe srcdoc=\"<p>\">&lt;"},
      {"<iframe srcdoc=\"<p title={{.}}>\"></iframe>", "x",
       "ERROR: action at the start of an unquoted attribute value of srcdoc or inside it"},
      {"<iframe srcdoc={{.}}></iframe>", "x",
       "ERROR: action at the start of an unquoted attribute value of srcdoc or inside it"},
      {"<iframe srcdoc=\"<p>&{{.}}</p>\"></iframe>", "lt;",
       "ERROR: character reference split by an action or branch"},
      {"<iframe srcdoc=\"<p>&amp;{{.}}</p>\"></iframe>", "lt;", "ERROR: action right after \"&\""},
      {"<iframe srcdoc=\"<p title=&quot;x\"></iframe>", "",
       "ERROR: the srcdoc document ends outside element text"},
      {"<iframe srcdoc=\"<script src=&quot;{{.}}&quot;></script>\"></iframe>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<iframe srcdoc=\"<iframe srcdoc='<p>{{.}}</p>'></iframe>\"></iframe>", "<'",
       "<iframe srcdoc=\"<iframe srcdoc='<p>&amp;amp;lt;&amp;amp;#39;</p>'></iframe>\"></iframe>"},
      {"<iframe srcdoc=\"<iframe srcdoc='<a href=&quot;{{.}}&quot; title=&amp;quot;{{.}}&amp;quot;>"
       "'></iframe>\"></iframe>",
       " \x01javascript:alert(1)\"",
       "<iframe srcdoc=\"<iframe srcdoc='<a href=&quot;about:invalid#bloqueado&quot; "
       "title=&amp;quot; \x01javascript:alert(1)&amp;amp;#34;&amp;quot;>'></iframe>\"></iframe>"},
      {"<noscript><iframe srcdoc=\"</noscript>\"></iframe></noscript>", "",
       "ERROR: \"</noscript\" outside element text"},
      {"<p srcdoc=\"{{.}}\">", "x", "ERROR: action in an attribute that must be static"},
  });
}

// The text of a client-side HTML template block is a document of its own, which the page's
// code parses as innerHTML: a value is escaped for its place in that markup, and nothing in
// the block may move where it ends.
TEST(Escaping, HtmlTemplateBlocks) {
  check_rows({
      {"<script type=\"text/template\"><a href=\"{{.}}\">ir</a></script>", "javascript:alert(1)",
       "<script type=\"text/template\"><a href=\"about:invalid#bloqueado\">ir</a></script>"},
      {"<script type=\"text/x-template\"><a href='{{.}}'>ir</a></script>",
       " \x01\tjava\nscript:alert(1)",
       "<script type=\"text/x-template\"><a href='about:invalid#bloqueado'>ir</a></script>"},
      {"<script type=\"text/ng-template\"><button onclick=\"f('{{.}}')\">x</button></script>",
       "');alert(1);//",
       "<script type=\"text/ng-template\"><button "
       "onclick=\"f('\\u0027\\u0029\\u003Balert\\u00281\\u0029\\u003B\\u002F\\u002F')\">x</button>"
       "</script>"},
      {"<script type=\"text/html\"><b onclick=\"f(&#39;{{.}}&#39;)\">x</b></script>", "&#39;)",
       "<script type=\"text/html\"><b onclick=\"f(&#39;\\u0026\\u002339\\u003B\\u0029&#39;)\">x</b>"
       "</script>"},
      {"<script type=\"text/html\"><b onclick=\"{{.}}\">x</b></script>", "alert(1)",
       "<script type=\"text/html\"><b onclick=\"&#34;alert\\u00281\\u0029&#34;\">x</b></script>"},
      {"<script type=\"text/template\"><p>{{.}}</p></script>", "</script><!--<script>\xFF",
       "<script type=\"text/template\"><p>&lt;/script&gt;&lt;!--&lt;script&gt;\xEF\xBF\xBD</p>"
       "</script>"},
      {"<script type=\"text/template\"><p title=\"{{.}}\">x</p></script>", "\"><img src=x>'",
       "<script type=\"text/template\"><p title=\"&#34;&gt;&lt;img "
       "src=x&gt;&#39;\">x</p></script>"},
      {"<script type=\"text/template\"><p title={{.}}>x</p></script>", "a b",
       "<script type=\"text/template\"><p title=a&#32;b>x</p></script>"},
      {"<script type=\"text/template\"><p title={{.}}>x</p></script>", "",
       "<script type=\"text/template\"><p title=\"\">x</p></script>"},
      {"<script type=\"text/template\"><p style=\"color: {{.}}\">x</p></script>",
       "red;background:url(javascript:x)",
       "<script type=\"text/template\"><p style=\"color: bloqueado\">x</p></script>"},
      {"<script type=\"text/template\"><!-- {{.}} --></script>", "--></script><script>",
       "<script type=\"text/template\"><!-- &#45;&#45;&gt;&lt;/script&gt;&lt;script&gt; "
       "--></script>"},
      {"<script type=\"text/template\"><textarea>{{.}}</textarea></script>", "</textarea><b>",
       "<script type=\"text/template\"><textarea>&lt;/textarea&gt;&lt;b&gt;</textarea></script>"},
      {"<script type=\"text/template\">{{if}}<b>{{else}}<i>{{end}}{{.}}</script><p "
       "title=\"{{.}}\">",
       "<", "<script type=\"text/template\"><b>&lt;</script><p title=\"&lt;\">"},
      {"<script type=\" Text/X-Handlebars-Template; x=1 \"><a href=\"{{.}}\">x</a></script>",
       "javascript:alert(1)",
       "<script type=\" Text/X-Handlebars-Template; x=1 \"><a "
       "href=\"about:invalid#bloqueado\">x</a></script>"},
      {"<script type=\"text/template\"><iframe srcdoc=\"<p>{{.}}</p>\"></iframe></script>", "<'",
       "<script type=\"text/template\"><iframe srcdoc=\"<p>&amp;lt;&amp;#39;</p>\"></iframe>"
       "</script>"},
      {"<iframe srcdoc=\"<script type=text/template><a href=&quot;{{.}}&quot;>x</a></script>\">"
       "</iframe>",
       "javascript:x",
       "<iframe srcdoc=\"<script type=text/template><a "
       "href=&quot;about:invalid#bloqueado&quot;>x</a></script>\"></iframe>"},
      // "<!--" takes the tokenizer to the escaped state, where the first "</script" still ends
      // the block: only "<script" there would move the end, and the block may not hold it.
      {"<script type=\"text/template\"><p title=\"<!-{{.}}\">{{.}}</p></script>{{.}}", "-",
       "<script type=\"text/template\"><p title=\"<!--\">-</p></script>-"},
      {"<script type=\"text/template\"></script ><p>{{.}}</p>", "<",
       "<script type=\"text/template\"></script ><p>&lt;</p>"},
      // Where the block ends, or what a value there would mean, cannot be known: refused.
      {"<script type=\"text/template\"><p title=\"</script>\">{{.}}</p></script>", "x",
       "ERROR: an HTML template block (<script type=\"text/template\"> or like it) ends outside "
       "element text of its own markup"},
      {"<script type=\"text/template\"><!-- <script> --> {{.}}</script>", "x",
       "ERROR: \"<script\" inside an HTML template block (<script type=\"text/template\"> or like "
       "it), which could change where the block ends"},
      {"<script type=\"text/template\"><SCRIPT>x</script>", "",
       "ERROR: \"<script\" inside an HTML template block (<script type=\"text/template\"> or like "
       "it), which could change where the block ends"},
      {"<script type=\"text/template\"><p title=\"</scr{{.}}\">x</p></script>", "ipt>",
       "ERROR: \"<\" or \"</script\" split by an action or branch inside an HTML template block "
       "(<script type=\"text/template\"> or like it)"},
      {"<script type=\"text/template\"><a href=\"javascript:{{.}}\">x</a></script>", "alert(1)",
       "ERROR: action in a URL with a scheme other than http, https, mailto or tel"},
      {"<script type=\"text/template\"><p>&{{.}}</p></script>", "lt;",
       "ERROR: action right after \"&\""},
      {"<script type=\"text/template\"><{{.}}>", "b",
       "ERROR: \"<\" or \"</script\" split by an action or branch inside an HTML template block "
       "(<script type=\"text/template\"> or like it)"},
      {"<noscript><script type=\"text/template\"></noscript></script></noscript>", "",
       "ERROR: \"</noscript\" outside element text"},
      {"<script type=\"text/template\"><p>{{.}}", "x",
       "ERROR: ends in a non-text context: inside a <script> element"},
  });
}

// Each srcdoc document is scanned by a scanner of its own: deep nesting is refused, not
// followed until the stack runs out.
TEST(Escaping, DeeplyNestedSrcdocIsRefused) {
  std::string page;
  for (int i = 0; i < 100000; ++i) {
    page += "<iframe/srcdoc=";
  }
  page += "x>";
  EXPECT_EQ(render(page, ""),
            "ERROR: srcdoc documents nested too deeply (with HTML template blocks, at most 8)");
}

// A value inside srcdoc documents nested to the limit is escaped once for its place and once
// for each attribute around it, the innermost first; one level more is refused.
TEST(Escaping, SrcdocNestedToTheLimit) {
  // Each level writes the next one's markup with its quotes as references of its own.
  auto nest = [](int levels, std::string_view inner) {
    std::string page(inner);
    for (int i = 0; i < levels; ++i) {
      std::string quoted;
      for (const char c : page) {
        quoted += c == '&'   ? std::string("&amp;")
                  : c == '"' ? std::string("&quot;")
                             : std::string(1, c);
      }
      page = "<iframe srcdoc=\"" + quoted + "\"></iframe>";
    }
    return page;
  };
  std::string value = "&lt;b&gt;";
  for (int i = 0; i < 8; ++i) {
    std::string once;
    for (const char c : value) {
      once += c == '&' ? std::string("&amp;") : std::string(1, c);
    }
    value = once;
  }
  const std::string page = nest(8, "<p>{{.}}</p>");
  std::string expected = page;
  expected.replace(expected.find("{{.}}"), 5, value);
  EXPECT_EQ(render(page, "<b>"), expected);
  EXPECT_EQ(render(nest(9, "<p>{{.}}</p>"), "<b>"),
            "ERROR: srcdoc documents nested too deeply (with HTML template blocks, at most 8)");
}

TEST(Escaping, UrlsSrcsetRefresh) {
  check_rows({
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"about:invalid#bloqueado\">"},
      {"<a href=\"{{.}}\">", "\t JaVa\nScript:alert(1)", "<a href=\"about:invalid#bloqueado\">"},
      {"<a href=\"{{.}}\">",
       "data:text/html;base64,PHNjcmlwdD4=", "<a href=\"about:invalid#bloqueado\">"},
      {"<a href=\"{{.}}\">", "https://exemplo.com/busca?q=a b&l=pt",
       "<a href=\"https://exemplo.com/busca?q=a%20b&amp;l=pt\">"},
      {"<a href=\"{{.}}\">", "/\\evil.example/x", "<a href=\"/%5Cevil.example/x\">"},
      {"<a href=\"{{.}}\">", "HTTPS://x.example/%zz%41'\"",
       "<a href=\"HTTPS://x.example/%25zz%41%27%22\">"},
      {"<a href=\"{{.}}\">", "1x:y", "<a href=\"about:invalid#bloqueado\">"},
      {"<a href=\"/busca?q={{.}}\">", "a&b=c\"><script>",
       "<a href=\"/busca?q=a%26b%3Dc%22%3E%3Cscript%3E\">"},
      {"<a href=\"#{{.}}\">", "Ol\xC3\xA1 mundo", "<a href=\"#Ol%C3%A1%20mundo\">"},
      {"<a href=\"mailto:{{.}}\">", "ana@exemplo.com", "<a href=\"mailto:ana@exemplo.com\">"},
      {"<a href=\"mailto:{{.}}\">", "ana@x.com?bcc=eu@y.com",
       "<a href=\"mailto:ana@x.com%3Fbcc%3Deu@y.com\">"},
      {"<a href=\"java{{.}}\">", "script:alert(1)", "<a href=\"javascript%3Aalert%281%29\">"},
      {"<a href=\"{{.}}:x\">", "javascript",
       "ERROR: \":\" after a value at the start of a URL: the value could choose the scheme"},
      {"<a href=\"{{.}}/a:b\">", "x", "<a href=\"x/a:b\">"},
      {"<a href=\"javascript:ir({{.}})\">", "1",
       "ERROR: action in a URL with a scheme other than http, https, mailto or tel"},
      {"<a href=\"&#106;avascript:ir({{.}})\">", "1",
       "ERROR: action in a URL with a scheme other than http, https, mailto or tel"},
      {"<a href=\"java&Tab;script:ir({{.}})\">", "1",
       "ERROR: action in a URL with a scheme other than http, https, mailto or tel"},
      {"<a href=\"&#x6A;avascript&colon;ir({{.}})\">", "1",
       "ERROR: action in a URL with a scheme other than http, https, mailto or tel"},
      {"<a href=\"x&unknownref;{{.}}\">", "1",
       "ERROR: unknown named character reference in an attribute value"},
      {"<a href={{.}}>", "/a b", "<a href=/a%20b>"},
      {"<a href={{.}}>", "", "<a href=\"\">"},
      {"<script src=\"{{.}}\"></script>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<script src=\"/app.js?v={{.}}\"></script>", "1\"x",
       "<script src=\"/app.js?v=1%22x\"></script>"},
      {"<script src=\"/js/{{.}}\"></script>", "//evil/x.js",
       "<script src=\"/js/%2F%2Fevil%2Fx.js\"></script>"},
      {"<base href=\"{{.}}\">", "x", "ERROR: action at the start of a URL that loads code"},
      {"<script src=\"https://{{.}}/x.js\"></script>", "evil.example",
       "ERROR: action in the host of a URL that loads code"},
      {"<script src=\"//{{.}}/x.js\"></script>", "evil.example",
       "ERROR: action in the host of a URL that loads code"},
      {"<script src=\"/{{.}}/x.js\"></script>", "", "ERROR: token split by an action or branch"},
      {"<script src=\"/{{.}}.js\"></script>", "a/b", "<script src=\"/a%2Fb.js\"></script>"},
      {"<script src=\"https://cdn.example/{{.}}.js\"></script>", "a/../b",
       "<script src=\"https://cdn.example/a%2F..%2Fb.js\"></script>"},
      {"<a href=\"https://{{.}}/x\">", "example.com", "<a href=\"https://example.com/x\">"},
      {"<a href=\"/{{.}}/x\">", "a b", "<a href=\"/a%20b/x\">"},
      {"<img srcset=\"{{.}}\">", "a.png 1x, b.png 2x", "<img srcset=\"a.png 1x, b.png 2x\">"},
      {"<img srcset=\"{{.}}\">", "a.png 1x, javascript:alert(1) 2x",
       "<img srcset=\"about:invalid#bloqueado\">"},
      {"<img srcset=\"{{.}}\">", "a.png 1x, b.png 2y", "<img srcset=\"about:invalid#bloqueado\">"},
      {"<img srcset=\"{{.}}\">", "a,b.png 100w,c.png", "<img srcset=\"a%2Cb.png 100w, c.png\">"},
      {"<img srcset=\"/i/{{.}} 2x\">", "a.png 1x, //evil/x.png",
       "<img srcset=\"/i/a.png%201x%2C%20//evil/x.png 2x\">"},
      {"<img srcset=\"a.png {{.}}, b.png 2x\">", "1.5x", "<img srcset=\"a.png 1.5x, b.png 2x\">"},
      {"<img srcset=\"a.png {{.}}\">", "1x, javascript:x", "<img srcset=\"a.png bloqueado\">"},
      {"<img srcset=\"a.png 1x, {{.}}\">", "javascript:x",
       "<img srcset=\"a.png 1x, about:invalid#bloqueado\">"},
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.}}\">", "javascript:alert(1)",
       "<meta http-equiv=\"refresh\" content=\"0; url=about:invalid#bloqueado\">"},
      {"<meta http-equiv=\"Refresh\" content=\"5;URL='{{.}}'\">", "/a b",
       "<meta http-equiv=\"Refresh\" content=\"5;URL='/a%20b'\">"},
      {"<meta http-equiv=\"refresh\" content=\"{{.}}\">", "0; url=javascript:x",
       "ERROR: action in the time part of a refresh"},
      {"<meta http-equiv=\"refresh\" content=\"0; {{.}}\">", "url=javascript:x",
       "ERROR: action in the time part of a refresh"},
      {"<meta http-equiv=\"content-type\" content=\"{{.}}\">", "a",
       "<meta http-equiv=\"content-type\" content=\"a\">"},
      {"<a href=\"{{if}}/a?x=1{{else}}/b{{end}}&y={{.}}\">", "", "<a href=\"/b&y=\">"},
      {"<a href=\"{{if}}/a?x=1{{else}}/b{{end}}&y={{.}}\">", "ana@x.com",
       "<a href=\"/a?x=1&y=ana%40x.com\">"},
      {"<a href=\"{{if}}{{.}}{{else}}/b{{end}}:\">", "x",
       "ERROR: \":\" after a value at the start of a URL: the value could choose the scheme"},
  });
}

TEST(Escaping, JavaScript) {
  check_rows({
      {"<script>var n = \"{{.}}\";</script>", "</script><script>alert(1)//",
       "<script>var n = "
       "\"\\u003C\\u002Fscript\\u003E\\u003Cscript\\u003Ealert\\u00281\\u0029\\u002F\\u002F\";</"
       "script>"},
      {"<script>var n = {{.}};</script>", "Ana\"; alert(1); \"",
       "<script>var n = \"Ana\\u0022\\u003B alert\\u00281\\u0029\\u003B \\u0022\";</script>"},
      {"<script>var n = '{{.}}';</script>", "O'Neil\\",
       "<script>var n = 'O\\u0027Neil\\u005C';</script>"},
      {"<script>var n = \"{{.}}\";</script>",
       "a\xE2\x80\xA8"
       "b",
       "<script>var n = \"a\\u2028b\";</script>"},
      {"<button onclick=\"saudar('{{.}}')\">", "');alert(1);//",
       "<button "
       "onclick=\"saudar('\\u0027\\u0029\\u003Balert\\u00281\\u0029\\u003B\\u002F\\u002F')\">"},
      {"<button onclick=\"saudar('{{.}}')\">", "&#39;);alert(1)",
       "<button onclick=\"saudar('\\u0026\\u002339\\u003B\\u0029\\u003Balert\\u00281\\u0029')\">"},
      {"<button onclick=\"saudar(&#39;{{.}}&#39;)\">", "'",
       "<button onclick=\"saudar(&#39;\\u0027&#39;)\">"},
      {"<button onclick=saudar({{.}})>", "Ana Maria",
       "<button onclick=saudar(&#34;Ana&#32;Maria&#34;)>"},
      {"<script>var s = `Ol\xC3\xA1 {{.}}`;</script>", "`${alert(1)}`",
       "<script>var s = `Ol\xC3\xA1 "
       "\\u0060\\u0024\\u007Balert\\u00281\\u0029\\u007D\\u0060`;</script>"},
      {"<script>var s = `a${ {{.}} }b`;</script>", "x", "<script>var s = `a${ \"x\" }b`;</script>"},
      {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>var r = /{{.}}/;</script>", "a.b/", "<script>var r = /a\\u002Eb\\u002F/;</script>"},
      {"<script>var r = /[{{.}}]/;</script>", "]", "<script>var r = /[\\u005D]/;</script>"},
      {"<script>if (a) /\"/.test(b); var s = {{.}};</script>", "Ana",
       "<script>if (a) /\"/.test(b); var s = \"Ana\";</script>"},
      {"<script>var q = (a) / b; var s = {{.}};</script>", "Ana",
       "<script>var q = (a) / b; var s = \"Ana\";</script>"},
      {"<script>x = a.return / 2; var s = {{.}};</script>", "y",
       "<script>x = a.return / 2; var s = \"y\";</script>"},
      {"<script>return /'/; var s = {{.}};</script>", "y",
       "<script>return /'/; var s = \"y\";</script>"},
      {"<script>var q = a / {{.}};</script>", "2", "<script>var q = a / \"2\";</script>"},
      {"<script>var x = {{if}}a{{else}}+{{end}} /b/ 1;</script>", "x",
       "ERROR: \"/\" after branches that disagree on division or regular expression"},
      {"<script>var x = {{if}}a{{else}}b{{end}} / 1;</script>", "x",
       "<script>var x = a / 1;</script>"},
      {"<script>var x = {{if}}a{{else}}+{{end}} {{.}};</script>", "x",
       "<script>var x = a \"x\";</script>"},
      {"<script>// {{.}}\nvar a = 1;</script>", "\nalert(1)", "<script>// \nvar a = 1;</script>"},
      {"<script>/* {{.}} */</script>", "*/alert(1)", "<script>/*  */</script>"},
      {"<script><!-- var a = {{.}}; --></script>", "x", "ERROR: \"<!--\" inside a script element"},
      {"<script type=\"application/ld+json\">{\"nome\": {{.}} }</script>", "</script>",
       "<script type=\"application/ld+json\">{\"nome\": \"\\u003C\\u002Fscript\\u003E\" "
       "}</script>"},
      // A block that is never run holds element text, whatever markup it seems to hold.
      {"<script type=\"text/plain\"><p>{{.}}</p></script>", "</script><script>alert(1)</script>",
       "<script "
       "type=\"text/plain\"><p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p></"
       "script>"},
      {"<script type=\"text/vbscript\"><a title=\"{{.}}\">x</a></script>", "\" onclick=\"x",
       "<script type=\"text/vbscript\"><a title=\"&#34; onclick=&#34;x\">x</a></script>"},
      {"<script type=\"text/x-custom\">{{.}}</script><p>{{.}}</p>", "&lt;\xFF'",
       "<script "
       "type=\"text/x-custom\">&amp;lt;\xEF\xBF\xBD&#39;</script><p>&amp;lt;\xEF\xBF\xBD&#39;</"
       "p>"},
      {"<script type=\"text/plain\">a &{{.}}</script>", "lt;", "ERROR: action right after \"&\""},
      {"<script type=\"text/plain\"></scr{{.}}</script>", "ipt>",
       "ERROR: action inside a possible end tag"},
      {"<script type=\"text/plain\"><!-- {{.}} --></script>", "x",
       "ERROR: \"<!--\" inside a script element"},
      {"<script type=\"importmap\">{{.}}</script>", "x",
       "ERROR: action inside an import map or speculation rules, which choose the code a page "
       "loads"},
      {"<script type=\" SpeculationRules \">{\"prerender\": \"{{.}}\"}</script>", "x",
       "ERROR: action inside an import map or speculation rules, which choose the code a page "
       "loads"},
      {"<script type=\"{{.}}\"></script>", "x",
       "ERROR: action in an attribute that must be static"},
      {"<script language=\"{{.}}\"></script>", "x",
       "ERROR: action in an attribute that must be static"},
      {"<script type=\" TEXT/JavaScript \">var a = {{.}};</script>", "x",
       "<script type=\" TEXT/JavaScript \">var a = \"x\";</script>"},
      {"<script language=\"vbscript\">{{.}}</script>", "<",
       "<script language=\"vbscript\">&lt;</script>"},
      {"<script>var s = \"a\\{{.}}\";</script>", "x", "ERROR: action right after a backslash"},
      {"<script>var s = \"a\\\\{{.}}\";</script>", "x", "<script>var s = \"a\\\\x\";</script>"},
      {"<script>var s = \"{{.}}</script>", "x",
       "ERROR: script or style ends inside a string, comment, regular expression or url()"},
      {"<script>f(</script>", "", "ERROR: unbalanced brackets in JavaScript"},
      {"<script>var s = \"a\nb\";</script>", "", "ERROR: line break inside a JavaScript string"},
      {"<script>var a = 1 <{{.}}", "x", "ERROR: action inside a possible end tag"},
      {"<script>a = \"</SCRIPT >\";</script>", "",
       "ERROR: script or style ends inside a string, comment, regular expression or url()"},
      {"<script>a = \"</scriptx>\" + {{.}}</script>", "x",
       "<script>a = \"</scriptx>\" + \"x\"</script>"},
      {"<script>a = 1</script/>{{.}}", "<", "<script>a = 1</script/>&lt;"},
      {"<SCRIPT>a = {{.}}</SCRIPT><p>{{.}}</p>", "<",
       "<SCRIPT>a = \"\\u003C\"</SCRIPT><p>&lt;</p>"},
      {"<script type=\"module\">a = 1;\n--> x\n</script>", "",
       "ERROR: \"-->\" at the start of a line in a module script"},
      {"<div onclick=\"a = 1;\n--> {{.}}\n\">", "x", "<div onclick=\"a = 1;\n--> \n\">"},
      {"<div onclick=\"x <!-- {{.}}\">", "x", "<div onclick=\"x <!-- \">"},
      {"<div onclick=\"f(\">", "", "ERROR: unbalanced brackets in JavaScript"},
      {"<div onclick=\"a &amp;&amp; b({{.}})\">", "'",
       "<div onclick=\"a &amp;&amp; b(&#34;\\u0027&#34;)\">"},
      {"<script>var a = {{.}}{{.}};</script>", "1", "<script>var a = \"1\"\"1\";</script>"},
      {"<script>var a = x{{if}}/{{end}}/y/;</script>", "",
       "ERROR: {{if}} branches end in different contexts: script (javascript, js code, \"/\" "
       "divides, after \"/\") and script (javascript, js code, \"/\" divides)"},
      // Module specifiers load code: refused at their start, fully encoded after a fixed prefix.
      {"<script type=\"module\">import \"{{.}}\";</script>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<script type=\"module\">import {a, b} from '{{.}}';</script>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<script type=\"module\">import {{.}};</script>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<script type=\"module\">import x from \"/m/{{.}}.js\";</script>", "../a/b?c",
       "<script type=\"module\">import x from \"/m/..%2Fa%2Fb%3Fc.js\";</script>"},
      {"<script type=\"module\">export * from \"./{{.}}.js\";</script>", "a\"b</script>",
       "<script type=\"module\">export * from \"./a%22b%3C%2Fscript%3E.js\";</script>"},
      {"<script type=\"module\">import \"/m/\\x2F{{.}}\";</script>", "x",
       "ERROR: backslash in a module specifier"},
      {"<script type=\"module\">import x from \"https://{{.}}/m.js\";</script>", "evil.example",
       "ERROR: action in the host of a URL that loads code"},
      {"<script>import(\"{{.}}\")</script>", "data:text/javascript,alert(1)",
       "ERROR: action at the start of a URL that loads code"},
      {"<script>import( '/m/' + {{.}})</script>", "x",
       "ERROR: action inside import() outside the string that names the module"},
      {"<script>import(`/m/${{.}}{a}`)</script>", "x", "ERROR: token split by an action or branch"},
      {"<script>import(`/m/${ {{.}} }.js`)</script>", "x",
       "ERROR: action inside import() outside the string that names the module"},
      {"<script>import(\"/m/a.js\", {with: {type: \"{{.}}\"}})</script>", "x",
       "ERROR: action inside import() outside the string that names the module"},
      {"<script>import(/* c */ \"https://cdn.example/{{.}}\").then(f)</script>", "x/../y",
       "<script>import(/* c */ \"https://cdn.example/x%2F..%2Fy\").then(f)</script>"},
      {"<script>x.import(\"{{.}}\"); from(\"{{.}}\"); import.meta.url + {{.}}</script>", "a/b",
       "<script>x.import(\"a\\u002Fb\"); from(\"a\\u002Fb\"); import.meta.url + "
       "\"a\\u002Fb\"</script>"},
      {"<div onclick=\"import('/m/{{.}}.js')\">", "a/b'c",
       "<div onclick=\"import('/m/a%2Fb%27c.js')\">"},
      {"<div onclick=\"import(&quot;{{.}}&quot;)\">", "x",
       "ERROR: action at the start of a URL that loads code"},
  });
}

TEST(Escaping, Css) {
  check_rows({
      {"<p style=\"color: {{.}}\">", "#1e90ff", "<p style=\"color: #1e90ff\">"},
      {"<p style=\"color: {{.}}\">", "red; background: url(javascript:alert(1))",
       "<p style=\"color: bloqueado\">"},
      {"<p style=\"color: {{.}}\">", "expression(alert(1))", "<p style=\"color: bloqueado\">"},
      {"<p style=\"width: {{.}}\">", "-1.5em", "<p style=\"width: -1.5em\">"},
      {"<p style=\"font-family: {{.}}\">", "Arial, sans-serif",
       "<p style=\"font-family: Arial, sans-serif\">"},
      {"<p style=\"{{.}}\">", "color:red", "<p style=\"bloqueado\">"},
      {"<p style=\"color: red {{.}}\">", "!important", "<p style=\"color: red !important\">"},
      {"<style>p { font-family: \"{{.}}\" }</style>", "</style><script>alert(1)</script>",
       "<style>p { font-family: \"\\3C \\2F style\\3E \\3C script\\3E alert\\28 1\\29 \\3C \\2F "
       "script\\3E \" }</style>"},
      {"<div style=\"background: url({{.}})\">", "javascript:alert(1)",
       "<div style=\"background: url(about:invalid#bloqueado)\">"},
      {"<div style=\"background: url({{.}})\">", "/img/a b(1).png",
       "<div style=\"background: url(/img/a%20b%281%29.png)\">"},
      {"<div style=\"background: url('/i/{{.}}')\">", "a'b",
       "<div style=\"background: url('/i/a%27b')\">"},
      {"<style>p { color: red /* {{.}} */ }</style>", "*/ body { display: none } /*",
       "<style>p { color: red /*  */ }</style>"},
      {"<style>p { background: \\75 rl({{.}}) }</style>", "x",
       "ERROR: backslash in CSS outside a string"},
      {"<style>@import \"{{.}}\";</style>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<style>@import url({{.}});</style>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<style>@import \"/a.css?v={{.}}\";</style>", "1/2",
       "<style>@import \"/a.css?v=1%2F2\";</style>"},
      {"<style>p { content: \"{{.}}</style>", "x",
       "ERROR: script or style ends inside a string, comment, regular expression or url()"},
      {"<style>p { content: \"a\\{{.}}\" }</style>", "x", "ERROR: action right after a backslash"},
      {"<style>p { color: {{.}} }</style><p>{{.}}</p>", "red",
       "<style>p { color: red }</style><p>red</p>"},
      {"<style>a{width:1px/{{.}}}</style>", "2", "<style>a{width:1px/2}</style>"},
  });
}

// Inside the HTML integration points of svg and math the tree builder reads HTML again: values
// are escaped as in HTML there, and as foreign content again after the element's end tag.
TEST(Escaping, HtmlInsideSvgAndMath) {
  check_rows({
      {"<svg><foreignObject><p>{{.}}</p></foreignObject></svg>",
       "</foreignObject></svg><script>alert(1)</script>",
       "<svg><foreignObject><p>&lt;/foreignObject&gt;&lt;/svg&gt;&lt;script&gt;alert(1)&lt;/"
       "script&gt;</p></foreignObject></svg>"},
      {"<svg><foreignObject><a href=\"{{.}}\" title='{{.}}'>x</a></foreignObject></svg>",
       " \x01\tjavascript:alert(1)'",
       "<svg><foreignObject><a href=\"about:invalid#bloqueado\" title=' "
       "\x01\tjavascript:alert(1)&#39;'>"
       "x</a></foreignObject></svg>"},
      {"<svg><foreignObject><b onclick=\"f(&#39;{{.}}&#39;)\">x</b></foreignObject></svg>",
       "');x//",
       "<svg><foreignObject><b onclick=\"f(&#39;\\u0027\\u0029\\u003Bx\\u002F\\u002F&#39;)\">x</b>"
       "</foreignObject></svg>"},
      // HTML script and style inside: raw text, ended by their end tags alone.
      {"<svg><foreignObject><script>var a = \"{{.}}\" < 1;</script></foreignObject></svg>",
       "</script>&lt;\xFF",
       "<svg><foreignObject><script>var a = "
       "\"\\u003C\\u002Fscript\\u003E\\u0026lt\\u003B\\uFFFD\" "
       "< 1;</script></foreignObject></svg>"},
      {"<svg><foreignObject><textarea>{{.}}</textarea></foreignObject></svg>", "</textarea><b>",
       "<svg><foreignObject><textarea>&lt;/textarea&gt;&lt;b&gt;</textarea></foreignObject></svg>"},
      {"<math><annotation-xml encoding=\"application/xhtml+xml\"><a href=\"{{.}}\">x</a>"
       "</annotation-xml></math>",
       "javascript:alert(1)",
       "<math><annotation-xml encoding=\"application/xhtml+xml\"><a "
       "href=\"about:invalid#bloqueado\">x</a></annotation-xml></math>"},
      {"<math><mi><i>{{.}}</i></mi><mo>+</mo></math>", "</mi></math><script>",
       "<math><mi><i>&lt;/mi&gt;&lt;/math&gt;&lt;script&gt;</i></mi><mo>+</mo></math>"},
      {"<svg><title><b>{{.}}</b></title><desc>{{.}}</desc></svg>", "<",
       "<svg><title><b>&lt;</b></title><desc>&lt;</desc></svg>"},
      // After the integration point the content is svg again, after </svg> HTML.
      {"<svg><foreignObject><p>x</p></foreignObject><script>var a = '{{.}}';</script></svg>"
       "<script>var b = '{{.}}';</script>",
       "'&",
       "<svg><foreignObject><p>x</p></foreignObject><script>var a = "
       "'\\u0027\\u0026';</script></svg>"
       "<script>var b = '\\u0027\\u0026';</script>"},
      {"<svg><foreignObject></foreignObject><![CDATA[ x ]]></svg>{{.}}", "<",
       "<svg><foreignObject></foreignObject><![CDATA[ x ]]></svg>&lt;"},
      {"<svg><foreignObject><![CDATA[ a ]]><p><![CDATA[ b > c ]]></p></foreignObject></svg>", "",
       "<svg><foreignObject><![CDATA[ a ]]><p><![CDATA[ b > c ]]></p></foreignObject></svg>"},
      {"<svg><foreignObject/><text>{{.}}</text></svg>", "<",
       "<svg><foreignObject/><text>&lt;</text></svg>"},
      {"<svg><g><foreignObject><div><br><img "
       "src=\"/a.png\"><span>{{.}}</span></div></foreignObject>"
       "</g></svg><p>{{.}}</p>",
       "<",
       "<svg><g><foreignObject><div><br><img src=\"/a.png\"><span>&lt;</span></div>"
       "</foreignObject></g></svg><p>&lt;</p>"},
      // Where the tree builder could close what the scanner does not follow: refused.
      {"<svg><foreignObject><p>x</foreignObject></svg>", "",
       "ERROR: end tag in HTML inside svg or math (foreignObject, desc, title, mi, mo, mn, ms, "
       "mtext, annotation-xml) that does not close the element opened last there"},
      {"<svg><foreignObject>x</svg>", "",
       "ERROR: end tag in HTML inside svg or math (foreignObject, desc, title, mi, mo, mn, ms, "
       "mtext, annotation-xml) that does not close the element opened last there"},
      {"<svg><title>x</desc></svg>", "",
       "ERROR: end tag in HTML inside svg or math (foreignObject, desc, title, mi, mo, mn, ms, "
       "mtext, annotation-xml) that does not close the element opened last there"},
      {"<svg><foreignObject><table><tr><td>{{.}}</td></tr></table></foreignObject></svg>", "x",
       "ERROR: start tag not allowed in HTML inside svg or math (foreignObject, desc, title, mi, "
       "mo, mn, ms, mtext, annotation-xml): plain text and phrasing elements only"},
      {"<svg><foreignObject><svg>{{.}}</svg></foreignObject></svg>", "x",
       "ERROR: start tag not allowed in HTML inside svg or math (foreignObject, desc, title, mi, "
       "mo, mn, ms, mtext, annotation-xml): plain text and phrasing elements only"},
      {"<svg><foreignObject><script type=\"text/template\"></script></foreignObject></svg>", "",
       "ERROR: start tag not allowed in HTML inside svg or math (foreignObject, desc, title, mi, "
       "mo, mn, ms, mtext, annotation-xml): plain text and phrasing elements only"},
      {"<svg><foreignObject><![CDATA[ {{.}} ]]></foreignObject></svg>", "x",
       "ERROR: action inside a CDATA section"},
      {"<svg><foreignObject><p>{{.}}", "x", "ERROR: ends in a non-text context: inside <svg>"},
  });
}

TEST(Escaping, ForeignContent) {
  check_rows({
      // script and style in svg: read in the data state, references decoded, tags read.
      {"<svg><script>var x = '{{.}}';</script></svg>", "'</script><script>alert(1)</script>&lt;\"",
       "<svg><script>var x = "
       "'\\u0027\\u003C\\u002Fscript\\u003E\\u003Cscript\\u003Ealert\\u00281\\u0029"
       "\\u003C\\u002Fscript\\u003E\\u0026lt\\u003B\\u0022';</script></svg>"},
      {"<svg><script>var x = {{.}};</script></svg>", "]]></svg>",
       "<svg><script>var x = \"\\u005D\\u005D\\u003E\\u003C\\u002Fsvg\\u003E\";</script></svg>"},
      {"<svg><script>if (a &lt; b) x = &quot;{{.}}&quot;;</script></svg>", "\"",
       "<svg><script>if (a &lt; b) x = &quot;\\u0022&quot;;</script></svg>"},
      {"<svg><script>a = 1 < 2 &amp&amp {{.}}</script></svg>", "x",
       "<svg><script>a = 1 < 2 &amp&amp \"x\"</script></svg>"},
      {"<svg><script>x = 1</SCRIPT ><text>{{.}}</text></svg>", "<",
       "<svg><script>x = 1</SCRIPT ><text>&lt;</text></svg>"},
      {"<svg><script/><text>{{.}}</text></svg>", "<", "<svg><script/><text>&lt;</text></svg>"},
      {"<svg><script type=\"text/template\">{{.}}</script></svg>", "<b>",
       "<svg><script type=\"text/template\">&lt;b&gt;</script></svg>"},
      {"<svg><script>if (a<b) x = {{.}};</script></svg>", "x",
       "ERROR: markup inside a script or style element in svg or math, where tags are read"},
      {"<svg><script><![CDATA[ x = {{.}} ]]></script></svg>", "x",
       "ERROR: markup inside a script or style element in svg or math, where tags are read"},
      {"<svg><script><!-- x --></script></svg>", "",
       "ERROR: markup inside a script or style element in svg or math, where tags are read"},
      {"<svg><script>x = \"</scriptx>\"</script></svg>", "",
       "ERROR: markup inside a script or style element in svg or math, where tags are read"},
      {"<svg><script>x = \"</style>\"</script></svg>", "",
       "ERROR: markup inside a script or style element in svg or math, where tags are read"},
      {"<svg><script>x = \"&{{.}}\"</script></svg>", "lt;",
       "ERROR: character reference split by an action or branch"},
      {"<svg><script>x = &bogus; {{.}}</script></svg>", "x",
       "ERROR: unknown named character reference in a script or style element in svg or math"},
      {"<svg><script href=\"{{.}}\"/></svg>", "x",
       "ERROR: action at the start of a URL that loads code"},
      {"<svg><style>text { fill: {{.}}; }</style></svg>", "red;}</style><script>",
       "<svg><style>text { fill: bloqueado; }</style></svg>"},
      {"<svg><style>text { font-family: \"{{.}}\" }</style></svg>", "\"</svg>&lt;",
       "<svg><style>text { font-family: \"\\22 \\3C \\2F svg\\3E \\26 lt\\3B \" }</style></svg>"},
      {"<svg><style>g { background: url({{.}}) }</style></svg>", "/a?b=1&c=2",
       "<svg><style>g { background: url(/a?b=1&amp;c=2) }</style></svg>"},
      {"<svg><style>g { background: url({{.}}) }</style></svg>", "javascript:alert(1)",
       "<svg><style>g { background: url(about:invalid#bloqueado) }</style></svg>"},
      // annotation-xml with an HTML encoding is an HTML integration point: element text.
      {"<math><semantics><mi>x</mi><annotation-xml encoding=\"text/html\">{{.}}</annotation-xml>"
       "</semantics></math><p>{{.}}</p>",
       "</math><script>alert(1)</script>",
       "<math><semantics><mi>x</mi><annotation-xml "
       "encoding=\"text/html\">&lt;/math&gt;&lt;script&gt;"
       "alert(1)&lt;/script&gt;</annotation-xml></semantics></math><p>&lt;/math&gt;&lt;script&gt;"
       "alert(1)&lt;/script&gt;</p>"},
      {"<math><annotation-xml encoding=\"Application/XHTML+XML\">{{.}}</annotation-xml></math>",
       "&",
       "<math><annotation-xml encoding=\"Application/XHTML+XML\">&amp;</annotation-xml></math>"},
      {"<math><annotation-xml>{{.}}</annotation-xml></math>", "x",
       "ERROR: start tag not allowed inside svg or math here"},
      {"<math><annotation-xml encoding=\"{{.}}\"></annotation-xml></math>", "text/html",
       "ERROR: action in an attribute that must be static"},
      {"<math><annotation-xml encoding=\"text/html\" encoding=\"x\"></annotation-xml></math>", "",
       "ERROR: a repeated type, language, http-equiv or encoding attribute, which browsers read "
       "from its first copy"},
      {"<svg><annotation-xml encoding=\"text/html\">{{.}}</annotation-xml></svg>", "x",
       "ERROR: start tag not allowed inside svg or math here"},
      {"<svg><a href=\"{{.}}\">x</a></svg>", "javascript:alert(1)",
       "<svg><a href=\"about:invalid#bloqueado\">x</a></svg>"},
      {"<svg><text>{{.}}</text></svg><p>{{.}}</p>", "<", "<svg><text>&lt;</text></svg><p>&lt;</p>"},
      {"<svg><svg></svg><g/>{{.}}</svg>", "<", "<svg><svg></svg><g/>&lt;</svg>"},
      {"<svg><title>{{.}}</title></svg>", "<", "<svg><title>&lt;</title></svg>"},
      {"<svg><p>x</p></svg>", "", "ERROR: start tag not allowed inside svg or math here"},
      {"<svg><![CDATA[ a < b ]]>{{.}}</svg>", "<", "<svg><![CDATA[ a < b ]]>&lt;</svg>"},
      {"<svg><![CDATA[ {{.}} ]]></svg>", "x", "ERROR: action inside a CDATA section"},
      {"<svg><![CDATA[ a > b ]]></svg>", "", "ERROR: \">\" inside a CDATA section"},
      {"<p><![CDATA[ x ]]>y</p>", "", "<p><![CDATA[ x ]]>y</p>"},
      {"<math><mi>{{.}}</mi></math>", "<", "<math><mi>&lt;</mi></math>"},
      {"<svg><{{.}}>", "g", "ERROR: action in a tag name, where no escaping is safe"},
      {"<svg><a href=\"/x\"><animate attributeName=\"href\" values=\"{{.}}\"/>x</a></svg>",
       "javascript:alert(1)", "ERROR: action in an attribute that must be static"},
      {"<svg><a><set attributeName=\"href\" to=\"{{.}}\"/>x</a></svg>", "javascript:x",
       "ERROR: action in an attribute that must be static"},
      {"<svg><rect width=\"{{.}}\"/></svg>", "10", "<svg><rect width=\"10\"/></svg>"},
      {"<svg>", "", "ERROR: ends in a non-text context: inside <svg>"},
  });
}

// One value with quotes, markup ends, a reference, NUL and a byte that is not UTF-8, in each
// context that holds values since comments are kept and srcdoc, svg scripts and styles,
// blocks that are never run and module specifiers are escaped.
TEST(Escaping, HostileValueInEachNewContext) {
  using namespace std::string_literals;
  const std::string value = "'\"</svg>]]>&lt;\0\xFF"s;
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string html = "&#39;&#34;&lt;/svg&gt;]]&gt;&amp;lt;" + fffd + fffd;
  const std::string js =
      "\\u0027\\u0022\\u003C\\u002Fsvg\\u003E\\u005D\\u005D\\u003E\\u0026lt\\u003B\\u0000\\uFFFD";
  const struct {
    std::string_view text;
    std::string expected;
  } rows[] = {
      {"<!-- {{.}} -->", "<!-- &#39;&#34;&lt;/svg&gt;]]&gt;&amp;lt;" + fffd + fffd + " -->"},
      {"<?x {{.}}>", "<?x " + html + ">"},
      {"<script type=\"text/template\">{{.}}</script>",
       "<script type=\"text/template\">" + html + "</script>"},
      {"<math><annotation-xml encoding=\"text/html\">{{.}}</annotation-xml></math>",
       "<math><annotation-xml encoding=\"text/html\">" + html + "</annotation-xml></math>"},
      {"<script type=\"module\">import \"/m/{{.}}\";</script>",
       "<script type=\"module\">import \"/m/%27%22%3C%2Fsvg%3E%5D%5D%3E%26lt%3B%00%FF\";</script>"},
      {"<svg><script>x = '{{.}}'</script></svg>", "<svg><script>x = '" + js + "'</script></svg>"},
      {"<svg><style>a { font-family: \"{{.}}\" }</style></svg>",
       "<svg><style>a { font-family: \"\\27 \\22 \\3C \\2F svg\\3E \\5D \\5D \\3E \\26 lt\\3B "
       "\\FFFD "
       "\\FFFD \" }</style></svg>"},
      {"<iframe srcdoc=\"{{.}}\"></iframe>",
       "<iframe srcdoc=\"&amp;#39;&amp;#34;&amp;lt;/svg&amp;gt;]]&amp;gt;&amp;amp;lt;" + fffd +
           fffd + "\"></iframe>"},
      {"<iframe srcdoc=\"<script>x = '{{.}}'</script>\"></iframe>",
       "<iframe srcdoc=\"<script>x = '" + js + "'</script>\"></iframe>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render(r.text, value), r.expected);
  }
}

TEST(Escaping, BranchesAndEnds) {
  check_rows({
      {"{{if}}<a href=\"{{end}}x\">", "x",
       "ERROR: {{if}} branches end in different contexts: attribute value (double-quoted, url, url "
       "start) and element text"},
      {"<p title=\"{{if}}{{.}}{{else}}an\xC3\xB4nimo{{end}}\">", "\"x", "<p title=\"&#34;x\">"},
      {"<p title=\"{{if}}{{.}}{{else}}an\xC3\xB4nimo{{end}}\">", "",
       "<p title=\"an\xC3\xB4nimo\">"},
      {"<a href=\"x", "", "ERROR: ends in a non-text context: inside an attribute value"},
      {"<script>var a = 1;", "", "ERROR: ends in a non-text context: inside a <script> element"},
      {"<p>{{if}}<b>{{else}}<i>{{end}}x</p>", "y", "<p><b>x</p>"},
      {"<p>{{if}}<!-- a {{else}}b{{end}} --></p>", "y",
       "ERROR: {{if}} branches end in different contexts: HTML comment and element text"},
      {"<input type=checkbox {{if}}checked{{end}}>", "y", "<input type=checkbox checked>"},
      {"<input type=checkbox {{if}}checked{{end}}>", "", "<input type=checkbox >"},
      {"<input {{if}}a{{else}}b c{{end}}/><p>{{.}}", "<", "<input a/><p>&lt;"},
      {"<input {{if}}{{.}}{{end}} x>", "disabled", "<input disabled x>"},
      {"<input {{if}}on{{end}}click=\"f()\">", "", "ERROR: token split by an action or branch"},
      {"<li{{if}} class=\"a\"{{end}}>{{.}}</li>", "<", "<li class=\"a\">&lt;</li>"},
      {"<li{{if}} class=\"a\"{{end}}>{{.}}</li>", "", "<li></li>"},
      {"<scr{{if}}ipt{{end}}>", "",
       "ERROR: {{if}} branches end in different contexts: tag name (<script) and tag name (<scr)"},
      {"<input {{if}}{{.}}{{end}}x>", "on", "ERROR: token split by an action or branch"},
      {"<input {{if}}a{{end}}=\"{{.}}\">", "", "ERROR: token split by an action or branch"},
      {"<script {{if}}type{{end}}>x = {{.}}</script>", "",
       "ERROR: {{if}} branches end in different contexts: attribute name and inside a tag"},
      {"<p style=\"color: {{if}}red{{else}}blue{{end}}; width: {{.}}\">", "1px",
       "<p style=\"color: red; width: 1px\">"},
      {"<p style=\"color: {{if}}re{{end}}d\">", "x", "ERROR: token split by an action or branch"},
  });
}

// Text split at every offset must give the same output and context as the whole text.
TEST(Scanner, SplitAtEveryOffset) {
  const std::string_view samples[] = {
      "<p class=\"a\">x &amp; y</p><!-- c --><a href=\"/x?y=1#z\" title='t'>l</a>",
      "<script>var a = /re[/]/g.test(\"s\\\"\") ? `t${1}` : 'u'; // c\n</script>",
      "<style>p{background:url( \"/a.png\" )} /* c */ a{color:red}</style>",
      "<img srcset=\"a.png 1x, b.png 2x\"><meta http-equiv=refresh content=\"0;url=/x\">",
      "<svg><title>t</title><g/></svg><textarea></textare></textarea>",
      "<div onclick=\"f(&#39;a&#39;) &amp;&amp; g()\">x</div>",
  };
  for (const std::string_view s : samples) {
    std::size_t offset = 0;
    const context expected = scan_text(initial_context(), s, offset);
    ASSERT_FALSE(expected.is_error()) << s << ": " << expected.error_text() << " at " << offset;
    for (std::size_t cut = 1; cut < s.size(); ++cut) {
      SCOPED_TRACE(std::string(s.substr(0, cut)) + " | " + std::string(s.substr(cut)));
      const context mid = scan_text(initial_context(), s.substr(0, cut), offset);
      if (mid.is_error()) {
        // Refusing a split is allowed only where the split leaves markup undecided.
        EXPECT_TRUE(mid.err == error_kind::split_markup || mid.err == error_kind::split_reference)
            << mid.error_text();
        continue;
      }
      const context end = scan_text(mid, s.substr(cut), offset);
      if (end.is_error()) {
        EXPECT_TRUE(end.err == error_kind::split_markup || end.err == error_kind::split_literal)
            << end.error_text();
        continue;
      }
      EXPECT_EQ(end, expected);
    }
  }
}

// Every construct, once closed, leaves nothing behind: the context is plain text again, so
// branches that differ only in closed markup join.
TEST(Scanner, ClosedConstructsLeaveNoState) {
  const std::string_view samples[] = {
      "<!-- c -->",
      "<!-->",
      "<!-- c --!>",
      "<?pi?>",
      "</ x>",
      "<!DOCTYPE html>",
      "<p>",
      "</p>",
      "<br/>",
      "<a href=\"/x?y#z\" title='t' data-v=v disabled>",
      "<a href=java>",
      "<img srcset=\"a.png 1x, b.png 2x\" src=/i.png>",
      "<meta http-equiv=\"refresh\" content=\"0; url='/x'\">",
      "<meta charset=\"utf-8\">",
      "<div onclick=\"f('a', /re/g, `t${1}`) // c\" style=\"a: url(/x); b: 'c' /* d */\">",
      "<script>var a = /re/.test(\"s\") ? `t` : 'u'; /* c */ // d\n</script>",
      "<script type=\"module\">import a from '/m.js';</script>",
      "<script type=\"application/json\">{\"a\": [1, 2]}</script>",
      "<script type=\"text/template\"><p></script>",
      "<style>@import url(/a.css); p { background: url(\"/b.png\") }</style>",
      "<title>a &amp; b</title>",
      "<textarea>x</textarea>",
      "<xmp><b></xmp>",
      "<noscript><p></p></noscript>",
      "<svg><title>t</title><g/><svg></svg><![CDATA[x]]></svg>",
      "<math><mi>x</mi></math>",
      "<p>a &amp b &#39;</p>",
  };
  for (const std::string_view s : samples) {
    SCOPED_TRACE(s);
    std::size_t offset = 0;
    const context c = scan_text(initial_context(), s, offset);
    EXPECT_EQ(c, initial_context()) << describe(c) << " " << c.error_text();
  }
}

TEST(Scanner, ErrorOffsetPointsAtTheProblem) {
  const struct {
    std::string_view text;
    std::size_t offset;
  } rows[] = {
      {"<p>ok</p><plaintext>", 19},
      {"<script>\n\nx = \"</script>", 23},
      {"<a href=\"&bogus;\">", 9},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    std::size_t offset = 0;
    const context c = scan_text(initial_context(), r.text, offset);
    ASSERT_TRUE(c.is_error());
    EXPECT_EQ(offset, r.offset);
  }
}

TEST(Context, DescribeNamesTheContext) {
  std::size_t offset = 0;
  EXPECT_EQ(describe(initial_context()), "element text");
  EXPECT_EQ(describe(scan_text(initial_context(), "<a href=\"/x", offset)),
            "attribute value (double-quoted, url, url path)");
  EXPECT_EQ(describe(scan_text(initial_context(), "<script>var s = '", offset)),
            "script (javascript, js string (single quotes))");
  EXPECT_EQ(check_end(scan_text(initial_context(), "<p title='", offset)),
            "ends in a non-text context: inside an attribute value");
  EXPECT_EQ(check_end(scan_text(initial_context(), "<svg><g>", offset)),
            "ends in a non-text context: inside <svg>");
  EXPECT_EQ(check_end(scan_text(initial_context(), "<script>", offset)),
            "ends in a non-text context: inside a <script> element");
  EXPECT_TRUE(check_end(scan_text(initial_context(), "<p>x</p>", offset)).empty());
}

// Templates with no safe escaping fail on their first execution, naming the template, the
// line of the offending text or action and the reason, and write nothing.
TEST(ThroughTheSet, UnsafeTemplatesNameTheProblem) {
  const struct {
    std::string_view text;
    int line;
    std::string_view message;
  } rows[] = {
      {"<p>\n<h{{.Nome}}>", 2, "action in a tag name, where no escaping is safe"},
      {"<{{.Nome}}>", 1, "action in a tag name, where no escaping is safe"},
      {"<div\n on{{.Nome}}=\"f()\">", 2, "action inside an attribute name"},
      {"<input {{.Nome}}x>", 1, "attribute name continues after an action"},
      {"<input value={{.Nome}}x>", 1,
       "an unquoted attribute value from an action must be followed by white space or \">\""},
      {"<iframe srcdoc=\"<p>\n<a href=&quot;javascript:{{.Nome}}&quot;>\"></iframe>", 2,
       "action in a URL with a scheme other than http, https, mailto or tel"},
      {"<iframe srcdoc=\"<p>\n\n<b title=&quot;\"></iframe>", 3,
       "the srcdoc document ends outside element text"},
      {"<p title=\"&{{.Nome}}\">", 1, "action right after \"&\""},
      {"<title></tit{{.Nome}}", 1, "action inside a possible end tag"},
      {"<p><!{{.Nome}}", 1, "markup declaration or tag split by an action or branch"},
      {"<a href=\"{{.Nome}}:x\">", 1,
       "\":\" after a value at the start of a URL: the value could choose the scheme"},
      {"<a href=\"javascript:ir({{.Nome}})\">", 1,
       "action in a URL with a scheme other than http, https, mailto or tel"},
      {"<a href=\"&#106;avascript:ir({{.Nome}})\">", 1,
       "action in a URL with a scheme other than http, https, mailto or tel"},
      {"<script src=\"{{.Nome}}\"></script>", 1, "action at the start of a URL that loads code"},
      {"<meta http-equiv=\"refresh\" content=\"{{.Nome}}\">", 1,
       "action in the time part of a refresh"},
      {"<script>\nvar x = {{if .Nome}}a{{else}}+{{end}} /b/ 1;</script>", 2,
       "\"/\" after branches that disagree on division or regular expression"},
      {"<script>\n<!-- var a = {{.Nome}}; --></script>", 2, "\"<!--\" inside a script element"},
      {"<script type=\"importmap\">{\"imports\": {\"a\": \"{{.Nome}}\"}}</script>", 1,
       "action inside an import map or speculation rules, which choose the code a page loads"},
      {"<script type=\"{{.Nome}}\"></script>", 1, "action in an attribute that must be static"},
      {"<script>var s = \"a\\{{.Nome}}\";</script>", 1, "action right after a backslash"},
      {"<style>p { background: \\75 rl({{.Nome}}) }</style>", 1,
       "backslash in CSS outside a string"},
      {"<style>@import \"{{.Nome}}\";</style>", 1, "action at the start of a URL that loads code"},
      {"<p>\n\n<plaintext>", 3, "<plaintext> can never be closed"},
      {"<a onclick=\"f(\">", 1, "unbalanced brackets in JavaScript"},
      {"<a onclick=\"f('\">", 1,
       "script or style ends inside a string, comment, regular expression or url()"},
      {"<script>var s = 'a\nb';</script>", 1, "line break inside a JavaScript string"},
      {"<p>\n<!--{{.Nome}}-->", 2,
       "action right after \"<!--\", \"-\" or \"--!\" in an HTML comment"},
      {"<script type=\"module\">\nimport \"{{.Nome}}\";</script>", 2,
       "action at the start of a URL that loads code"},
      {"<script type=\"importmap\">\n{{.Nome}}</script>", 2,
       "action inside an import map or speculation rules, which choose the code a page loads"},
      {"<svg><script>\nif (a<b) {}</script></svg>", 2,
       "markup inside a script or style element in svg or math, where tags are read"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    tmpl::set s;
    ASSERT_FALSE(s.parse("page.html", r.text));
    std::string out;
    const auto err = s.execute("page.html", usuario{"x", "y"}, tmpl::sink(out));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->template_name, "page.html");
    EXPECT_EQ(err->line, r.line) << err->message();
    EXPECT_EQ(err->text, r.message);
    EXPECT_EQ(out, "");
  }
}

// The escaping vectors that need the real language: branches, calls and whole pages.
TEST(ThroughTheSet, EscapesThroughBranchesAndCalls) {
  const struct {
    std::string_view text;
    usuario data;
    std::string_view expected;
  } rows[] = {
      {"<a href=\"{{if .Nome}}/a?x=1{{else}}/b{{end}}&y={{.Email}}\">",
       {"", "ana@x.com"},
       "<a href=\"/b&y=ana%40x.com\">"},
      {"{{define \"eco\"}}{{.}}{{end}}<p>{{template \"eco\" .Nome}}</p>"
       "<script>var a = {{template \"eco\" .Nome}};</script>"
       "<p style=\"color: {{template \"eco\" .Nome}}\">",
       {"a&b", ""},
       "<p>a&amp;b</p><script>var a = \"a\\u0026b\";</script><p style=\"color: bloqueado\">"},
      {"<script>var n = {{.Nome}}, e = '{{.Email}}';</script>",
       {"Ana \"Z\"", "a'b"},
       "<script>var n = \"Ana \\u0022Z\\u0022\", e = 'a\\u0027b';</script>"},
      {"<a href=\"mailto:{{.Email}}\" title=\"{{.Nome}}\">{{.Nome}}</a>",
       {"Ana <Zé>", "ana@x.com?bcc=eu@y.com"},
       "<a href=\"mailto:ana@x.com%3Fbcc%3Deu@y.com\" title=\"Ana &lt;Zé&gt;\">Ana "
       "&lt;Zé&gt;</a>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    tmpl::set s;
    ASSERT_FALSE(s.parse("page.html", r.text));
    std::string out;
    const auto err = s.execute("page.html", r.data, tmpl::sink(out));
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(out, r.expected);
  }
}

}  // namespace
}  // namespace tmpl::detail

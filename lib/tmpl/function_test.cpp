// The program's own functions and trusted text, through the engine: templates that call
// registered C++ callables, and trusted values written in each context.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "tmpl/tmpl.hpp"

namespace {

// Price is in hundredths, as the price function splits it by 100, and a negative one means that
// there is no price.
struct item {
  std::string Name;
  int Price = 0;
};
BOOST_DESCRIBE_STRUCT(item, (), (Name, Price))

struct shop {
  std::string Title;
  std::string Long;
  int Count = 0;
  std::vector<item> Items;
  tmpl::trusted_html Banner;
  tmpl::trusted_url Link;
  tmpl::trusted_js Init;
  tmpl::trusted_css Theme;
  tmpl::trusted_attribute Extra;
  tmpl::trusted_srcset Images;
  // Left unset by sample(), to show that an empty text of this kind writes nothing.
  tmpl::trusted_html Empty;
};
// Templates find members by the names listed here, so a new field needs an entry before a row can
// use it.
BOOST_DESCRIBE_STRUCT(shop, (),
                      (Title, Long, Count, Items, Banner, Link, Init, Theme, Extra, Images, Empty))

shop sample() {
  shop s;
  s.Title = "Loja <b>";
  // Long enough to go past the scratch space that holds results; with the final character its
  // length is 3001, which a row checks through len.
  s.Long = std::string(3000, 'a') + "<";
  s.Count = 2;
  // The order matters: first takes the front item, whose price is valid, while a loop over both
  // reaches the negative price only after writing the first one.
  s.Items = {item{"Pão", 120}, item{"<Vinho>", -1}};
  // Takes 21 bytes in UTF-8, since á needs two; the len row counts bytes, not characters.
  s.Banner.text = "<b class=\"x\">Olá</b>";
  s.Link.text = "javascript:go(1)&x=\"2\"";
  // Holds an end tag and a comment opener inside a string literal, so script output must break
  // both up without changing what the literal means.
  s.Init.text = "f(\"</script><!--\", a && b)";
  s.Theme.text = "color: red; font-family: \"A&B\"";
  s.Extra.text = "class=\"a\" data-x=1";
  s.Images.text = "/a.png 1x, data:image/png;base64,AAA 2x";
  return s;
}

// Changes ASCII letters only. Bytes of multi-byte characters pass through untouched, so the text
// stays valid UTF-8 and Pão becomes PãO.
std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return r;
}

/// A set with the functions the rows call.
void register_functions(tmpl::set& s) {
  // ASSERT_FALSE returns from this lambda alone, so a refused registration is recorded as a
  // failure and the remaining functions are still registered.
  const auto ok = [](const std::optional<tmpl::error>& e) {
    ASSERT_FALSE(e.has_value()) << e->message();
  };
  ok(s.function("upper", upper));
  ok(s.function("add", [](int a, int b) { return a + b; }));
  // A floating parameter also takes integers, so half 3 gives 1.5 and half of the int Count, 2,
  // gives 1.
  ok(s.function("half", [](double x) { return x / 2; }));
  // The range is checked before the call: 255 fits std::uint8_t, and 256 is an error instead of
  // wrapping to 0.
  ok(s.function("small", [](std::uint8_t x) { return static_cast<int>(x); }));
  // Takes its text in three ways, by view, by const reference and by value; references and const
  // are stripped before the argument reader is chosen, so each accepts the same values.
  ok(s.function("join", [](std::string_view a, const std::string& b, std::string c) {
    return std::string(a) + "-" + b + "-" + c;
  }));
  // The return type must be spelled out: without it the lambda would return a copy, and
  // store_result refuses at compile time a record that is not returned by reference. The vector
  // arrives by reference too, so the item lives in the caller's data. front() needs at least one
  // element.
  ok(s.function("first", [](const std::vector<item>& v) -> const item& { return v.front(); }));
  // Both returns convert implicitly to the result type: a function_error stops the execution with
  // its message, while a string becomes the value. A Price of 120 gives 120 / 100 = 1 and 120 %
  // 100 = 20, hence 1,20 €.
  ok(s.function("price", [](const item& i) -> tmpl::result<std::string> {
    if (i.Price < 0) {
      return tmpl::function_error{"no price for " + i.Name};
    }
    return std::to_string(i.Price / 100) + "," + std::to_string(i.Price % 100) + " €";
  }));
  // The view points at a literal, so it is still valid when the engine copies the text after the
  // call. An empty optional becomes nil, which is false in a condition and writes nothing.
  ok(s.function("maybe", [](bool b) -> std::optional<std::string_view> {
    if (b) {
      return "sim";
    }
    return std::nullopt;
  }));
  // Covers a callable with no parameters, a noexcept call operator and a C string result.
  ok(s.function("year", []() noexcept -> const char* { return "2027"; }));
  ok(s.function("bold", [](bool strong) {
    return tmpl::trusted_html{strong ? "<b>forte</b>" : "<i>fraco</i>"};
  }));
  // Accepts only a value whose kind is exactly trusted_html: a plain string or a trusted_url is an
  // error, never converted.
  ok(s.function("wrap", [](const tmpl::trusted_html& h) {
    return tmpl::trusted_html{"<p>" + h.text + "</p>"};
  }));
  ok(s.function("positive", [](int x) { return x > 0; }));
  // Passing nil leaves the optional empty and gives -1, while an integer is read by the rules of a
  // plain int parameter.
  ok(s.function("orelse", [](std::optional<int> x) { return x.value_or(-1); }));
}

/// Parses `text` as "t" into a set with the functions and executes it with sample(); the
/// output, or the error's message prefixed with "ERROR ".
std::string render(const std::string& text) {
  // Each call needs its own set, with the functions registered before the parse, because the first
  // parse closes registration.
  tmpl::set s;
  register_functions(s);
  if (const auto err = s.parse("t", text)) {
    return "ERROR " + err->message();
  }
  std::string out;
  // The temporary shop lives until this condition has been evaluated, so the records and sequences
  // that functions return by reference into it stay valid for the whole execution.
  if (const auto err = s.execute("t", sample(), tmpl::sink(out))) {
    // Whatever was already written to out is dropped, so a row that fails halfway expects the
    // error message alone.
    return "ERROR " + err->message();
  }
  return out;
}

struct row {
  std::string text;
  std::string want;
};

void check(const std::vector<row>& rows) {
  for (const row& r : rows) {
    EXPECT_EQ(render(r.text), r.want) << r.text;
  }
}

// A piped value becomes the last argument: "c" | join "a" .Title calls join with "a", the title
// and "c". Chained calls feed each result to the next in the same way.
TEST(Functions, CallsPipesAndResults) {
  check({
      {"{{upper .Title}}", "LOJA &lt;B&gt;"},
      {"{{.Title | upper}}", "LOJA &lt;B&gt;"},
      {"{{add 2 3}} {{add .Count -5}} {{3 | add 4}} {{add (add 1 2) 3}}", "5 -3 7 6"},
      {"{{half 3}} {{half .Count}}", "1.5 1"},
      {"{{small 255}}", "255"},
      {"{{join \"a\" \"b\" \"c\"}} {{\"c\" | join \"a\" .Title}}", "a-b-c a-Loja &lt;b&gt;-c"},
      {"{{(first .Items).Name}} {{price (first .Items)}}", "Pão 1,20 €"},
      {"{{with first .Items}}{{.Name | upper}}{{end}}", "PãO"},
      {"{{maybe true}} {{if maybe false}}y{{else}}n{{end}}", "sim n"},
      // An empty optional is nil, and nil is what an optional parameter takes for none.
      {"{{eq (maybe false) nil}} [{{maybe false}}] {{orelse nil}} {{orelse 4}}", "true [] -1 4"},
      {"{{year}} {{if positive .Count}}+{{end}}{{if not (positive -1)}}-{{end}}", "2027 +-"},
      {"{{len (upper .Title)}} {{eq (upper \"a\") \"A\"}}", "8 true"},
      // Results kept for a variable's lifetime, also past the scratch space.
      {"{{$u := upper .Title}}{{$l := upper .Long}}{{$x := join \"1\" \"2\" \"3\"}}{{$u}} {{len "
       "$l}} "
       "{{$x}} {{$u}}",
       "LOJA &lt;B&gt; 3001 1-2-3 LOJA &lt;B&gt;"},
      {"{{range .Items}}{{upper .Name}};{{end}}", "PãO;&lt;VINHO&gt;;"},
  });
}

// Escaping looks at the finished result, not at the arguments: the three harmless-looking parts
// given to join form text that starts with javascript and holds a colon, so the link is replaced.
// In a script a number is set between spaces, which is why 3 has two before it.
TEST(Functions, ResultsAreEscapedForTheirContext) {
  check({
      {"<p title=\"{{upper `a\"b`}}\">{{upper `<x>`}}</p>", "<p title=\"A&#34;B\">&lt;X&gt;</p>"},
      {"<a href=\"{{join `javascript` `x` `:alert(1)`}}\">x</a>",
       "<a href=\"about:invalid#bloqueado\">x</a>"},
      {"<a href=\"/b?q={{upper `a b&c`}}\">x</a>", "<a href=\"/b?q=A%20B%26C\">x</a>"},
      {"<script>var s = {{upper `</script>`}}, n = {{add 1 2}};</script>",
       "<script>var s = \"\\u003C\\u002FSCRIPT\\u003E\", n =  3 ;</script>"},
      {"<style>p { color: {{upper `red;}`}} }</style>", "<style>p { color: bloqueado }</style>"},
      // A trusted result is written as is where HTML belongs, escaped elsewhere.
      {"{{bold true}}<p title=\"{{bold false}}\">{{wrap (bold false)}}</p>",
       "<b>forte</b><p title=\"&lt;i&gt;fraco&lt;/i&gt;\"><p><i>fraco</i></p></p>"},
      {"<title>{{bold true}}</title>", "<title>&lt;b&gt;forte&lt;/b&gt;</title>"},
  });
}

// The piped value counts towards the number of arguments, so 1 | add 2 3 has three. Columns point
// at the function's name: 3 right after the opening braces, 7 after the pipe. In the price row the
// dot is a record, but of type shop and not item, so the kind matches and the type check fails.
TEST(Functions, MistakesAreErrorsNamingTheFunction) {
  check({
      // Checked when parsing.
      {"{{add 1}}", "ERROR template: t:1:3: wrong number of arguments for add: want 2, got 1"},
      {"{{1 | add 2 3}}",
       "ERROR template: t:1:7: wrong number of arguments for add: want 2, got 3"},
      {"{{year 1}}", "ERROR template: t:1:3: wrong number of arguments for year: want 0, got 1"},
      {"{{nosuch 1}}", "ERROR template: t:1:3: function \"nosuch\" not defined"},
      // Checked when running.
      {"{{upper 3}}",
       "ERROR template: t:1:3: upper: argument 1: expected a string, got an integer"},
      {"{{add 1 .Title}}",
       "ERROR template: t:1:3: add: argument 2: expected an integer that fits the parameter, got "
       "a string"},
      {"{{small 256}}",
       "ERROR template: t:1:3: small: argument 1: expected an integer that fits the parameter, "
       "got an integer"},
      {"{{price .}}",
       "ERROR template: t:1:3: price: argument 1: expected a record of the parameter's type, got "
       "a record"},
      {"{{.Items | first | price | upper}}", "1,20 €"},
      {"x{{range .Items}}{{price .}} {{end}}",
       "ERROR template: t:1:20: price: no price for <Vinho>"},
      {"{{wrap .Title}}",
       "ERROR template: t:1:3: wrap: argument 1: expected trusted HTML, got a string"},
      {"{{wrap .Link}}",
       "ERROR template: t:1:3: wrap: argument 1: expected trusted HTML, got a trusted URL"},
      {"{{positive true}}",
       "ERROR template: t:1:3: positive: argument 1: expected an integer that fits the "
       "parameter, got a boolean"},
  });
}

// One set serves nearly the whole test, so the order of the steps is part of it: the name shout
// must be registered before its duplicate is tried and before the first parse.
TEST(Functions, RegistrationRules) {
  tmpl::set s;
  // Not a mere query: when the name is accepted, it stays registered in s.
  const auto refused = [&](std::string_view name) {
    const auto e = s.function(name, upper);
    return e.has_value() ? e->message() : std::string("accepted");
  };
  EXPECT_EQ(refused("shout"), "accepted");
  EXPECT_EQ(refused("shout"),
            "template: shout: cannot register a function of this name: already registered");
  EXPECT_EQ(refused("len"),
            "template: len: cannot register a function of this name: a built-in function");
  for (const std::string_view word : {"if", "range", "true", "nil", "end"}) {
    EXPECT_EQ(refused(word), "template: " + std::string(word) +
                                 ": cannot register a function of this name: a word of the "
                                 "template language");
  }
  // Only part of the message is compared, so its exact wording for these names is left open.
  for (const std::string_view bad : {"", "9a", "a-b", "a.b", "$x"}) {
    EXPECT_NE(refused(bad).find("not a name"), std::string::npos) << bad;
  }
  // Once parsing has begun, even by a failed parse, the functions are fixed.
  EXPECT_TRUE(s.parse("bad", "{{if}}").has_value());
  EXPECT_EQ(refused("later"),
            "template: later: cannot register a function of this name: parsing has begun");
  // The failed parse closed registration but left the set usable: shout, accepted earlier, can
  // still be called from a new template.
  ASSERT_FALSE(s.parse("t", "{{shout .Title}}").has_value());
  std::string out;
  EXPECT_FALSE(s.execute("t", sample(), tmpl::sink(out)).has_value());
  EXPECT_EQ(out, "LOJA &lt;B&gt;");
  // A set executed before any parse is closed too.
  tmpl::set executed;
  EXPECT_TRUE(executed.prepare("t").has_value());
  EXPECT_TRUE(executed.function("shout", upper).has_value());
}

TEST(Functions, CalledFromManyThreadsAtOnce) {
  tmpl::set s;
  std::atomic<int> calls{0};
  // The lambda changes the atomic through a captured reference, so its call operator stays const,
  // as registration demands. Several threads run it at once, hence the atomic.
  ASSERT_FALSE(s.function("count", [&calls](std::string_view name) {
                  calls.fetch_add(1, std::memory_order_relaxed);
                  return upper(name);
                }).has_value());
  // Registration and parsing finish before any thread starts. The template has not been executed
  // yet, so the threads may also meet in its first execution.
  ASSERT_FALSE(s.parse("t", "{{range .Items}}{{count .Name}} {{end}}").has_value());
  constexpr int threads = 4;
  constexpr int runs = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      const shop data = sample();
      for (int i = 0; i < runs; ++i) {
        std::string out;
        // Each thread has its own data and output string and shares only the set. Failures are
        // added up here and checked once after the threads have ended.
        if (s.execute("t", data, tmpl::sink(out)).has_value() || out != "PãO &lt;VINHO&gt; ") {
          wrong.fetch_add(1);
        }
      }
    });
  }
  // Joining comes before the counters are read and before the locals that the threads hold by
  // reference go away.
  for (std::thread& t : pool) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Two items per run make 4 * 200 * 2 = 1600 calls, so no result was reused in place of a call
  // and none was made twice.
  EXPECT_EQ(calls.load(), threads * runs * 2);
}

// Trusted text is written as is only where its kind belongs; the markup around the place
// still gets its escaping (an attribute's quotes, a srcdoc document, a script's end tag).
TEST(Trusted, WrittenAsIsOnlyWhereItsKindBelongs) {
  // The same text changes with its place. In a quoted href, Link keeps its scheme and has its
  // parentheses and quotes percent-encoded; unquoted, its equals sign is escaped as well; inside a
  // query everything reserved is encoded; in a srcset, whose kind it lacks, it is replaced. The
  // result of print is an ordinary string, so Banner loses its kind there and is escaped.
  check({
      {"<p>{{.Banner}}</p>", "<p><b class=\"x\">Olá</b></p>"},
      {"{{$b := .Banner}}<div>{{$b}}{{.Empty}}</div>", "<div><b class=\"x\">Olá</b></div>"},
      {"<title>{{.Banner}}</title><textarea>{{.Banner}}</textarea>",
       "<title>&lt;b class=&#34;x&#34;&gt;Olá&lt;/b&gt;</title><textarea>&lt;b "
       "class=&#34;x&#34;&gt;Olá&lt;/b&gt;</textarea>"},
      {"<p title=\"{{.Banner}}\">", "<p title=\"&lt;b class=&#34;x&#34;&gt;Olá&lt;/b&gt;\">"},
      // A value written again is copied from its first writing, but not trusted text.
      {"{{.Title}}{{.Banner}}<p title=\"{{.Title}}{{.Banner}}\">",
       "Loja &lt;b&gt;<b class=\"x\">Olá</b><p title=\"Loja &lt;b&gt;&lt;b "
       "class=&#34;x&#34;&gt;Olá&lt;/b&gt;\">"},
      {"<iframe srcdoc=\"{{.Banner}}\"></iframe>",
       "<iframe srcdoc=\"&lt;b class=&#34;x&#34;&gt;Olá&lt;/b&gt;\"></iframe>"},
      {"<svg><text>{{.Banner}}</text></svg>",
       "<svg><text>&lt;b class=&#34;x&#34;&gt;Olá&lt;/b&gt;</text></svg>"},
      {"<script>var b = {{.Banner}};</script>",
       "<script>var b = \"\\u003Cb class\\u003D\\u0022x\\u0022\\u003EOlá\\u003C\\u002Fb\\u003E\";"
       "</script>"},
      {"{{print .Banner}} {{len .Banner}}", "&lt;b class=&#34;x&#34;&gt;Olá&lt;/b&gt; 21"},
      // A URL: no scheme filter, but normalised, and quoted for its attribute.
      {"<a href=\"{{.Link}}\">x</a>", "<a href=\"javascript:go%281%29&amp;x=%222%22\">x</a>"},
      {"<a href={{.Link}}>x</a>", "<a href=javascript:go%281%29&amp;x&#61;%222%22>x</a>"},
      {"<a href=\"/b?q={{.Link}}\">x</a>",
       "<a href=\"/b?q=javascript%3Ago%281%29%26x%3D%222%22\">x</a>"},
      {"<p>{{.Link}}</p>", "<p>javascript:go(1)&amp;x=&#34;2&#34;</p>"},
      {"<style>p { background: url({{.Link}}) }</style>",
       "<style>p { background: url(javascript:go%281%29&x=%222%22) }</style>"},
      // Script and style text, kept from ending its element.
      {"<script>var a = {{.Init}};</script>",
       "<script>var a = f(\"<\\/script><\\!--\", a && b);</script>"},
      {"<button onclick=\"{{.Init}}\">",
       "<button onclick=\"f(&#34;&lt;/script&gt;&lt;!--&#34;, a &amp;&amp; b)\">"},
      {"<script>var a = '{{.Init}}';</script>",
       "<script>var a = 'f\\u0028\\u0022\\u003C\\u002Fscript\\u003E\\u003C\\u0021\\u002D\\u002D"
       "\\u0022\\u002C a \\u0026\\u0026 b\\u0029';</script>"},
      {"<style>{{.Theme}}</style>", "<style>color: red; font-family: \"A&B\"</style>"},
      {"<p style=\"{{.Theme}}\">", "<p style=\"color: red; font-family: &#34;A&amp;B&#34;\">"},
      {"<p style=\"color: {{.Init}}\">", "<p style=\"color: bloqueado\">"},
      {"<p {{.Extra}}>x</p>", "<p class=\"a\" data-x=1>x</p>"},
      {"<p title=\"{{.Extra}}\">", "<p title=\"class=&#34;a&#34; data-x=1\">"},
      {"<img srcset=\"{{.Images}}\">", "<img srcset=\"/a.png 1x, data:image/png;base64,AAA 2x\">"},
      {"<img srcset=\"{{.Link}}\">", "<img srcset=\"about:invalid#bloqueado\">"},
      {"<a href=\"{{.Images}}\">", "<a href=\"/a.png%201x,%20data:image/png;base64,AAA%202x\">"},
  });
}

}  // namespace

#include "tmpl/tmpl.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "tmpl/exec.hpp"

namespace {

struct address {
  std::string Street;
  int Number = 0;
};
BOOST_DESCRIBE_STRUCT(address, (), (Street, Number))

struct person {
  std::string Name;
  std::string Email;
  bool Active = false;
  int Age = 0;
  unsigned Points = 0;
  std::int64_t Balance = 0;
  std::string Empty;
  std::string Tricky;
  address Home;
  std::vector<int> List;
  std::vector<address> Places;
  std::array<int, 3> Trio{1, 2, 3};
  std::deque<std::string> Words;
  int Pair[2] = {4, 5};
  std::span<const int> View;
  std::pair<int, int> Odd;
  double Ratio = 0.25;
  double Big = 1e21;
  float Tiny = 0.00001F;
  double Nan = std::numeric_limits<double>::quiet_NaN();
  double Inf = std::numeric_limits<double>::infinity();
};
BOOST_DESCRIBE_STRUCT(person, (),
                      (Name, Email, Active, Age, Points, Balance, Empty, Tricky, Home, List, Places,
                       Trio, Words, Pair, View, Odd, Ratio, Big, Tiny, Nan, Inf))

person sample() {
  person p;
  p.Name = "Ana";
  p.Email = "ana@example.com";
  p.Active = true;
  p.Age = 30;
  p.Points = 7;
  p.Balance = -12;
  p.Tricky = "<a href=\"x\">&'";
  p.Home = address{"Rua Augusta", 12};
  p.Places = {address{"Rua A", 1}, address{"<B>", 2}};
  p.Words = {"um", "dois"};
  p.View = std::span<const int>(p.Trio);
  return p;
}

/// Parses `text` as "t" into a fresh set and executes it with sample(); the output, or the
/// error's message prefixed with "ERROR ".
template <class T>
std::string render_with(const std::string& text, const T& data) {
  tmpl::set s;
  if (const auto err = s.parse("t", text)) {
    return "ERROR " + err->message();
  }
  std::string out;
  if (const auto err = s.execute("t", data, tmpl::sink(out))) {
    return "ERROR " + err->message();
  }
  return out;
}

std::string render(const std::string& text) {
  return render_with(text, sample());
}

struct item {
  std::string Name;
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(item, (), (Name, N))

/// Indexable, but gives its elements by value: nothing would be left to read by the time
/// execution reads an element, so it is not a sequence.
struct made_items {
  std::array<item, 1> kept{item{"made", 1}};
  std::size_t size() const { return kept.size(); }
  item operator[](std::size_t i) const { return kept[i]; }
  auto begin() const { return kept.begin(); }
};

/// Every kind of member beyond strings and numbers of one width: pointers, optionals, maps,
/// integers of every width and the character types.
struct holder {
  item Owned{"owned", 1};
  const char* CStr = "c<str";
  const char* NullStr = nullptr;
  std::string_view View = "view";
  std::string_view Blank;  // no bytes at all
  std::optional<int> Some = 5;
  std::optional<std::string> None;
  std::optional<item> Boxed = item{"boxed", 2};
  const item* Ptr = &Owned;
  item* NullPtr = nullptr;
  std::shared_ptr<item> Shared = std::make_shared<item>(item{"shared", 3});
  std::unique_ptr<item> Unique = std::make_unique<item>(item{"unique", 4});
  std::unique_ptr<holder> Next;
  int Seven = 7;
  const int* IntPtr = &Seven;
  const int* const* IntPtrPtr = &IntPtr;
  std::int8_t I8 = -8;
  std::uint8_t U8 = 200;
  short Short = -300;
  unsigned long long Max = 18446744073709551615ULL;
  std::size_t Size = 3;
  long long Min = -9223372036854775807LL - 1;
  char Ch = 'x';
  signed char SChar = -5;
  unsigned char UChar = 250;
  char8_t C8 = u8'y';
  char32_t C32 = U'\u00e9';
  wchar_t Wide = L'w';
  std::map<std::string, int> Ages{{"b", 2}, {"a", 1}, {"<c>", 3}};
  std::map<std::string, int, std::greater<>> Reversed{{"b", 2}, {"a", 1}, {"c", 3}};
  std::unordered_map<std::string, item> Items{
      {"z", {"last", 26}}, {"m", {"<mid>", 13}}, {"a", {"first", 1}}};
  std::map<int, std::string> ByNumber{{10, "ten"}, {-1, "minus one"}, {2, "two"}};
  std::unordered_map<std::uint64_t, int> ByBig{{18446744073709551615ULL, 1}, {0, 2}, {5, 3}};
  std::map<std::string, std::vector<int>> Lists{{"odd", {1, 3}}, {"even", {2}}};
  std::map<std::string, const item*> Links{{"x", &Owned}, {"none", nullptr}};
  std::map<std::string, int> NoEntries;
  std::vector<std::optional<int>> Maybe{1, std::nullopt, 3};
  std::vector<const item*> Ptrs{&Owned, nullptr};
  std::vector<int> Numbers{10, 20, 30, 40};
  std::pair<int, int> Odd;
  std::vector<std::pair<int, int>> Odds{{1, 2}};
  made_items Made;
  std::vector<bool> Bits{true, false};
};
BOOST_DESCRIBE_STRUCT(holder, (),
                      (Owned, CStr, NullStr, View, Blank, Some, None, Boxed, Ptr, NullPtr, Shared,
                       Unique, Next, Seven, IntPtr, IntPtrPtr, I8, U8, Short, Max, Size, Min, Ch,
                       SChar, UChar, C8, C32, Wide, Ages, Reversed, Items, ByNumber, ByBig, Lists,
                       Links, NoEntries, Maybe, Ptrs, Numbers, Odd, Odds, Made, Bits))

/// A holder with another two behind its Next.
std::unique_ptr<holder> chain_of_holders() {
  auto h = std::make_unique<holder>();
  h->Next = std::make_unique<holder>();
  h->Next->Next = std::make_unique<holder>();
  h->Next->Next->Owned.Name = "deep";
  return h;
}

struct row {
  const char* text;
  const char* expected;
};

TEST(Language, TemplatesRenderAsWritten) {
  const row rows[] = {
      {"plain text, no actions", "plain text, no actions"},
      {"", ""},
      {"{{.Name}} ({{.Email}})", "Ana (ana@example.com)"},
      // Text apart in the file, across comments, trimmed space and definitions, joins as
      // written; the same value under each dot is that dot's.
      {"a{{/* c */}}b{{.Name}}c{{- /* c */ -}} d {{.Name}}{{define \"d\"}}x{{end}}.{{.Name}}",
       "abAnacd Ana.Ana"},
      {"{{.Name}}{{with .Home}}{{.Street}}{{end}}{{.Name}}{{.Home.Street}}{{.Name}}",
       "AnaRua AugustaAnaRua AugustaAna"},
      {"{{.Home.Street}}, {{.Home.Number}}", "Rua Augusta, 12"},
      {"{{.Active}} {{.Age}} {{.Points}} {{.Balance}}", "true 30 7 -12"},
      // Numbers in contexts that keep their digits and in ones that do not.
      {"<a href=\"/p?n={{.Balance}}&amp;m={{.Points}}\" title=\"{{.Age}}\">{{.Balance}}</a>"
       "<script>var n = {{.Balance}};</script><b class={{.Age}}>",
       "<a href=\"/p?n=-12&amp;m=7\" title=\"30\">-12</a>"
       "<script>var n =  -12 ;</script><b class=30>"},
      // In a script, numbers, booleans and nil are its literals, spaced apart from the text
      // beside them; NaN and the infinities, which have none, are null as in JSON.
      {"<script>var a = 1 -{{.Balance}}, b = {{.Ratio}}{{.Big}}, c = {{.Active}}, d = {{.Nan}}, "
       "e = -{{.Inf}}, f = {{-0.0}}.toString(), g = \"{{.Ratio}}\";</script>",
       "<script>var a = 1 - -12 , b =  0.25  1e+21 , c =  true , d =  null , e = - null , f =  "
       "-0 .toString(), g = \"0\\u002E25\";</script>"},
      {"<a onclick=\"f({{.Points}}, {{.Tiny}})\" onblur=f({{.Balance}})>"
       "<script type=\"application/json\">{\"n\": {{.Balance}}, \"b\": {{.Active}}}</script>",
       "<a onclick=\"f( 7 ,  9.999999747378752e-06 )\" onblur=f(&#32;-12&#32;)>"
       "<script type=\"application/json\">{\"n\":  -12 , \"b\":  true }</script>"},
      {"{{\"a\\tb\\\\c\\\"d\"}}", "a\tb\\c&#34;d"},
      {"{{\"\\u00e9\\x41\\101\\U0001F600\"}}",
       "\xC3\xA9"
       "AA\xF0\x9F\x98\x80"},
      {"{{`raw \\n \"x\"`}}", "raw \\n &#34;x&#34;"},
      {"{{true}} {{false}} {{42}} {{-7}} {{+5}}", "true false 42 -7 5"},
      // Floating-point members: the shortest text that reads back, exponents from 1e21 on.
      {"{{.Ratio}} {{.Big}} {{.Tiny}} {{if .Ratio}}t{{end}}", "0.25 1e+21 9.999999747378752e-06 t"},
      // Integers in every base, with separators; character constants are their code points.
      {"{{print 0x1F 0X1f 0o17 0O17 017 0b101 0B1 1_000 0x_FF 0b1_0 -0x10 +0o7 0}}",
       "31 31 15 15 15 5 1 1000 255 2 -16 7 0"},
      {"{{print 9223372036854775807 -9223372036854775808}}",
       "9223372036854775807 -9223372036854775808"},
      {"{{print 'a' '\\n' '\\u00e1' '\xC3\xA9' '\\'' '\\x41' '\\101' '\\\\' '\\U0001F600'}}",
       "97 10 225 233 39 65 65 92 128512"},
      {"{{if eq 'a' 97}}y{{end}}{{if eq .Age 0x1e}}z{{end}}", "yz"},
      // Floating-point constants, decimal and hex, and their comparisons.
      {"{{1.5}} {{1e3}} {{.5}} {{0x1p-2}} {{-2.5}} {{1_0.2_5}} {{0X1.8P1}} {{+1E-2}}",
       "1.5 1000 0.5 0.25 -2.5 10.25 3 0.01"},
      {"{{print 1.5 2.0 1e21 1e-5 \"x\" 0.1}}", "1.5 2 1e+21 1e-05x0.1"},
      {"{{lt 1.5 2.5}} {{eq 0.1 0.1}} {{gt .Ratio 0.5}} {{le .Ratio 0.25}} {{ne 1.0 1.5}} "
       "{{eq 0.25 0.75 .Ratio}} {{ge .Inf 1e308}} {{lt -0.0 0.0}} {{eq -0.0 0.0}}",
       "true true false true true true true false true"},
      // NaN equals nothing, not even itself, and is neither less nor greater.
      {"{{eq .Nan .Nan}} {{ne .Nan .Nan}} {{lt .Nan 1.0}} {{ge .Nan 1.0}} {{le 1.0 .Nan}}",
       "false true false false false"},
      {"{{if 0.0}}a{{else}}b{{end}}{{if -0.0}}c{{end}}{{if .Nan}}d{{end}}{{if 0x0p0}}e{{end}}",
       "bd"},
      // nil as an argument: it equals nil alone; print writes it as <nil>, as printf %v does.
      {"{{eq nil nil}} {{ne nil 1}} {{eq .Name nil}} {{eq nil .Active false}} [{{print nil}}]",
       "true true false false [&lt;nil&gt;]"},
      {"{{.Tricky}}", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"},
      // Trim markers and comments.
      {"a  {{- .Name -}}  \n b", "aAnab"},
      {"a {{- /* note */ -}} b", "ab"},
      {"a {{/* note\nover lines */}} b", "a  b"},
      {"{{-3}}", "-3"},
      {"x\n{{- if .Active}}\n  y\n{{- end}}\n", "x\n  y\n"},
      // Conditionals and truth.
      {"{{if .Active}}yes{{else}}no{{end}}", "yes"},
      {"{{if .Empty}}a{{else if .Age}}b{{else}}c{{end}}", "b"},
      {"{{if .Empty}}a{{else if false}}b{{else}}c{{end}}", "c"},
      {"{{if 0}}a{{end}}{{if \"\"}}b{{end}}{{if false}}c{{end}}{{if .Home}}d{{end}}", "d"},
      {"{{if .Active}}{{if .Empty}}x{{else}}{{.Age}}{{end}}{{end}}", "30"},
      {"{{with .Home}}{{.Street}}{{end}}", "Rua Augusta"},
      {"{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"{{with .Name}}[{{.}}]{{end}} {{.Age}}", "[Ana] 30"},
      {"{{with .Home}}{{with .Number}}{{.}}{{end}}{{end}}", "12"},
      // Functions, called and piped.
      {"{{not .Active}} {{not .Empty}}", "false true"},
      {"[{{and .Active .Name}}] [{{and .Empty .Name}}] [{{and 1 0 2}}]", "[Ana] [] [0]"},
      {"[{{or .Empty .Name}}] [{{or .Empty 0}}] [{{or 0 false 3}}]", "[Ana] [0] [3]"},
      {"{{and false .Missing}} {{or true .Missing}}", "false true"},
      {"{{eq .Name \"Ana\"}} {{eq .Age 31}} {{ne .Age 31}} {{eq .Active true}}",
       "true false true true"},
      {"{{eq .Points 7}} {{eq 7 .Points}} {{eq .Balance .Points}}", "true true false"},
      {"{{len .Name}} {{.Name | len}} {{len \"\"}}", "3 3 0"},
      // Comparisons: integers by value whatever their signedness, strings bytewise.
      {"{{lt 1 2}} {{lt 2 2}} {{le 2 2}} {{gt 3 2}} {{ge 2 3}} {{ne 1 2}}",
       "true false true true false true"},
      {"{{lt .Balance .Points}} {{gt .Points .Balance}} {{lt -1 .Points}} {{ge .Points 7}}",
       "true true true true"},
      {"{{lt \"a\" \"b\"}} {{lt \"b\" \"ab\"}} {{le \"\" \"\"}} {{gt \"\xC3\xA1\" \"z\"}}",
       "true false true true"},
      {"{{eq .Age 1 2 30}} {{eq .Age 1 2}} {{eq .Name \"x\" \"Ana\"}}", "true false true"},
      {"{{if lt (len .Name) 10}}short{{end}}", "short"},
      {"{{print}}|{{print .Name 1 2 \"x\" true false}}", "|Ana1 2xtrue false"},
      {"{{.Name | print \"<\"}}", "&lt;Ana"},
      {"{{print .Name | print .Age | len}}", "5"},
      {"{{if eq .Name \"Ana\" | not}}a{{else}}b{{end}}", "b"},
      {"{{with print .Name \"!\"}}{{.}}{{.}}{{end}}", "Ana!Ana!"},
      {"{{.Name|len|print \"n=\"}}", "n=3"},
      // print, println and printf: the result is text, escaped where it lands like any other.
      {"{{printf \"%s <%s>\" .Name .Email}}", "Ana &lt;ana@example.com&gt;"},
      {"{{printf \"%d|%5.2f|%x|%X|%o|%b|%q|%v|%t\" .Age .Ratio .Age .Points .Age .Points .Name "
       ".Balance .Active}}",
       "30| 0.25|1e|7|36|111|&#34;Ana&#34;|-12|true"},
      {"{{.Age | printf \"%03d\"}} {{printf \"%[2]s %[1]s\" \"a\" \"b\"}} {{printf \"%c%c%%\" 'h' "
       "0xE9}}",
       "030 b a h\xC3\xA9%"},
      {"{{printf \"%d\" .Name}} {{printf \"%d %d\" 1}} {{printf \"%d\" 1 3}} {{printf \"%!\"}}",
       "%!d(string=Ana) 1 %!d(MISSING) 1%!(EXTRA int=3) %!!(MISSING)"},
      {"{{printf \"%d\" \"<b>\"}}", "%!d(string=&lt;b&gt;)"},
      {"{{print .Home}} {{print .Trio}} {{printf \"%+v|%v\" .Home .Places}}",
       "{Rua Augusta 12} [1 2 3] {Street:Rua Augusta Number:12}|[{Rua A 1} {&lt;B&gt; 2}]"},
      {"[{{println}}] [{{println 1 2 \"x\" .Name}}] [{{.Name | println \"a\"}}]",
       "[\n] [1 2 x Ana\n] [a Ana\n]"},
      {"{{printf \"%s\" (printf \"%d<\" 1)}} {{$f := \"%d-%d\"}}{{printf $f 1 .Age}} "
       "{{with printf \"%05.1f\" .Ratio}}{{.}}{{.}}{{end}}",
       "1&lt; 1-30 000.2000.2"},
      {"{{printf \"%v %s %d\" .Ratio .Big .Tiny}}",
       "0.25 %!s(float64=1e+21) %!d(float64=9.999999747378752e-06)"},
      {"<a href=\"/p?q={{printf \"%s&%d\" .Name .Age}}\" title=\"{{printf \"%q\" .Tricky}}\">"
       "<script>var s = {{printf \"%s\" .Name}}, t = '{{printf \"%d'\" .Age}}';</script>",
       "<a href=\"/p?q=Ana%2630\" title=\"&#34;&lt;a href=\\&#34;x\\&#34;&gt;&amp;&#39;&#34;\">"
       "<script>var s = \"Ana\", t = '30\\u0027';</script>"},
      // html, js and urlquery: where the value lands in their own place the engine's escaper
      // does their work, once; inside a pipeline they are functions whose text is escaped
      // again where it lands.
      {"{{html .Tricky}}|{{.Tricky | html}}|{{.Tricky}}",
       "&lt;a href=&#34;x&#34;&gt;&amp;&#39;|&lt;a href=&#34;x&#34;&gt;&amp;&#39;|&lt;a "
       "href=&#34;x&#34;&gt;&amp;&#39;"},
      {"{{html \"<b>\" 1 2}} <p title=\"{{html .Tricky}}\" class={{html \"a b\"}}>",
       "&lt;b&gt;1 2 <p title=\"&lt;a href=&#34;x&#34;&gt;&amp;&#39;\" class=a&#32;b>"},
      {"{{html \"<b>\" | printf \"%s\"}} {{printf \"%s\" (html \"<b>\")}} {{html \"<\" | len}}",
       "&amp;lt;b&amp;gt; &amp;lt;b&amp;gt; 4"},
      {"<a href=\"/s?q={{urlquery \"a b&c\"}}&r={{\"a b&c\" | urlquery}}\">{{urlquery \"a b\" | "
       "print}}</a>",
       "<a href=\"/s?q=a%20b%26c&r=a%20b%26c\">a%20b</a>"},
      {"<script>var a = \"{{js \"x\\\"</script>\"}}\", b = {{js .Name}}; "
       "c = \"{{js \"<\" | print}}\";</script>{{js \"'<\" | print}}",
       "<script>var a = \"x\\u0022\\u003C\\u002Fscript\\u003E\", b = \"Ana\"; c = "
       "\"\\u005Cu003C\";</script>\\u0027\\u003C"},
      // Named templates.
      {"{{define \"t2\"}}[{{.}}]{{end}}{{template \"t2\" .Name}}", "[Ana]"},
      {"{{template \"t2\" .Home}}{{define \"t2\"}}{{.Street}}{{end}}", "Rua Augusta"},
      {"{{block \"b\" .Name}}({{.}}){{end}}-{{template \"b\" \"x\"}}", "(Ana)-(x)"},
      {"{{define \"e\"}}{{end}}a{{template \"e\"}}b", "ab"},
      {"{{define \"c\"}}{{with .Home}}{{template \"d\" .}}{{end}}{{end}}"
       "{{define \"d\"}}{{.Number}}{{end}}{{template \"c\" .}}",
       "12"},
      {"{{define \"r\"}}{{if .}}{{template \"r\" 0}}{{.}}{{end}}{{end}}{{template \"r\" 5}}", "5"},
      // Parenthesised pipelines as arguments, and fields of them.
      {"{{print (len .Name) (print .Age \"y\")}}", "330y"},
      {"{{if eq (len .Name) 3}}three{{end}} {{not (eq .Age 30)}}", "three false"},
      {"{{(.Home).Street}} {{(print .Name).x | len}}",
       "ERROR template: t:1:22: .x: the parenthesized pipeline is a string, not a record"},
      {"{{(.Home).Street}}|{{((.Home)).Number}}", "Rua Augusta|12"},
      {"{{print (or .Empty .Home).Number (and .Active .Home).Number}}", "12 12"},
      {"{{(and .Empty .Home).Number}}",
       "ERROR template: t:1:3: .Number: the parenthesized pipeline is a string, not a record"},
      {"{{(len .Name) | print \"n=\"}} {{print ((((1))))}}", "n=3 1"},
      // Variables: declared, assigned, scoped by the structure that declares them.
      {"{{$n := .Name}}{{$n}} {{$n | len}} {{$}}",
       "ERROR template: t:1:36: cannot write a record; write one of its fields"},
      {"{{print (print 1 (print 2 (print 3 \"x\") 4) 5) (print 6)}}", "123x456"},
      {"{{$h := .Home}}{{$h.Street}} {{$.Home.Number}} {{$.Name}}", "Rua Augusta 12 Ana"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}{{if true}}{{$x = 3}}{{end}}{{$x}}", "23"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{with .Home}}{{$.Name}}: {{.Street}}{{end}}", "Ana: Rua Augusta"},
      {"{{if $e := .Email}}{{$e}}{{else}}{{$e}}none{{end}}", "ana@example.com"},
      {"{{with $s := print .Name \"!\"}}{{$s}}{{.}}{{end}}", "Ana!Ana!"},
      {"{{$p := print .Name \"?\"}}{{print \"0123456789\"}}{{$p}}", "0123456789Ana?"},
      {"{{define \"d\"}}{{$v := .}}[{{$v}}{{$}}]{{end}}{{$v := 7}}{{template \"d\" .Age}}{{$v}}",
       "[3030]7"},
      {"{{$x := .Tricky}}<a title=\"{{$x}}\">{{$x}}</a>",
       "<a title=\"&lt;a href=&#34;x&#34;&gt;&amp;&#39;\">&lt;a "
       "href=&#34;x&#34;&gt;&amp;&#39;</a>"},
      // else-with and else-if chains.
      {"{{with .Empty}}a{{else with .Email}}[{{.}}]{{else}}c{{end}}", "[ana@example.com]"},
      {"{{with .Empty}}a{{else with 0}}b{{else with false}}c{{else}}d{{end}}", "d"},
      {"{{with .Empty}}a{{else with $m := .Name}}{{$m}}{{.}}{{end}}", "AnaAna"},
      {"{{if .Empty}}a{{else if eq .Age 1}}b{{else if eq .Age 30}}c{{else}}d{{end}}", "c"},
      // range over integers and sequences, with else, variables, break and continue.
      {"{{range 3}}<li>{{.}}</li>{{end}}|{{range 0}}x{{else}}none{{end}}|{{range -2}}x{{end}}",
       "<li>0</li><li>1</li><li>2</li>|none|"},
      {"{{range .Trio}}{{.}}{{end}} {{range .Pair}}{{.}}{{end}} {{range .View}}{{.}}{{end}}",
       "123 45 123"},
      {"{{range .Words}}[{{.}}]{{end}}{{range .List}}x{{else}}empty{{end}}", "[um][dois]empty"},
      {"{{range $i, $p := .Places}}{{$i}}:{{$p.Street}}/{{.Number}} {{end}}",
       "0:Rua A/1 1:&lt;B&gt;/2 "},
      {"{{range $e := .Trio}}{{$e}}{{.}}{{end}}", "112233"},
      {"{{range $i, $e := 3}}{{$i}}{{$e}}{{end}}", "001122"},
      {"{{range .Trio}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"{{range .Trio}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}|{{range 2}}{{.}}{{end}}", "1|01"},
      {"{{range 3}}{{with .}}{{break}}{{end}}{{.}}{{end}}", "0"},
      {"{{range 2}}{{$o := .}}{{range 3}}{{if eq . 1}}{{break}}{{end}}{{$o}}{{.}} {{end}}{{end}}",
       "00 10 "},
      {"{{$n := 0}}{{range .Trio}}{{$n = .}}{{end}}{{$n}}", "3"},
      {"{{range .Places}}{{$.Name}}{{.Street}};{{end}}", "AnaRua A;Ana&lt;B&gt;;"},
      {"{{len .Trio}} {{len .Words}} {{if .List}}a{{else}}b{{end}} {{if .Trio}}c{{end}}",
       "3 2 b c"},
      {"<ul>{{range .Places}}<li title=\"{{.Street}}\"><a href=\"/r?s={{.Street}}\">{{.Number}}</a>"
       "<script>f({{.Street}})</script></li>{{end}}</ul>",
       "<ul><li title=\"Rua A\"><a href=\"/r?s=Rua%20A\">1</a><script>f(\"Rua A\")</script></li>"
       "<li title=\"&lt;B&gt;\"><a "
       "href=\"/r?s=%3CB%3E\">2</a><script>f(\"\\u003CB\\u003E\")</script>"
       "</li></ul>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render(r.text), r.expected);
  }
}

TEST(Language, DataBeyondStrings) {
  const auto data = chain_of_holders();
  const row rows[] = {
      // Pointers, smart pointers and optionals: the value behind them; empty is nil, written
      // as nothing and false.
      {"{{.Ptr.Name}} {{.Shared.N}} {{.Unique.Name}} {{.Boxed.Name}} {{.IntPtr}} {{.IntPtrPtr}}",
       "owned 3 unique boxed 7 7"},
      {"{{.Next.Next.Owned.Name}} {{.Next.Next.Ptr.Name}} {{with .Next}}{{.Next.Unique.N}}{{end}}",
       "deep deep 4"},
      {"[{{.NullPtr}}][{{.NullStr}}][{{.None}}][{{.Next.Next.Next}}] {{.Some}} {{.CStr}} "
       "{{.View}} {{len .CStr}}",
       "[][][][] 5 c&lt;str view 5"},
      {"[{{.Blank}}{{print .Blank .NullStr .None .Blank}}{{slice .Blank}}] {{len .Blank}}",
       "[&lt;nil&gt; &lt;nil&gt;] 0"},
      {"{{if .NullPtr}}a{{else}}b{{end}}{{with .None}}c{{else}}d{{end}}{{if .Ptr}}e{{end}}"
       "{{if .Some}}f{{end}} {{eq .NullPtr nil}} {{eq .Ptr nil}} {{ne .None nil}}",
       "bdef true false false"},
      {"{{range .Maybe}}[{{.}}]{{end}} {{range .Ptrs}}{{if .}}{{.Name}}{{else}}-{{end}}{{end}}",
       "[1][][3] owned-"},
      {"{{range .Bits}}{{.}} {{end}}{{index .Bits 0}}", "true false true"},
      // Maps, nil and parts of sequences through printf.
      {"{{printf \"%v %v %v %d\" .Ages .NullPtr (slice .Numbers 1 3) .ByNumber}}",
       "map[&lt;c&gt;:3 a:1 b:2] &lt;nil&gt; [20 30] map[-1:%!d(string=minus one) "
       "2:%!d(string=two) 10:%!d(string=ten)]"},
      // Integers of every width compare by value; char and char8_t are a character of text,
      // signed and unsigned char small integers, char32_t a code point.
      {"{{.I8}} {{.U8}} {{.Short}} {{.Max}} {{.Size}} {{.Min}} {{lt .I8 .U8}} {{gt .Max .Min}} "
       "{{eq .Size 3}}",
       "-8 200 -300 18446744073709551615 3 -9223372036854775808 true true true"},
      {"{{.Ch}} {{.SChar}} {{.UChar}} {{.C8}} {{.C32}} {{eq .C32 '\u00e9'}} {{eq .Ch \"x\"}}",
       "x -5 250 y 233 true true"},
      // Maps: visited in ascending key order (bytewise, or by value), $i the key.
      {"{{range $k, $v := .Ages}}{{$k}}={{$v}};{{end}} {{range .Ages}}{{.}}{{end}}",
       "&lt;c&gt;=3;a=1;b=2; 312"},
      {"{{range $k, $v := .Reversed}}{{$k}}{{$v}}{{end}} "
       "{{range $k, $e := .Items}}{{$k}}:{{$e.Name}}/{{.N}} {{end}}",
       "a1b2c3 a:first/1 m:&lt;mid&gt;/13 z:last/26 "},
      {"{{range $k, $v := .ByNumber}}{{$k}}={{$v}} {{end}}{{range $k, $v := .ByBig}}{{$k}};{{end}}",
       "-1=minus one 2=two 10=ten 0;5;18446744073709551615;"},
      {"{{range $k, $l := .Lists}}{{$k}}({{range $l}}{{.}}{{end}}){{end}}", "even(2)odd(13)"},
      {"{{range .NoEntries}}x{{else}}empty{{end}} {{len .Ages}} {{len .NoEntries}} "
       "{{if .NoEntries}}y{{else}}n{{end}} {{if .Ages}}t{{end}} {{not .Items}}",
       "empty 3 0 n t false"},
      {"{{range $k, $v := .Ages}}{{if eq $k \"a\"}}{{continue}}{{end}}{{if eq $k \"b\"}}{{break}}"
       "{{end}}[{{$k}}]{{end}}|{{range $e := .Items}}{{$e.N}}{{break}}{{end}}",
       "[&lt;c&gt;]|1"},
      {"{{range $k, $v := .Links}}{{$k}}={{if $v}}{{$v.Name}}{{else}}nil{{end}} {{end}}",
       "none=nil x=owned "},
      // index: an element, a map's value (the zero value for a missing key), a byte.
      {"{{index .Numbers 0}} {{index .Numbers 3}} {{index \"abc\" 1}} {{index \"\u00e9\" 0}} "
       "{{index .Ages \"a\"}} {{index .Ages \"zz\"}} {{index .ByNumber -1}} [{{index .ByNumber "
       "5}}] "
       "{{index .Lists \"odd\" 1}} {{index .ByBig -1}} {{index .ByBig 5}} {{index .Maybe 1 | "
       "print}}",
       "10 40 98 195 1 0 minus one [] 3 0 3 &lt;nil&gt;"},
      {"{{(index .Items \"m\").Name}} [{{(index .Items \"q\").Name}}] {{(index .Items \"q\").N}} "
       "[{{index .Links \"none\"}}] [{{index .Links \"q\"}}] {{len (index .Numbers)}} "
       "{{(index .Ptrs 0).Name}} {{index .Some}}",
       "&lt;mid&gt; [] 0 [] [] 4 owned 5"},
      // A map whose comparison is transparent is searched with the key as it is.
      {"{{index .Reversed \"b\"}} {{index .Reversed \"q\"}}", "2 0"},
      // slice: a substring, or a part of a sequence, which is a sequence itself.
      {"{{slice \"abcdef\" 1 3}} {{slice \"abc\"}} {{slice \"abc\" 1}} [{{slice \"abc\" 3}}] "
       "{{3 | slice \"abcdef\" 1}} {{slice .View 1 2}}",
       "bc abc bc [] bc i"},
      {"{{range slice .Numbers 1 3}}{{.}};{{end}} {{len (slice .Numbers 1)}} "
       "{{index (slice .Numbers 1) 0}} {{range $i, $e := slice .Numbers 2}}{{$i}}={{$e}} {{end}}",
       "20;30; 3 20 0=30 1=40 "},
      {"{{index (slice (slice .Numbers 1) 1 2) 0}} {{len (slice (slice .Numbers 1) 1 1)}} "
       "{{if slice .Numbers 2 2}}x{{else}}none{{end}} {{range slice .Numbers "
       "4}}x{{else}}empty{{end}} "
       "{{$s := slice .Numbers 1 3}}{{range $s}}{{.}}{{end}}",
       "30 0 none empty 2030"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render_with(r.text, *data), r.expected);
  }
  // Types templates cannot read are named when a template reaches them.
  const row errors[] = {
      {"{{.Odd}}",
       "template: t:1:3: .Odd: field \"Odd\" has a type that templates cannot read: "
       "std::pair<int, int>"},
      {"{{.Wide}}",
       "template: t:1:3: .Wide: field \"Wide\" has a type that templates cannot read: wchar_t"},
      {"{{range .Odds}}{{.}}{{end}}",
       "template: t:1:16: cannot write a value of type std::pair<int, int>, which templates "
       "cannot read"},
      {"{{.NullPtr.Name}}", "template: t:1:3: .NullPtr.Name: .NullPtr is nil, not a record"},
      {"{{range .Made}}{{.Name}}{{end}}",
       "template: t:1:9: .Made: field \"Made\" has a type that templates cannot read: "
       "(anonymous namespace)::made_items"},
      {"{{lt .None 1}}", "template: t:1:3: lt: nil has no order"},
      {"{{.Ages}}", "template: t:1:1: cannot write a map"},
      {"{{range .Ptr}}{{end}}", "template: t:1:1: range: cannot iterate over a record"},
      {"{{range .NullPtr}}{{end}}", "template: t:1:1: range: cannot iterate over nil"},
      {"{{index .Numbers 4}}", "template: t:1:3: index: index 4 out of range (length 4)"},
      {"{{index .Numbers -1}}", "template: t:1:3: index: index -1 out of range (length 4)"},
      {"{{index (slice .Numbers 1 3) 2}}",
       "template: t:1:3: index: index 2 out of range (length 2)"},
      {"{{index \"abc\" 3}}", "template: t:1:3: index: index 3 out of range (length 3)"},
      {"{{index .Lists \"odd\" 2}}", "template: t:1:3: index: index 2 out of range (length 2)"},
      {"{{index .Ages 1}}",
       "template: t:1:3: index: a map with keys of type std::string cannot be indexed by an "
       "integer"},
      {"{{index .Reversed 1}}",
       "template: t:1:3: index: a map with keys of type std::string cannot be indexed by an "
       "integer"},
      {"{{index .ByNumber \"a\"}}",
       "template: t:1:3: index: a map with keys of type int cannot be indexed by a string"},
      {"{{index .Numbers \"a\"}}",
       "template: t:1:3: index: an index must be an integer, not a string"},
      {"{{index .Numbers 1.0}}",
       "template: t:1:3: index: an index must be an integer, not a floating-point number"},
      {"{{index .Seven 0}}", "template: t:1:3: index: cannot index an integer"},
      {"{{index .NullPtr 0}}", "template: t:1:3: index: cannot index nil"},
      {"{{slice .Numbers 3 2}}", "template: t:1:3: slice: start 3 is after end 2"},
      {"{{slice \"abc\" 0 4}}", "template: t:1:3: slice: index 4 out of range (length 3)"},
      {"{{slice (slice .Numbers 1) 4}}", "template: t:1:3: slice: index 4 out of range (length 3)"},
      {"{{slice .Ages}}", "template: t:1:3: slice: cannot slice a map"},
      {"{{slice (index .Odds 0)}}",
       "template: t:1:3: slice: cannot slice a value of type std::pair<int, int>, which "
       "templates cannot read"},
      {"{{slice \"a\" 1 2 3}}",
       "template: t:1:3: wrong number of arguments for slice: want 1 to 3, got 4"},
      {"{{index}}", "template: t:1:3: wrong number of arguments for index: want at least 1, got 0"},
  };
  for (const row& r : errors) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render_with(r.text, *data), std::string("ERROR ") + r.expected);
  }
}

TEST(Errors, ParseErrorsNameTheTemplateAndLine) {
  std::string deep;
  for (int i = 0; i < 201; ++i) {
    deep += "{{if 1}}";
  }
  const row rows[] = {
      {"{{", "template: t:1:1: unclosed action"},
      {"a\n{{.Name", "template: t:2:1: unclosed action"},
      {"{{if .Active}}\nx", "template: t:1:1: unclosed if: no matching {{end}}"},
      {"{{if 1}}{{else}}x", "template: t:1:1: unclosed if: no matching {{end}}"},
      {"{{with 1}}{{if 1}}\n{{end}}", "template: t:1:1: unclosed with: no matching {{end}}"},
      {"x\n{{end}}", "template: t:2:1: unexpected {{end}}"},
      {"\n\n{{else}}", "template: t:3:1: unexpected {{else}}"},
      {"{{foo 1}}", "template: t:1:3: function \"foo\" not defined"},
      {"{{.Name .Age}}",
       "template: t:1:9: unexpected \".Age\" after \".Name\": only functions "
       "take arguments"},
      {"{{eq .Name}}", "template: t:1:3: wrong number of arguments for eq: want at least 2, got 1"},
      {"{{.Name | lt 1 2}}", "template: t:1:11: wrong number of arguments for lt: want 2, got 3"},
      {"{{ge 1}}", "template: t:1:3: wrong number of arguments for ge: want 2, got 1"},
      {"{{not}}", "template: t:1:3: wrong number of arguments for not: want 1, got 0"},
      {"{{and}}", "template: t:1:3: wrong number of arguments for and: want at least 1, got 0"},
      {"{{printf}}",
       "template: t:1:3: wrong number of arguments for printf: want at least 1, got 0"},
      {"{{printf \"%d\" 1 | printf}}{{println | urlquery | printx}}",
       "template: t:1:50: function \"printx\" not defined"},
      {"{{.Name | urlquery}}",
       "template: t:1:11: urlquery escapes for a URL's query part, but this value lands in element "
       "text, where its text would be escaped again: remove urlquery and write the value alone; "
       "every value is escaped for where it lands"},
      // Actions of the same text share their commands; the error is at the one that fails.
      {"<a href=\"?q={{.Name | urlquery}}\">\n{{.Name | urlquery}}",
       "template: t:2:11: urlquery escapes for a URL's query part, but this value lands in element "
       "text, where its text would be escaped again: remove urlquery and write the value alone; "
       "every value is escaped for where it lands"},
      {"{{.Name | .Age}}",
       "template: t:1:11: cannot pipe into \".Age\": only functions take "
       "arguments"},
      {"{{\"abc}}", "template: t:1:3: unterminated quoted string"},
      {"{{\"a\nb\"}}", "template: t:1:3: unterminated quoted string"},
      {"{{`abc}}", "template: t:1:3: unterminated raw quoted string"},
      {"{{\"\\q\"}}", "template: t:1:4: unknown escape in quoted string: \\q"},
      {"{{\"\\x4\"}}", "template: t:1:4: bad escape in quoted string: \\x needs 2 hex digits"},
      {"{{\"\\ud800\"}}",
       "template: t:1:4: bad escape in quoted string: not a Unicode scalar value"},
      {"a\n{{/* x }}", "template: t:2:1: unclosed comment"},
      {"{{/* x */ }}", "template: t:1:1: comment ends before closing delimiter"},
      {"{{if}}{{end}}", "template: t:1:5: missing value in if"},
      {"{{}}", "template: t:1:1: missing value in action"},
      // Variables, parentheses and else chains.
      {"{{$x}}", "template: t:1:3: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1:3: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "template: t:1:32: undefined variable \"$x\""},
      {"{{if $x := 1}}{{else}}{{$y := 2}}{{end}}{{$x}}",
       "template: t:1:43: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{else if $x}}{{end}}",
       "template: t:1:33: undefined variable \"$x\""},
      {"{{$x := $x}}", "template: t:1:9: undefined variable \"$x\""},
      {"{{define \"d\"}}{{$v}}{{end}}{{$v := 1}}", "template: t:1:17: undefined variable \"$v\""},
      {"{{$ := 1}}",
       "template: t:1:3: cannot declare \"$\": it is the data the template was "
       "executed with"},
      {"{{$x :=}}", "template: t:1:8: missing value in action"},
      {"{{$x := 0}}{{print ($x = 1)}}",
       "template: t:1:24: unexpected \"=\" after \"$x\": only functions take arguments"},
      {"{{(1}}", "template: t:1:3: unclosed left paren"},
      {"{{print (len (.Name) (print 1}}", "template: t:1:22: unclosed left paren"},
      {"{{print (len .Name) (1\n}}", "template: t:1:21: unclosed left paren"},
      {"{{print 1)}}", "template: t:1:10: unexpected right paren"},
      {"{{print ()}}", "template: t:1:10: missing value in parenthesized pipeline"},
      {"{{with 1}}{{else if 2}}{{end}}", "template: t:1:11: {{else if}} is only allowed in if"},
      {"{{if 1}}{{else with 2}}{{end}}", "template: t:1:9: {{else with}} is only allowed in with"},
      {"{{with 1}}{{else}}{{else with 2}}{{end}}",
       "template: t:1:19: unexpected {{else}}: with already has an else"},
      {"{{with 1}}{{else with 2}}", "template: t:1:11: unclosed with: no matching {{end}}"},
      {"{{break}}", "template: t:1:1: {{break}} outside {{range}}"},
      {"{{range 1}}{{else}}{{continue}}{{end}}",
       "template: t:1:20: {{continue}} outside {{range}}"},
      {"{{range 1}}{{define \"x\"}}{{end}}{{end}}",
       "template: t:1:12: {{define}} is only allowed at the top level of a file"},
      {"{{range 1}}{{end}}{{$e}}", "template: t:1:21: undefined variable \"$e\""},
      {"{{range $i, $e := 1}}{{end}}{{$i}}", "template: t:1:31: undefined variable \"$i\""},
      {"{{range $i, 1}}{{end}}", "template: t:1:13: unexpected \"1\" in range: want a variable"},
      {"{{range $e = 1}}{{end}}", "template: t:1:12: unexpected \"=\" in range: want \":=\""},
      {"{{range 1}}", "template: t:1:1: unclosed range: no matching {{end}}"},
      {"{{range 1}}{{else if 1}}{{end}}", "template: t:1:12: {{else if}} is only allowed in if"},
      {"{{ -}}", "template: t:1:1: missing value in action"},
      {"{{.Name |}}", "template: t:1:10: missing value in action"},
      {"{{template .Name}}",
       "template: t:1:12: expected a template name in quotes after "
       "template, got \".Name\""},
      {"{{template \"x\" 1 2}}",
       "template: t:1:18: unexpected \"2\" after \"1\": only "
       "functions take arguments"},
      {"{{if 1}}{{define \"x\"}}{{end}}{{end}}",
       "template: t:1:9: {{define}} is only allowed at the top level of a file"},
      {"{{with 1}}{{else if 2}}{{end}}", "template: t:1:11: {{else if}} is only allowed in if"},
      {"{{if 1}}{{else}}\n{{else}}{{end}}",
       "template: t:2:1: unexpected {{else}}: if already has an else"},
      {"{{99999999999999999999}}", "template: t:1:3: integer out of range: 99999999999999999999"},
      {"{{.Home.}}", "template: t:1:3: bad field name: a \".\" must be followed by a name"},
      {"{{#}}", "template: t:1:3: unexpected \"#\" in action"},
      // A character of several bytes is named whole; one that shows nothing alone, by bytes.
      {"{{.Nom\xC3\xA9}}", "template: t:1:7: unexpected \"\xC3\xA9\" in action"},
      {"{{.Nome\xCC\x81}}", "template: t:1:8: unexpected \"\\xcc\\x81\" in action"},
      {"{{\xFF}}", "template: t:1:3: unexpected \"\\xff\" in action"},
      {"{{1x}}", "template: t:1:3: bad number syntax"},
      {"{{9223372036854775808}}", "template: t:1:3: integer out of range: 9223372036854775808"},
      {"{{-0x8000000000000001}}", "template: t:1:3: integer out of range: -0x8000000000000001"},
      {"{{1__0}}", "template: t:1:3: bad number syntax"},
      {"{{1_}}", "template: t:1:3: bad number syntax"},
      {"{{0x}}", "template: t:1:3: bad number syntax"},
      {"{{08}}", "template: t:1:3: bad number syntax"},
      {"{{0b102}}", "template: t:1:3: bad number syntax"},
      {"{{1.2.3}}", "template: t:1:3: bad number syntax"},
      {"{{0x1.8}}", "template: t:1:3: bad number syntax"},
      {"{{-}}", "template: t:1:3: bad number syntax"},
      {"{{1e400}}", "template: t:1:3: number out of range: 1e400"},
      {"{{0x1.8}}", "template: t:1:3: bad number syntax"},
      {"{{1.5e}}", "template: t:1:3: bad number syntax"},
      {"{{nil}}", "template: t:1:3: nil is not a command"},
      {"{{if nil}}{{end}}", "template: t:1:6: nil is not a command"},
      {"{{print 1 | nil}}", "template: t:1:13: nil is not a command"},
      {"{{''}}", "template: t:1:3: empty character constant"},
      {"{{'ab'}}", "template: t:1:3: malformed character constant: 'ab'"},
      {"{{'\\q'}}", "template: t:1:3: malformed character constant: '\\q'"},
      {"{{'\\ud800'}}", "template: t:1:3: malformed character constant: '\\ud800'"},
      {"{{'a}}", "template: t:1:3: unterminated character constant"},
      {"{{print 1)}}", "template: t:1:10: unexpected right paren"},
      {"{{:}}", "template: t:1:3: unexpected \":\" in action"},
      {"{{if if}}{{end}}", "template: t:1:6: unexpected \"if\" in if"},
      {"{{block \"b\"}}{{end}}", "template: t:1:1: missing value for block"},
      {"\n{{define \"x\"}}a", "template: t:2:1: unclosed define: no matching {{end}}"},
      {"{{define \"x\"}}{{else}}{{end}}", "template: t:1:15: unexpected {{else}} in define"},
      {"{{define \"x\"}}a{{end}}\n{{define \"x\"}}b{{end}}",
       "template: t:2:1: template \"x\" is already defined at t:1"},
      {deep.c_str(), "template: t:1:1601: too deeply nested (more than 200 levels)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render(r.text), std::string("ERROR ") + r.expected);
  }
}

// The column counts characters, not bytes, and the excerpt shows the line with a caret under
// the spot: tabs kept, controls and bytes that are not text shown as \xNN, wide characters
// two columns and combining marks none, bidi controls as \xNN, long lines cut around the spot.
TEST(Errors, MessagesPointAtTheSpot) {
  const std::string long_line =
      "<p>" + std::string(150, 'a') + "{{.Nome .X}}" + std::string(100, 'b') + "</p>";
  const struct {
    std::string text;
    const char* message;
    std::string excerpt;
  } rows[] = {
      {"<p>Ol\xC3\xA1 a\xC3\xA7\xC3\xA3o {{.Nome .X}}</p>",
       "template: t:1:21: unexpected \".X\" after \".Nome\": only functions take arguments",
       "<p>Ol\xC3\xA1 a\xC3\xA7\xC3\xA3o {{.Nome .X}}</p>\n" + std::string(20, ' ') + "^"},
      {"\t<b>{{if}}{{end}}</b>", "template: t:1:9: missing value in if",
       "\t<b>{{if}}{{end}}</b>\n\t" + std::string(7, ' ') + "^"},
      {long_line,
       "template: t:1:162: unexpected \".X\" after \".Nome\": only functions take arguments",
       "..." + std::string(52, 'a') + "{{.Nome .X}}" + std::string(57, 'b') + "...\n" +
           std::string(63, ' ') + "^"},
      {"a\nb\n{{.Nome", "template: t:3:1: unclosed action", "{{.Nome\n^"},
      {"\x01\xFF{{#}}", "template: t:1:5: unexpected \"#\" in action",
       "\\x01\\xFF{{#}}\n" + std::string(10, ' ') + "^"},
      {"a\r\n{{.Nome .X}}\r\n",
       "template: t:2:9: unexpected \".X\" after \".Nome\": only functions take arguments",
       "{{.Nome .X}}\n" + std::string(8, ' ') + "^"},
      {"<p>\n  <a href=\"{{.Nome}}:x\">",
       "template: t:2:21: \":\" after a value at the start of a URL: the value could choose the "
       "scheme",
       "  <a href=\"{{.Nome}}:x\">\n" + std::string(20, ' ') + "^"},
      {"<p>\xC3\xA9{{.Nome}}\n", "template: t:1:7: .Nome: the record has no field \"Nome\"",
       "<p>\xC3\xA9{{.Nome}}\n" + std::string(6, ' ') + "^"},
      {"<p>\u4E2D\u6587 \U0001F600 {{.Nome .X}}</p>",
       "template: t:1:17: unexpected \".X\" after \".Nome\": only functions take arguments",
       "<p>\u4E2D\u6587 \U0001F600 {{.Nome .X}}</p>\n" + std::string(19, ' ') + "^"},
      {"<p>Jose\u0301 {{.Nome .X}}</p>",
       "template: t:1:18: unexpected \".X\" after \".Nome\": only functions take arguments",
       "<p>Jose\u0301 {{.Nome .X}}</p>\n" + std::string(16, ' ') + "^"},
      {"\u0085{{#}}", "template: t:1:4: unexpected \"#\" in action",
       "\\xC2\\x85{{#}}\n" + std::string(10, ' ') + "^"},
      // A right-to-left override would show the rest of the line reversed.
      {"<p>\u202E{{.Nome .X}}\u202C</p>",
       "template: t:1:13: unexpected \".X\" after \".Nome\": only functions take arguments",
       "<p>\\xE2\\x80\\xAE{{.Nome .X}}\\xE2\\x80\\xAC</p>\n" + std::string(23, ' ') + "^"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    tmpl::set s;
    std::optional<tmpl::error> err = s.parse("t", r.text);
    if (!err) {
      std::string out;
      err = s.execute("t", sample(), tmpl::sink(out));
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), r.message);
    EXPECT_EQ(err->excerpt(), r.excerpt);
  }
  // At a combining mark itself, the caret goes under the letter the mark is drawn on.
  const tmpl::error at_mark{"t", 1, 6, "x", "<p>e\u0301\u0301x"};
  EXPECT_EQ(at_mark.excerpt(), "<p>e\u0301\u0301x\n   ^");
}

// The text just before an action is analysed as text of its own: an error in it points into
// it, at the top, in a branch, in a range body and after a trim marker.
TEST(Errors, ErrorsInTextBeforeAnActionPointAtTheSpot) {
  const row rows[] = {
      {"<svg><foreignObject><table>{{.Nome}}</table></foreignObject></svg>", "t:1:27: "},
      {"{{range .List}}<svg><foreignObject>\n<table>{{.}}{{end}}", "t:2:7: "},
      {"{{if .Nome}}x{{else}}<svg><foreignObject> <table>{{.Nome}}{{end}}", "t:1:49: "},
      {"<svg><foreignObject>{{- .Nome -}}  <table>{{.Nome}}", "t:1:42: "},
      {"{{range .List}}<svg><foreignObject><table>{{break}}{{end}}", "t:1:42: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    tmpl::set s;
    ASSERT_EQ(s.parse("t", r.text), std::nullopt);
    const std::optional<tmpl::error> err = s.prepare("t");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(),
              std::string("template: ") + r.expected +
                  "start tag not allowed in HTML inside svg or math (foreignObject, "
                  "desc, title, mi, mo, mn, ms, mtext, annotation-xml): plain text "
                  "and phrasing elements only");
  }
}

TEST(Errors, ExecutionErrorsNameTheTemplateAndLine) {
  const row rows[] = {
      {"a\n{{.Missing}}", "template: t:2:3: .Missing: the record has no field \"Missing\""},
      {"{{.Home.Zip}}", "template: t:1:3: .Home.Zip: .Home has no field \"Zip\""},
      {"{{.Name.First}}", "template: t:1:3: .Name.First: .Name is a string, not a record"},
      {"{{with .Name}}{{.First}}{{end}}", "template: t:1:17: .First: . is a string, not a record"},
      {"{{.}}", "template: t:1:1: cannot write a record; write one of its fields"},
      {"{{.Odd}}",
       "template: t:1:3: .Odd: field \"Odd\" has a type that templates cannot read: "
       "std::pair<int, int>"},
      {"{{.List}}", "template: t:1:1: cannot write a sequence"},
      {"{{range .Name}}{{end}}", "template: t:1:1: range: cannot iterate over a string"},
      {"{{range .Home}}{{end}}", "template: t:1:1: range: cannot iterate over a record"},
      {"{{range .Trio}}<a title=\"{{end}}\">",
       "template: t:1:1: {{range}} body ends in another context than it starts: "
       "element text and attribute value (double-quoted, plain)"},
      {"{{range .Trio}}<p title=\"{{if .}}{{break}}{{end}}\">{{end}}",
       "template: t:1:34: {{break}} in another context than its range body starts: "
       "element text and attribute value (double-quoted, plain)"},
      {"{{range .Trio}}<p>{{else}}<p title=\"x{{end}}",
       "template: t:1:1: {{range}} branches end in different contexts: element text and "
       "attribute value (double-quoted, plain)"},
      {"{{range 100000000}}{{end}}",
       "template: t:1:1: exceeded the limit of 10000000 steps (range iterations, template calls "
       "and with bodies) in one execution"},
      // A recursion that calls itself twice, 40 deep: 2^40 calls unless bounded.
      {"{{define \"r\"}}{{if .}}{{template \"r\" slice . 1}}{{template \"r\" slice . 1}}{{end}}"
       "{{end}}{{template \"r\" slice \"0123456789012345678901234567890123456789\" 0}}",
       "template: t:1:49: in \"r\": exceeded the limit of 10000000 steps (range iterations, "
       "template calls and with bodies) in one execution"},
      {"{{len .Age}}", "template: t:1:3: len: cannot take the length of an integer"},
      {"a  {{- .Missing}}", "template: t:1:8: .Missing: the record has no field \"Missing\""},
      // Actions of the same text share their commands; the error is at the one that fails.
      {"{{if .Empty}}{{.Home.Zip}}{{end}}\n  {{.Home.Zip}}",
       "template: t:2:5: .Home.Zip: .Home has no field \"Zip\""},
      {"{{if .Empty}}{{print (len .Age)}}{{end}}\n  {{print (len .Age)}}",
       "template: t:2:12: len: cannot take the length of an integer"},
      {"{{eq .Name 1}}", "template: t:1:3: eq: cannot compare a string with an integer"},
      {"{{eq .Age 30 \"x\"}}", "template: t:1:3: eq: cannot compare an integer with a string"},
      {"{{lt true false}}", "template: t:1:3: lt: booleans have no order"},
      {"{{lt 1 1.5}}",
       "template: t:1:3: lt: cannot compare an integer with a floating-point number"},
      {"{{eq .Ratio .Age}}",
       "template: t:1:3: eq: cannot compare a floating-point number with an integer"},
      {"{{lt nil 1}}", "template: t:1:3: lt: nil has no order"},
      {"{{eq 1.5 \"1.5\"}}",
       "template: t:1:3: eq: cannot compare a floating-point number with a string"},
      {"{{gt .Home 1}}", "template: t:1:3: gt: cannot compare a record with an integer"},
      {"{{printf .Age}}", "template: t:1:3: printf: the format is an integer, not a string"},
      {"{{printf (print)}}{{printf .Empty 1}}{{printf .Name .Age .Home}}{{printf .Home}}",
       "template: t:1:67: printf: the format is a record, not a string"},
      {"{{$h := .Home}}{{$h.Zip}}", "template: t:1:18: $h.Zip: the record has no field \"Zip\""},
      {"{{$n := .Name}}{{$n.First}}", "template: t:1:18: $n.First: $n is a string, not a record"},
      {"{{define \"d\"}}{{$.Name}}{{end}}{{template \"d\"}}",
       "template: t:1:17: in \"d\": $.Name: $ is no value, not a record"},
      {"x\n\n{{template \"nope\"}}", "template: t:3:1: no such template \"nope\""},
      {"{{define \"d\"}}\n{{.Missing}}{{end}}{{template \"d\" .}}",
       "template: t:2:3: in \"d\": .Missing: the record has no field \"Missing\""},
      {"{{define \"d\"}}{{.Name}}{{end}}{{template \"d\"}}",
       "template: t:1:17: in \"d\": .Name: there is no data here (the template was called without "
       "a value)"},
      {"{{define \"d\"}}{{.}}{{end}}{{template \"d\"}}",
       "template: t:1:15: in \"d\": nothing to write: the template was called without a value"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}\n{{template \"r\" .}}",
       "template: t:1:15: in \"r\": exceeded the maximum depth of 1000 nested template calls and "
       "with bodies"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render(r.text), std::string("ERROR ") + r.expected);
  }
  // Text far from the action after it (a long comment between) still points at the action.
  EXPECT_EQ(render("ab{{/*" + std::string(300, 'x') + "*/}}{{.Missing}}"),
            "ERROR template: t:1:313: .Missing: the record has no field \"Missing\"");
}

struct big_text {
  std::string Text = std::string(1024 * 1024, 'a');
};
BOOST_DESCRIBE_STRUCT(big_text, (), (Text))

// Few steps may write much: output has a bound of its own, checked once every 64 steps.
TEST(Errors, OneExecutionWritesAtMostItsBoundOfOutput) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "{{range 1000}}{{$.Text}}{{end}}"));
  std::size_t written = 0;
  auto count = [&written](std::string_view piece) { written += piece.size(); };
  const auto err = s.execute("t", big_text{}, tmpl::sink(count));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "template: t:1:1: exceeded the limit of 268435456 bytes of output in one execution");
  EXPECT_GT(written, tmpl::detail::max_exec_output);
  EXPECT_LE(written, tmpl::detail::max_exec_output + 65 * 1024 * 1024);
}

TEST(Errors, TextMadeByFunctionsHasTheSameBound) {
  // Each step doubles the variable's text: without a bound it would take all memory in a few
  // dozen steps, far below the bound of steps.
  for (const char* text : {"{{$s := \"ab\"}}{{range 100}}{{$s = print $s $s}}{{end}}",
                           "{{$s := \"ab\"}}{{range 100}}{{$s = printf \"%s%s\" $s $s}}{{end}}"}) {
    tmpl::set s;
    ASSERT_FALSE(s.parse("t", text));
    std::string out;
    const auto err = s.execute("t", big_text{}, tmpl::sink(out));
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err->message(),
              "template: t:1:35: exceeded the limit of 268435456 bytes of text "
              "made by functions in one execution")
        << text;
  }
}

TEST(Errors, OutputBeforeARunTimeErrorStays) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "ab{{.Missing}}cd"));
  std::string out;
  EXPECT_TRUE(s.execute("t", sample(), tmpl::sink(out)));
  EXPECT_EQ(out, "ab");
}

TEST(Errors, AnalysisErrorsWriteNothingAndAreRemembered) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "ab{{template \"nope\"}}"));
  for (int i = 0; i < 2; ++i) {
    std::string out;
    const auto err = s.execute("t", sample(), tmpl::sink(out));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "template: t:1:3: no such template \"nope\"");
    EXPECT_EQ(out, "");
  }
}

struct usuario {
  std::string Nome;
};
BOOST_DESCRIBE_STRUCT(usuario, (), (Nome))

/// A template, the value its .Nome takes, and the rendering expected.
struct escaped_row {
  const char* text;
  const char* value;
  const char* expected;
};

/// Renders each row with its value and compares.
template <std::size_t N>
void expect_renderings(const escaped_row (&rows)[N]) {
  for (const escaped_row& r : rows) {
    SCOPED_TRACE(r.text);
    tmpl::set s;
    ASSERT_FALSE(s.parse("t", r.text));
    std::string out;
    const auto err = s.execute("t", usuario{r.value}, tmpl::sink(out));
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(out, r.expected);
  }
}

TEST(Escaping, BranchesAndCallsAreAnalysedInContext) {
  const escaped_row rows[] = {
      {"<p title=\"{{if .Nome}}{{.Nome}}{{else}}an\xC3\xB4nimo{{end}}\">", "\"x",
       "<p title=\"&#34;x\">"},
      {"<p title=\"{{if .Nome}}{{.Nome}}{{else}}an\xC3\xB4nimo{{end}}\">", "",
       "<p title=\"an\xC3\xB4nimo\">"},
      // One template called from two contexts is escaped for each.
      {"{{define \"eco\"}}{{.Nome}}{{end}}<p>{{template \"eco\" .}}</p>"
       "<a href=\"/b?q={{template \"eco\" .}}\">",
       "a&b", "<p>a&amp;b</p><a href=\"/b?q=a%26b\">"},
      // A callee may end in another context than it started in.
      {"{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}/x?q={{.Nome}}\">", "a b",
       "<a href=\"/x?q=a%20b\">"},
      // The analysis of a recursion ends.
      {"{{define \"tree\"}}<b>{{if .}}{{template \"tree\" \"\"}}{{end}}</b>{{end}}"
       "{{template \"tree\" .Nome}}",
       "x", "<b><b></b></b>"},
      // A recursion that ends in another context than it starts in: its base case decides.
      {"{{define \"r\"}}{{if .}}{{template \"r\" \"\"}}{{else}}<a title=\"{{end}}{{end}}"
       "<p>{{template \"r\" .Nome}}{{.Nome}}\">",
       "<", "<p><a title=\"&lt;\">"},
      {"<svg><a href=\"{{.Nome}}\">x</a></svg>", "javascript:alert(1)",
       "<svg><a href=\"about:invalid#bloqueado\">x</a></svg>"},
      {"a<!-- {{.Nome}} -->b", "x", "a<!-- x -->b"},
      {"{{with .Nome}}<i title=\"{{.}}\">{{.}}</i>{{else}}<i>-</i>{{end}}", "<",
       "<i title=\"&lt;\">&lt;</i>"},
  };
  expect_renderings(rows);
}

// The text of printf, and of html, js and urlquery, is escaped for where it lands like any
// value; html, js and urlquery in their own place escape once.
TEST(Escaping, FormattedTextIsEscapedWhereItLands) {
  const escaped_row rows[] = {
      {"<p>{{printf \"%s\" .Nome}}</p>", "<script>alert(1)</script>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{printf \"%d\" .Nome}}</p>", "<b>", "<p>%!d(string=&lt;b&gt;)</p>"},
      {"<p title=\"{{printf \"%q\" .Nome}}\">", "\"><x>",
       "<p title=\"&#34;\\&#34;&gt;&lt;x&gt;&#34;\">"},
      {"<p title={{printf \"%s!\" .Nome}}>", "a onclick=f()", "<p title=a&#32;onclick&#61;f()!>"},
      {"<a href=\"{{printf \"%s\" .Nome}}\">", "javascript:alert(1)",
       "<a href=\"about:invalid#bloqueado\">"},
      {"<a href=\"/s?q={{printf \"%s\" .Nome}}\">", "a&b c", "<a href=\"/s?q=a%26b%20c\">"},
      {"<script>var a = {{printf \"%s\" .Nome}};</script>", "</script><x>",
       "<script>var a = \"\\u003C\\u002Fscript\\u003E\\u003Cx\\u003E\";</script>"},
      {"<style>p { color: {{printf \"%s\" .Nome}} }</style>", "red;}x{",
       "<style>p { color: bloqueado }</style>"},
      {"{{range 2}}<i>{{printf \"%v\" $.Nome}}</i>{{end}}", "<", "<i>&lt;</i><i>&lt;</i>"},
      {"<p>{{html .Nome}}|{{html .Nome | printf \"%s\"}}</p>", "<x>",
       "<p>&lt;x&gt;|&amp;lt;x&amp;gt;</p>"},
      {"<script>var a = '{{js .Nome}}'; b = {{js .Nome}};</script>", "'</script>",
       "<script>var a = '\\u0027\\u003C\\u002Fscript\\u003E'; b = "
       "\"\\u0027\\u003C\\u002Fscript\\u003E\";</script>"},
      {"<a href=\"/s?q={{urlquery .Nome}}\" title=\"{{urlquery .Nome | print}}\">", "a b&\"c",
       "<a href=\"/s?q=a%20b%26%22c\" title=\"a%20b%26%22c\">"},
      {"<script>var a = {{urlquery .Nome | print}};</script><p>{{js .Nome | print}}</p>", "<a b>",
       "<script>var a = \"\\u00253Ca\\u002520b\\u00253E\";</script><p>\\u003Ca b\\u003E</p>"},
  };
  expect_renderings(rows);
}

/// A chain of `n` templates, each calling the next from its body: n + 1 bodies deep.
std::string call_chain(int n) {
  std::string page;
  for (int i = 0; i < n; ++i) {
    page += "{{define \"c" + std::to_string(i) + "\"}}{{template \"c" + std::to_string(i + 1) +
            "\"}}{{end}}";
  }
  return page + "{{define \"c" + std::to_string(n) + "\"}}x{{end}}{{template \"c0\"}}";
}

/// `n` recursive templates, each analysed twice (its base case decides where it ends), and
/// each calling the next before its recursion: the analysis of the first walks the last 2^n
/// times.
std::string nested_recursions(int n) {
  std::string page;
  for (int i = 0; i < n; ++i) {
    const std::string name = "r" + std::to_string(i);
    page += "{{define \"" + name + "\"}}";
    if (i + 1 < n) {
      page += "{{template \"r" + std::to_string(i + 1) + "\" \"\"}}-->";
    }
    page += "{{if .}}{{template \"" + name + "\" \"\"}}{{else}}<!--{{end}}{{end}}";
  }
  return page + "{{template \"r0\" .Nome}}-->";
}

TEST(Escaping, UnsafeTemplatesFailBeforeWritingAnything) {
  struct failing_row {
    std::string text;
    int line;
    const char* contains;  // part of the message that is ours, not the context's wording
  };
  const failing_row rows[] = {
      // The analysis gives up, with an error, where it would not end or take too long.
      {"{{define \"r\"}}{{template \"r\" \"\"}}<a title=\"{{end}}{{template \"r\" .}}", 1,
       "does not settle on one context"},
      {call_chain(1000), 1, "templates nest too deeply to analyse"},
      {nested_recursions(20), 1, "template analysis takes too long"},
      {"x\n{{if .Nome}}<a href=\"{{end}}x\">", 2, "{{if}} "},
      {"{{with .Nome}}<p title=\"{{.}}{{end}}\">", 1, "{{with}} "},
      {"<p>\n<a href=\"x", 2, "a non-text context"},
      {"<p>\n<a href=\"x\n", 2, "a non-text context"},
      {"<p>\n\n{{template \"nope\"}}</p>", 3, "no such template \"nope\""},
      {"{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}", 1, "a non-text context"},
      {"<svg><foreignObject>\n{{.Nome}}<table></table></foreignObject></svg>", 2,
       "start tag not allowed in HTML inside svg or math"},
      {"<p>\n<script type=\"text/template\">\n<a title=\"</script>\">{{.Nome}}", 3,
       "an HTML template block"},
      // html, js and urlquery ending a value's pipeline outside their own place.
      {"<p>\n{{urlquery .Nome}}", 2, "urlquery escapes for a URL's query part, but this value"},
      {"<a href=\"{{html .Nome}}\">", 1, "html escapes for HTML text or an attribute value, but"},
      {"<a href=\"/p/{{.Nome | urlquery}}\">", 1, "urlquery escapes for a URL's query part"},
      {"<a href=\"{{urlquery .Nome}}\">", 1, "urlquery escapes for a URL's query part"},
      {"<script>var x = 1 + {{.Nome | html}};</script>", 1, "html escapes for HTML text"},
      {"<style>p { color: {{html .Nome}} }</style>", 1, "html escapes for HTML text"},
      {"<p onclick=\"f({{urlquery .Nome}})\">", 1, "urlquery escapes for a URL's query"},
      {"<!-- {{html .Nome}} -->", 1, "html escapes for HTML text"},
      {"<p>{{js .Nome}}", 1, "js escapes for a script's string or value"},
      {"<a href=\"/?q={{js .Nome}}\">", 1, "js escapes for a script's string or value"},
      {"{{define \"d\"}}{{html .}}{{end}}<p>{{template \"d\" .Nome}}<a href=\"{{template \"d\" "
       ".Nome}}\">",
       1, "html escapes for HTML text"},
  };
  for (const failing_row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 200));
    // Unprepared, then prepared by the first execution; and prepared ahead of execution.
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(ahead ? "prepared ahead" : "prepared by execution");
      tmpl::set s;
      ASSERT_FALSE(s.parse("t", r.text));
      std::optional<tmpl::error> first;
      if (ahead) {
        first = s.prepare("t");
        ASSERT_TRUE(first);
        EXPECT_EQ(s.prepare("t")->message(), first->message());
      }
      for (int round = 0; round < 2; ++round) {
        std::string out;
        const auto err = s.execute("t", usuario{"x"}, tmpl::sink(out));
        ASSERT_TRUE(err);
        EXPECT_EQ(err->template_name, "t");
        EXPECT_EQ(err->line, r.line) << err->message();
        EXPECT_NE(err->text.find(r.contains), std::string::npos) << err->message();
        EXPECT_EQ(out, "");
        if (!first) {
          first = err;
        } else {
          EXPECT_EQ(err->message(), first->message());
        }
      }
    }
  }
}

TEST(Set, PrepareAheadOfExecution) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("page.html",
                       "{{define \"v\"}}<b title=\"{{.}}\">{{end}}"
                       "<p>{{template \"v\" .Nome}}</p>"));
  EXPECT_FALSE(s.prepare("v"));
  EXPECT_FALSE(s.prepare("page.html"));
  EXPECT_FALSE(s.prepare("page.html"));
  const auto unknown = s.prepare("nope.html");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->message(), "template: nope.html: no template of this name in the set");
  // Preparing closes the set to parsing, as executing does: prepared calls must not go stale.
  EXPECT_TRUE(s.parse("late.html", "L"));
  for (const char* nome : {"a\"<b>", "plain"}) {
    std::string out;
    ASSERT_FALSE(s.execute("page.html", usuario{nome}, tmpl::sink(out)));
    tmpl::set fresh;
    ASSERT_FALSE(fresh.parse("page.html",
                             "{{define \"v\"}}<b title=\"{{.}}\">{{end}}"
                             "<p>{{template \"v\" .Nome}}</p>"));
    std::string expected;
    ASSERT_FALSE(fresh.execute("page.html", usuario{nome}, tmpl::sink(expected)));
    EXPECT_EQ(out, expected);
  }
}

// A value and static text are held to the same schemes: a telephone link works from either.
TEST(Escaping, ValuesAndTextAllowTheSameSchemes) {
  const escaped_row rows[] = {
      {"<a href=\"{{.Nome}}\">", "tel:+351 912 345 678", "<a href=\"tel:+351%20912%20345%20678\">"},
      {"<a href={{.Nome}}>", "TEL:+351912345678", "<a href=TEL:+351912345678>"},
      {"<a href=\"tel:{{.Nome}}\">", "+351 912", "<a href=\"tel:+351%20912\">"},
      {"<a href=\"{{.Nome}}\">", "telnet:x", "<a href=\"about:invalid#bloqueado\">"},
  };
  expect_renderings(rows);
}

TEST(Escaping, ATemplateHasAtMostThirtyTwoContexts) {
  std::string page = "{{define \"v\"}}{{.}}{{end}}";
  for (int i = 0; i < 33; ++i) {
    page += "<t" + std::to_string(i) + " title=\"{{template \"v\" .Nome}}\">";
  }
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", page));
  std::string out;
  const auto err = s.execute("t", usuario{"x"}, tmpl::sink(out));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "template: t:1:1181: template \"v\" is called from too many different contexts");
}

// The analysis bounds work that can grow beyond the source, not the source: a page of 33 MB
// of text (more than two million blocks of sixteen bytes) renders like a small one.
TEST(Escaping, LargePagesAreAnalysed) {
  std::string filler;
  filler.append(33'000'000, 'a');
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "<p title=\"{{.Nome}}\">" + filler + "</p>"));
  std::string out;
  const auto err = s.execute("t", usuario{"<x>"}, tmpl::sink(out));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(out.size(), filler.size() + 25);
  EXPECT_TRUE(out.starts_with("<p title=\"&lt;x&gt;\">aaa"));
}

// A record whose first member is a record: both lie at one address.
struct inner_name {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(inner_name, (), (Name))
struct outer_name {
  inner_name Inner;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(outer_name, (), (Inner, Name))

// A value written again in the same context is copied from what the first writing left: what
// comes out must be what escaping again would give.
TEST(Escaping, RepeatedValuesComeOutAsTheFirstTime) {
  const std::string tricky = "&lt;a href=&#34;x&#34;&gt;&amp;&#39;";
  const row rows[] = {
      {"{{.Tricky}}|<b title=\"{{.Tricky}}\">{{.Tricky}}</b>",
       "&lt;a href=&#34;x&#34;&gt;&amp;&#39;|<b title=\"&lt;a href=&#34;x&#34;&gt;&amp;&#39;\">"
       "&lt;a href=&#34;x&#34;&gt;&amp;&#39;</b>"},
      // The same bytes in other contexts are escaped for each.
      {"<a href=\"/?q={{.Tricky}}\">{{.Tricky}}</a><script>var t = '{{.Tricky}}';</script>"
       "<a href=\"/?q={{.Tricky}}\">",
       "<a href=\"/?q=%3Ca%20href%3D%22x%22%3E%26%27\">&lt;a href=&#34;x&#34;&gt;&amp;&#39;</a>"
       "<script>var t = '\\u003Ca href\\u003D\\u0022x\\u0022\\u003E\\u0026\\u0027';</script>"
       "<a href=\"/?q=%3Ca%20href%3D%22x%22%3E%26%27\">"},
      // Results of print share scratch space: two of one length may lie at one address.
      {"{{with print \"abc\"}}{{.}}{{end}}{{with print \"x<z\"}}{{.}}{{end}}"
       "{{print \"a<c\"}}{{print \"xyz\"}}",
       "abcx&lt;za&lt;cxyz"},
      {"{{with .Home}}{{.Street}}{{end}} {{.Home.Street}} {{.Name}}{{.Name}}",
       "Rua Augusta Rua Augusta AnaAna"},
      // A template run twice with one record, from one place and from two.
      {"{{define \"s\"}}<i>{{.Tricky}}</i>{{end}}{{template \"s\" .}}{{template \"s\" .}}",
       "<i>&lt;a href=&#34;x&#34;&gt;&amp;&#39;</i><i>&lt;a href=&#34;x&#34;&gt;&amp;&#39;</i>"},
      {"{{define \"r\"}}[{{.Street}}]{{end}}{{with .Home}}{{template \"r\" .}}{{end}}"
       "{{template \"r\" .Home}}{{template \"r\" .Home}}",
       "[Rua Augusta][Rua Augusta][Rua Augusta]"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(render(r.text), r.expected);
  }
  // The same path read from two records at one address.
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "{{.Name}} {{with .Inner}}{{.Name}}{{end}} {{.Name}}"));
  std::string out;
  ASSERT_FALSE(s.execute("t", outer_name{inner_name{"inner"}, "outer"}, tmpl::sink(out)));
  EXPECT_EQ(out, "outer inner outer");
  // Output the buffer has passed on, and overwritten since, is not copied back; pieces of
  // either size, those the buffer takes and those that go past it.
  for (const std::size_t size :
       {tmpl::detail::exec_buffer_size * 5 / 8, tmpl::detail::exec_buffer_size * 5 / 2}) {
    const std::string filler(size, 'a');
    SCOPED_TRACE(size);
    // Compared whole without printing pages of filler on failure.
    EXPECT_TRUE(render("{{.Tricky}}" + filler + "{{.Tricky}}" + filler + "{{.Tricky}}") ==
                tricky + filler + tricky + filler + tricky);
  }
  // A value copied again when the buffer has less room left than it takes: the copy comes
  // from the front of the buffer that the flush empties.
  const std::string filler(tmpl::detail::exec_buffer_size - 2 - tricky.size() - 20, 'a');
  EXPECT_TRUE(render("xy{{.Tricky}}{{if true}}" + filler + "{{end}}{{.Tricky}}") ==
              "xy" + tricky + filler + tricky);
  // Escaped forms too long to keep, alone or once others have taken the room, are escaped
  // again each time.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{3000}, std::size_t{20000}}) {
    SCOPED_TRACE(size);
    tmpl::set t;
    ASSERT_FALSE(t.parse(
        "t", "{{.Name}}|{{.Inner.Name}}|{{.Name}}|{{.Inner.Name}}|<b title=\"{{.Name}}\">"));
    const std::string a(size, '<');
    const std::string b(size, '\'');
    std::string long_out;
    ASSERT_FALSE(t.execute("t", outer_name{inner_name{b}, a}, tmpl::sink(long_out)));
    std::string a_out;
    std::string b_out;
    for (std::size_t i = 0; i < size; ++i) {
      a_out += "&lt;";
      b_out += "&#39;";
    }
    EXPECT_TRUE(long_out ==
                a_out + "|" + b_out + "|" + a_out + "|" + b_out + "|<b title=\"" + a_out + "\">");
  }
}

// Records whose text members execution reads in its different ways: straight from a plain
// record, or through the member table when the record's layout is not fixed (a virtual
// function, members in a base and in the derived class).
struct texts_plain {
  std::string Nome;
  std::string_view Apelido;
  int Idade = 0;
};
BOOST_DESCRIBE_STRUCT(texts_plain, (), (Nome, Apelido, Idade))
struct texts_virtual {
  texts_virtual(std::string n, std::string_view a) : Nome(std::move(n)), Apelido(a) {}
  texts_virtual(const texts_virtual&) = default;
  texts_virtual& operator=(const texts_virtual&) = default;
  virtual ~texts_virtual() = default;
  std::string Nome;
  std::string_view Apelido;
};
BOOST_DESCRIBE_STRUCT(texts_virtual, (), (Nome, Apelido))
struct texts_base {
  std::string Nome;
};
BOOST_DESCRIBE_STRUCT(texts_base, (), (Nome))
struct texts_derived : texts_base {
  std::string_view Apelido;
};
BOOST_DESCRIBE_STRUCT(texts_derived, (texts_base), (Apelido))

TEST(Language, OneTemplateReadsRecordsOfSeveralTypes) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "{{.Nome}}|{{.Apelido}}{{if .Apelido}}+{{end}};"));
  texts_derived derived;
  derived.Nome = "d<";
  derived.Apelido = "D";
  // Types alternate, so that what each value remembers of the last type is tried and replaced.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string out;
    // Twice in a row: the second reads what the first remembered, a string_view member too.
    ASSERT_FALSE(s.execute("t", texts_plain{"a&", "b", 3}, tmpl::sink(out)));
    ASSERT_FALSE(s.execute("t", texts_plain{"a", "", 3}, tmpl::sink(out)));
    ASSERT_FALSE(s.execute("t", texts_virtual{"c'", "C"}, tmpl::sink(out)));
    ASSERT_FALSE(s.execute("t", derived, tmpl::sink(out)));
    ASSERT_FALSE(s.execute("t", texts_plain{"e", "", 4}, tmpl::sink(out)));
    EXPECT_EQ(out, "a&amp;|b+;a|;c&#39;|C+;d&lt;|D+;e|;");
  }
}

// Records reached through records: a path whose text member lies at one offset from the dot
// (records held by value, all of fixed layout) is read at that offset; any other is walked.
struct holder_plain {
  int Pad = 0;
  texts_plain Dentro;
};
BOOST_DESCRIBE_STRUCT(holder_plain, (), (Pad, Dentro))
struct holder_shifted {
  std::string Pad;
  std::string_view More;
  texts_plain Dentro;
};
BOOST_DESCRIBE_STRUCT(holder_shifted, (), (Pad, More, Dentro))
struct holder_of_virtual {
  texts_virtual Dentro;
};
BOOST_DESCRIBE_STRUCT(holder_of_virtual, (), (Dentro))
struct holder_virtual {
  holder_virtual() = default;
  holder_virtual(const holder_virtual&) = default;
  holder_virtual& operator=(const holder_virtual&) = default;
  virtual ~holder_virtual() = default;
  texts_plain Dentro;
};
BOOST_DESCRIBE_STRUCT(holder_virtual, (), (Dentro))
struct holder_text {
  std::string Dentro;
};
BOOST_DESCRIBE_STRUCT(holder_text, (), (Dentro))

TEST(Language, OneTemplateReadsNestedRecordsOfSeveralTypes) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "{{.Dentro.Nome}}|{{.Dentro.Apelido}};"));
  holder_shifted shifted;
  shifted.Pad = "pad";
  shifted.Dentro = texts_plain{"b>", "B", 2};
  holder_virtual outer_virtual;
  outer_virtual.Dentro = texts_plain{"d", "D'", 4};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string out;
    ASSERT_FALSE(s.execute("t", holder_plain{1, texts_plain{"a&", "A", 1}}, tmpl::sink(out)));
    ASSERT_FALSE(s.execute("t", shifted, tmpl::sink(out)));
    ASSERT_FALSE(s.execute("t", holder_of_virtual{texts_virtual{"c", "C"}}, tmpl::sink(out)));
    ASSERT_FALSE(s.execute("t", outer_virtual, tmpl::sink(out)));
    EXPECT_EQ(out, "a&amp;|A;b&gt;|B;c|C;d|D&#39;;");
    // A step into a member that is no record fails as it says, between the others.
    std::string failed;
    const std::optional<tmpl::error> err = s.execute("t", holder_text{"x"}, tmpl::sink(failed));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "template: t:1:3: .Dentro.Nome: .Dentro is a string, not a record");
  }
}

TEST(Language, PrintBeyondTheScratchSpace) {
  const std::string big(5000, 'x');
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "{{print \"" + big + "\" .Nome | print .Nome}}|{{print .Nome}}"));
  std::string out;
  ASSERT_FALSE(s.execute("t", usuario{"a"}, tmpl::sink(out)));
  EXPECT_EQ(out, "a" + big + "a|a");
}

TEST(Set, UnknownNamesAndSealing) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("a.html", "{{define \"x\"}}X{{end}}A"));
  EXPECT_TRUE(s.contains("a.html"));
  EXPECT_TRUE(s.contains("x"));
  EXPECT_FALSE(s.contains("b.html"));
  std::string out;
  const auto missing = s.execute("b.html", sample(), tmpl::sink(out));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message(), "template: b.html: no template of this name in the set");
  EXPECT_EQ(missing->line, 0);
  EXPECT_EQ(missing->excerpt(), "");
  const auto late = s.parse("c.html", "C");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->message(),
            "template: c.html: cannot add templates to a set once it has been executed");
  EXPECT_FALSE(s.contains("c.html"));
}

TEST(Set, FilesShareOneNamespace) {
  struct file {
    const char* name;
    const char* text;
  };
  struct multi {
    std::vector<file> files;
    const char* run;
    const char* expected;
  };
  const multi cases[] = {
      // One file calls what another defines, in either order.
      {{{"a.html", "<p>{{template \"nome\" .}}</p>"},
        {"b.html", "{{define \"nome\"}}{{.Name}}{{end}}"}},
       "a.html",
       "<p>Ana</p>"},
      // A define replaces a block's default whichever comes first.
      {{{"base.html", "[{{block \"body\" .}}default{{end}}]"},
        {"page.html", "{{define \"body\"}}page {{.Name}}{{end}}"}},
       "base.html",
       "[page Ana]"},
      {{{"page.html", "{{define \"body\"}}page {{.Name}}{{end}}"},
        {"base.html", "[{{block \"body\" .}}default{{end}}]"}},
       "base.html",
       "[page Ana]"},
      {{{"base.html", "[{{block \"body\" .}}default{{end}}]"}}, "base.html", "[default]"},
      // An empty body never replaces a non-empty one.
      {{{"a.html", "{{define \"x\"}}X{{end}}{{template \"x\"}}"},
        {"b.html", "{{define \"x\"}} {{end}}"}},
       "a.html",
       "X"},
      {{{"a.html", "{{define \"x\"}}\n{{end}}{{template \"x\"}}"},
        {"b.html", "{{define \"x\"}}Y{{end}}"}},
       "a.html",
       "Y"},
      // A file's own template can be called by its name.
      {{{"a.html", "A{{.Age}}"}, {"b.html", "{{template \"a.html\" .}}B"}}, "b.html", "A30B"},
      // Conflicts name both places, and leave the set as it was.
      {{{"a.html", "{{define \"x\"}}X{{end}}"}, {"b.html", "\n{{define \"x\"}}Y{{end}}"}},
       "x",
       "ERROR template: b.html:2:1: template \"x\" is already defined at a.html:1"},
      {{{"a.html", "{{block \"x\" .}}X{{end}}"}, {"b.html", "\n{{block \"x\" .}}Y{{end}}"}},
       "x",
       "ERROR template: b.html:2:1: template \"x\" is already defined at a.html:1"},
  };
  for (const multi& m : cases) {
    SCOPED_TRACE(m.files.front().text);
    tmpl::set s;
    std::string got;
    for (const file& f : m.files) {
      if (const auto err = s.parse(f.name, f.text)) {
        got = "ERROR " + err->message();
      }
    }
    if (got.empty()) {
      if (const auto err = s.execute(m.run, sample(), tmpl::sink(got))) {
        got = "ERROR " + err->message();
      }
    }
    EXPECT_EQ(got, m.expected);
  }
}

struct ficha_a {
  std::string Nome;
  int Idade = 0;
};
BOOST_DESCRIBE_STRUCT(ficha_a, (), (Nome, Idade))
struct ficha_b {
  bool Extra = false;
  int Idade = 0;
  std::string Nome;
};
BOOST_DESCRIBE_STRUCT(ficha_b, (), (Extra, Idade, Nome))

// Execution remembers where it found each field; records of another layout must not read
// the remembered place, in single values and in function arguments alike.
TEST(Set, RecordsOfDifferentLayoutsShareATemplate) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "{{.Nome}}/{{print .Idade .Nome}}/{{if eq .Nome \"b\"}}B{{end}}"));
  for (int round = 0; round < 3; ++round) {
    std::string a;
    ASSERT_FALSE(s.execute("t", ficha_a{"a", 1}, tmpl::sink(a)));
    EXPECT_EQ(a, "a/1a/");
    std::string b;
    ASSERT_FALSE(s.execute("t", ficha_b{true, 2, "b"}, tmpl::sink(b)));
    EXPECT_EQ(b, "b/2b/B");
  }
}

TEST(Set, WritesIntoACallback) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t", "<b>{{.Name}}</b>{{.Age}}"));
  std::vector<std::string> pieces;
  auto collect = [&](std::string_view piece) { pieces.emplace_back(piece); };
  ASSERT_FALSE(s.execute("t", sample(), tmpl::sink(collect)));
  std::string joined;
  for (const auto& p : pieces) {
    joined += p;
  }
  EXPECT_EQ(joined, "<b>Ana</b>30");
}

// The fields of person that the concurrency test reads, held as string_view members, whose
// reading the memo words remember differently.
struct person_view {
  int Pad = 0;
  std::string_view Email;
  std::string_view Name;
  address Home;
};
BOOST_DESCRIBE_STRUCT(person_view, (), (Pad, Email, Name, Home))

TEST(Concurrency, OneSetExecutedByManyThreadsAtOnce) {
  const std::string page =
      "{{define \"item\"}}<li title=\"{{.}}\">{{.}}</li>{{end}}"
      "<ul>{{template \"item\" .Name}}{{template \"item\" .Email}}</ul>"
      "{{if .Name}}{{if .Email}}<p>{{.Name}}</p>{{end}}{{end}}"
      "{{with .Home}}<p>{{.Street}} {{.Number}}</p>{{end}}";
  std::string expected;
  {
    tmpl::set reference;
    ASSERT_FALSE(reference.parse("page.html", page));
    ASSERT_FALSE(reference.execute("page.html", sample(), tmpl::sink(expected)));
  }
  // Many fresh sets, each raced by every thread at once: the first executions of a set write
  // what it remembers of each field while the others read it. Records of two types, taken in
  // turn, keep changing what is remembered.
  constexpr int threads = 16;
  constexpr int sets = 1000;
  constexpr int runs = 3;
  std::vector<tmpl::set> all(sets);
  for (tmpl::set& s : all) {
    ASSERT_FALSE(s.parse("page.html", page));
  }
  // Counts the threads that have reached each set: all have reached set k when it is
  // (k + 1) * threads. A spin rather than a std::barrier, whose wait is slow on some systems.
  std::atomic<int> arrived{0};
  std::vector<int> mismatches(threads, 0);
  std::vector<std::thread> pool;
  const person data = sample();
  const person_view data_view{1, data.Email, data.Name, data.Home};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      int reached = 0;
      for (tmpl::set& s : all) {
        reached += threads;
        arrived.fetch_add(1);
        while (arrived.load() < reached) {
          std::this_thread::yield();
        }
        for (int i = 0; i < runs; ++i) {
          std::string out;
          // Half the threads also prepare, racing the first executions of the others.
          if ((t % 2 == 0 && s.prepare("page.html")) ||
              ((t + i) % 2 == 0 ? s.execute("page.html", data, tmpl::sink(out))
                                : s.execute("page.html", data_view, tmpl::sink(out))) ||
              out != expected) {
            ++mismatches[static_cast<std::size_t>(t)];
          }
        }
      }
    });
  }
  for (auto& th : pool) {
    th.join();
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
}

}  // namespace

#include "tmpl/escape.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tmpl::detail {
namespace {

/// `value` escaped by `chain` into a buffer as large as execution's.
std::string run(const escaper_chain& chain, std::string_view value) {
  std::string out;
  std::array<char, 4096> room;
  out_buffer buffer(room.data(), room.size(), sink(out));
  escape(chain, value, buffer);
  buffer.flush();
  return out;
}

struct row {
  escaper step;
  std::string_view in;
  std::string_view out;
};

// One escaper at a time, value in, exact text out.
TEST(Escape, EachEscaper) {
  using e = escaper;
  const std::vector<row> rows = {
      {e::html, "Ana <b> & \"Z\xC3\xA9\" O'Neil",
       "Ana &lt;b&gt; &amp; &#34;Z\xC3\xA9&#34; O&#39;Neil"},
      {e::html, std::string_view("\0\xC3<\xFF\xE2\x80\xA8", 7),
       "\xEF\xBF\xBD\xEF\xBF\xBD&lt;\xEF\xBF\xBD\xE2\x80\xA8"},
      {e::html, "", ""},
      {e::attr_unquoted, "a b=c\t`d\n", "a&#32;b&#61;c&#9;&#96;d&#10;"},
      {e::attr_unquoted_start, "", "\"\""},
      {e::attr_unquoted_start, "x y", "x&#32;y"},
      {e::js_text, "O'Neil</b>", "O\\u0027Neil\\u003C\\u002Fb\\u003E"},
      {e::js_text,
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\xC3\xA9",
       "a\\u2028b\\u2029c\xC3\xA9"},
      {e::js_text, std::string_view("\0\x7F\xC3(", 4), "\\u0000\\u007F\\uFFFD\\u0028"},
      {e::js_text, "`${x}`\\", "\\u0060\\u0024\\u007Bx\\u007D\\u0060\\u005C"},
      {e::js_value, "Ana", "\"Ana\""},
      {e::js_value, "", "\"\""},
      {e::js_regex, "", "(?:)"},
      {e::js_regex, "a.b", "a\\u002Eb"},
      {e::css_text, "</style>", "\\3C \\2F style\\3E "},
      {e::css_text, std::string_view("a\tb\0\xE9", 5), "a\\9 b\\FFFD \\FFFD "},
      {e::css_value, "#1e90ff", "#1e90ff"},
      {e::css_value, "red;x:y", "bloqueado"},
      {e::css_value, "1.5em, -2px 50% +.5", "1.5em, -2px 50% +.5"},
      {e::css_value, "--main-color .a #b _c", "--main-color .a #b _c"},
      {e::css_value, "Expression", "bloqueado"},
      {e::css_value, "\\72 ed", "bloqueado"},
      {e::css_value, "url(x)", "bloqueado"},
      {e::css_value, "1emm5", "bloqueado"},
      {e::css_value, "", ""},
      {e::css_value, "a-BiNdInG-b", "bloqueado"},
      {e::css_value, "red,xexpressionx", "bloqueado"},
      {e::css_value, "bind ing expressio", "bind ing expressio"},
      {e::css_value,
       "--x \xC3\xA7"
       "a _1 -a",
       "--x \xC3\xA7"
       "a _1 -a"},
      {e::css_value, "-1a", "-1a"},
      {e::css_value, "---a", "bloqueado"},
      {e::css_value, "a\xC3", "bloqueado"},
      {e::css_value, "#abc #1234567 !IMPORTANT", "#abc #1234567 !IMPORTANT"},
      {e::css_value, "#1a2b3c,#FFF 1px", "#1a2b3c,#FFF 1px"},
      {e::css_value, "#ab #abcdefabc", "#ab #abcdefabc"},
      {e::css_value, "#12", "bloqueado"},
      {e::css_value, "#336699", "#336699"},
      {e::css_value, "#ABCDEFab", "#ABCDEFab"},
      {e::css_value, "#12345g", "bloqueado"},
      {e::css_value, "#exp", "#exp"},
      {e::css_value, "#123456789", "bloqueado"},
      {e::css_value, "#12345g", "bloqueado"},
      {e::css_value, "#", "bloqueado"},
      {e::url_start, "javascript:alert(1)", "about:invalid#bloqueado"},
      {e::url_start, " \t JaVa\nScript:alert(1) ", "about:invalid#bloqueado"},
      {e::url_start, "java\tscript:x", "about:invalid#bloqueado"},
      {e::url_start, "mailto:a@b.c", "mailto:a@b.c"},
      {e::url_start, "HtTpS://a.b/c", "HtTpS://a.b/c"},
      {e::url_start, "MAILTO:ana@x.com", "MAILTO:ana@x.com"},
      {e::url_start, "h\tt\ntp\r://x/", "http://x/"},
      {e::url_start, "http\t\t\t\t:x", "http:x"},
      {e::url_start, "https\t\n\r\t:x", "https:x"},
      {e::url_start, "ht\xD4p:/abc", "about:invalid#bloqueado"},
      {e::url_start, "htt\x10:/abc", "about:invalid#bloqueado"},
      {e::url_start, "httpsxx:/a", "about:invalid#bloqueado"},
      {e::url_start, "mailtoxx:abc", "about:invalid#bloqueado"},
      {e::url_start, "httpsxxxx:ab", "about:invalid#bloqueado"},
      {e::url_start, "http:", "http:"},
      {e::url_start, "mailto:", "mailto:"},
      {e::url_start, "tel:+351 912 345 678", "tel:+351%20912%20345%20678"},
      {e::url_start, "TeL:+351912345678", "TeL:+351912345678"},
      {e::url_start, "t\te\nl:1", "tel:1"},
      {e::url_start, "tel:", "tel:"},
      {e::url_start, "telx:1", "about:invalid#bloqueado"},
      {e::url_start, "te:1", "about:invalid#bloqueado"},
      {e::url_start, "abcdefg:", "about:invalid#bloqueado"},
      {e::url_start, "httpsabc:", "about:invalid#bloqueado"},
      {e::url_start, "javascript:", "about:invalid#bloqueado"},
      {e::url_start, ":/abcdefgh", "about:invalid#bloqueado"},
      // 0x1A with bit 0x20 set reads as ":": the byte after a scheme is compared as it is.
      {e::url_start, "http\x1A//a.b/c", "http%1A//a.b/c"},
      {e::url_start,
       "mailto\x1A"
       "abc",
       "mailto%1Aabc"},
      {e::url_start, "https\x1A:x/abc", "about:invalid#bloqueado"},
      {e::url_start, "HTTP://a.b/c d?e=\"f\"#g", "HTTP://a.b/c%20d?e=%22f%22#g"},
      {e::url_start, "/a/b:c", "/a/b:c"},
      {e::url_start, "?x=java script:1", "?x=java%20script:1"},
      {e::url_start, "a%2Fb%zz%", "a%2Fb%25zz%25"},
      {e::url_start, "/\\x(y)'<>`{}^", "/%5Cx%28y%29%27%3C%3E%60%7B%7D%5E"},
      {e::url_start, "\xC3\xA9\xFF", "%C3%A9%FF"},
      {e::url_start, "/caf\xC3\xA9 %41 \xC3\xA7\xC3\xA3o&x=1 2",
       "/caf%C3%A9%20%41%20%C3%A7%C3%A3o&x=1%202"},
      {e::url_start, "/\xC3\xA9\xC3\xA9%zz\t\xC3\xA9\xC3\xA9 %4",
       "/%C3%A9%C3%A9%25zz%C3%A9%C3%A9%20%254"},
      {e::url_start, "", ""},
      {e::url_path, "ana@x.com?bcc=e", "ana@x.com%3Fbcc%3De"},
      {e::url_path, "a/b:c+d~e f", "a/b:c+d~e%20f"},
      {e::url_part, "a&b=c d", "a%26b%3Dc%20d"},
      {e::url_part, "a/b:c", "a%2Fb%3Ac"},
      {e::srcset, "a.png 1x, b.png 2x", "a.png 1x, b.png 2x"},
      {e::srcset, "a.png 1x,javascript:alert(1) 2x", "about:invalid#bloqueado"},
      {e::srcset, "  a.png,b.png 100w ,, c.png  ", "a.png%2Cb.png 100w, c.png"},
      {e::srcset, "a.png, mailto:x", "about:invalid#bloqueado"},
      {e::srcset, "a.png, tel:1", "about:invalid#bloqueado"},
      {e::srcset, "a.png 2q", "about:invalid#bloqueado"},
      {e::srcset, "a.png (1x)", "about:invalid#bloqueado"},
      {e::srcset, "https://x/a\"b.png 1.5x", "https://x/a%22b.png 1.5x"},
      {e::srcset_descriptor, "2x", "2x"},
      {e::srcset_descriptor, "1.5x", "1.5x"},
      {e::srcset_descriptor, "100w", "100w"},
      {e::srcset_descriptor, "1.5w", "bloqueado"},
      {e::srcset_descriptor, "x", "bloqueado"},
      {e::attr_name, "disabled", "disabled"},
      {e::attr_name, "data-x_1", "data-x_1"},
      {e::attr_name, "onfocus", "bloqueado"},
      {e::attr_name, "ONFOCUS", "bloqueado"},
      {e::attr_name, "style", "bloqueado"},
      {e::attr_name, "href", "bloqueado"},
      {e::attr_name, "data-href", "bloqueado"},
      {e::attr_name, "srcdoc", "bloqueado"},
      {e::attr_name, "imgurl", "bloqueado"},
      {e::attr_name, "a b", "bloqueado"},
      {e::attr_name, "1a", "bloqueado"},
      {e::attr_name, "", "bloqueado"},
      {e::attr_name, "type", "type"},
      {e::attr_name_strict, "type", "bloqueado"},
      {e::attr_name_strict, "content", "bloqueado"},
      {e::attr_name_strict, "code", "bloqueado"},
      {e::attr_name_strict, "name", "name"},
      {e::discard, "anything", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.step)) + ": " + std::string(r.in));
    EXPECT_EQ(run(make_chain({r.step}), r.in), r.out);
  }
}

TEST(Escape, ChainsApplyTheInnerLanguageFirst) {
  using e = escaper;
  const struct {
    escaper_chain chain;
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {make_chain({e::js_text, e::html}), "');alert(1);//",
       "\\u0027\\u0029\\u003Balert\\u00281\\u0029\\u003B\\u002F\\u002F"},
      {make_chain({e::js_value, e::attr_unquoted}), "Ana Maria", "&#34;Ana&#32;Maria&#34;"},
      {make_chain({e::url_start, e::html}), "https://a.b/?q=1&l=2", "https://a.b/?q=1&amp;l=2"},
      {make_chain({e::url_start, e::attr_unquoted_start}), "", "\"\""},
      {make_chain({e::url_start, e::attr_unquoted_start}), "javascript:x",
       "about:invalid#bloqueado"},
      {make_chain({e::css_value, e::attr_unquoted_start}), "", "\"\""},
      {make_chain({e::srcset, e::html}), "a.png 1x, b.png 2x", "a.png 1x, b.png 2x"},
      {make_chain({}), "x", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(run(r.chain, r.in), r.out);
  }
}

/// `value`, trusted text of kind `kind`, written by `chain` (which accepts `accepts`).
std::string run_trusted(escaper_chain chain, trust accepts, trust kind, std::string_view value,
                        std::size_t room_size = 4096) {
  chain.accepts = accepts;
  std::string out;
  std::array<char, 4096> room;
  out_buffer buffer(room.data(), room_size, sink(out));
  escape_trusted(chain, kind, value, buffer);
  buffer.flush();
  return out;
}

// Trusted text of a kind the place does not accept is escaped as any value is, by every
// escaper, alone or under an attribute layer.
TEST(Escape, TrustedTextOfAnotherKindIsAnyValue) {
  constexpr trust kinds[] = {trust::none, trust::html, trust::attribute, trust::url,
                             trust::js,   trust::css,  trust::srcset};
  const std::string_view values[] = {"<b a=\"1\">x</b>", "javascript:alert(1)", "</script><!--",
                                     "a b&c", ""};
  for (std::size_t e = 0; e < static_cast<std::size_t>(escaper::count_); ++e) {
    const auto step = static_cast<escaper>(e);
    for (const escaper_chain& chain : {make_chain({step}), make_chain({step, escaper::html}),
                                       make_chain({step, escaper::attr_unquoted_start})}) {
      for (const trust accepts : kinds) {
        for (const trust kind : kinds) {
          if (kind == accepts && kind != trust::none) {
            continue;
          }
          for (const std::string_view v : values) {
            SCOPED_TRACE(std::to_string(e) + " " + std::string(v));
            EXPECT_EQ(run_trusted(chain, accepts, kind, v), run(chain, v));
          }
        }
      }
    }
  }
}

// Where its kind belongs, trusted text is written as is, then escaped by the layers after
// the first step.
TEST(Escape, TrustedTextGoesThroughTheLayersAroundItsPlace) {
  using e = escaper;
  const struct {
    escaper_chain chain;
    trust kind;
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {make_chain({e::html}), trust::html, "<b>&amp;</b>", "<b>&amp;</b>"},
      {make_chain({e::html, e::html}), trust::html, "<b title=\"x\">",
       "&lt;b title=&#34;x&#34;&gt;"},
      {make_chain({e::attr_name}), trust::attribute, "a=\"1\" b", "a=\"1\" b"},
      {make_chain({e::url_start}), trust::url, " javascript:f('a b')\n",
       "javascript:f%28%27a%20b%27%29"},
      {make_chain({e::url_start, e::html}), trust::url, "data:x,\"&", "data:x,%22&amp;"},
      {make_chain({e::url_start, e::attr_unquoted_start}), trust::url, " ", "\"\""},
      {make_chain({e::url_start, e::attr_unquoted_start}), trust::url, "a b&c", "a%20b&amp;c"},
      {make_chain({e::js_value}), trust::js, "a</b><!--c", "a<\\/b><\\!--c"},
      {make_chain({e::js_value, e::html}), trust::js, "a && '<'", "a &amp;&amp; &#39;&lt;&#39;"},
      {make_chain({e::css_value}), trust::css, "p{}</style", "p{}<\\/style"},
      {make_chain({e::js_value}), trust::js, "a <", "a < "},
      {make_chain({e::srcset, e::html}), trust::srcset, "a.png 1x, b&c.png 2x",
       "a.png 1x, b&amp;c.png 2x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(run_trusted(r.chain, r.kind, r.kind, r.in), r.out);
  }
  // A long URL passes the layers in pieces, with the same result.
  const std::string url = "/" + std::string(3000, 'a') + "?b=\"&c";
  const std::string want = "/" + std::string(3000, 'a') + "?b=%22&amp;c";
  EXPECT_EQ(run_trusted(make_chain({e::url_start, e::html}), trust::url, trust::url, url), want);
  EXPECT_EQ(run_trusted(make_chain({e::url_start, e::html}), trust::url, trust::url, url, 64),
            want);
}

// A value costs few sink calls: short pieces are gathered in the buffer; runs of the value
// longer than the buffer go to the sink as pieces of the value itself, without a copy.
TEST(Escape, WritesFewPieces) {
  std::vector<std::string_view> pieces;
  std::string gathered;
  auto copy = [&gathered, &pieces](std::string_view piece) {
    pieces.push_back(piece);
    gathered += piece;
  };
  std::array<char, 256> room;
  {
    out_buffer out(room.data(), room.size(), sink(copy));
    escape(make_chain({escaper::html}), "a <b> & 'c'", out);
    escape(make_chain({escaper::html}), "nothing to escape here", out);
    out.flush();
  }
  EXPECT_EQ(pieces.size(), 1U);
  EXPECT_EQ(gathered, "a &lt;b&gt; &amp; &#39;c&#39;nothing to escape here");

  pieces.clear();
  gathered.clear();
  const std::string runs = std::string(200, 'a') + "<" + std::string(300, 'b');
  {
    out_buffer out(room.data(), 64, sink(copy));
    escape(make_chain({escaper::html}), runs, out);
    out.flush();
  }
  ASSERT_EQ(pieces.size(), 3U);
  EXPECT_EQ(pieces[0].data(), runs.data());
  EXPECT_EQ(pieces[2].data(), runs.data() + 201);
  EXPECT_EQ(gathered, std::string(200, 'a') + "&lt;" + std::string(300, 'b'));
}

// Execution joins some chains into one pass, writes into reserved room when the buffer has
// it and piece by piece when not: every way must write what the steps one after another
// write, with buffers small and large, for any value.
TEST(Escape, BufferAndJoinedChainsWriteWhatTheStepsWrite) {
  using e = escaper;
  std::vector<escaper_chain> chains;
  for (int k = 0; k < static_cast<int>(e::count_); ++k) {
    chains.push_back(make_chain({static_cast<escaper>(k)}));
  }
  for (const escaper first :
       {e::url_start, e::srcset, e::js_value, e::js_text, e::css_text, e::css_value, e::url_part,
        e::url_path, e::srcset_descriptor, e::html}) {
    for (const escaper layer : {e::html, e::attr_unquoted, e::attr_unquoted_start}) {
      chains.push_back(make_chain({first, layer}));
    }
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) {
    every_byte.push_back(static_cast<char>(b));
  }
  std::vector<std::string> values = {
      "",
      every_byte,
      "https://a.b/c d?q=1&l=<2>#\"f\"",
      "HTTP://x/%41%zz%4\t%\n41&amp;",
      "/caf\xC3\xA9 %41 \xC3\xA7\xC3\xA3o&x=1 2",
      " \x01mailto:a@b.c?x=1&y='2' ",
      "javascript:alert(1)",
      "a.png 1x, https://x/b&c.png 2x",
      "Ana Maria O'Neil <ana> \xC3\xA9\xE2\x80\xA8\xFF",
      "#336699",
      std::string(5000, 'a') + "<&>" + std::string(3000, '\xC3') + every_byte,
      std::string(300, '&') + "http://x/" + std::string(300, '&'),
  };
  for (int b = 0; b < 256; ++b) {
    values.push_back(std::string(1, static_cast<char>(b)));
    values.push_back("a" + std::string(1, static_cast<char>(b)) + std::string(20, 'b'));
  }
  for (const std::size_t capacity : {std::size_t{16}, std::size_t{4096}}) {
    std::vector<char> room(capacity);
    for (const escaper_chain& chain : chains) {
      for (const std::string& v : values) {
        SCOPED_TRACE(std::to_string(capacity) + " " +
                     std::to_string(static_cast<int>(chain.steps[0])) + "," +
                     std::to_string(chain.size > 1 ? static_cast<int>(chain.steps[1]) : 99) + ": " +
                     v.substr(0, 40));
        // The steps one after another, each on the whole output of the one before.
        std::string stepwise = v;
        for (std::uint8_t k = 0; k < chain.size; ++k) {
          stepwise = run(make_chain({chain.steps[k]}), stepwise);
        }
        std::string buffered;
        {
          out_buffer out(room.data(), room.size(), sink(buffered));
          escape(chain, v, out);
          out.flush();
          EXPECT_EQ(out.written(), buffered.size());
        }
        EXPECT_EQ(buffered, stepwise);
      }
    }
  }
}

// Values of eight bytes or more are escaped a block at a time where the build has the
// instructions (those shorter than a block read as two overlapping words), shorter ones byte
// by byte. No escaper reads a non-ASCII sequence across an ASCII byte, so a value split before
// ASCII bytes into pieces of at most seven bytes must come out as the pieces do, whatever sits
// at which place of a block or word: lone lead and continuation bytes, sequences of every
// length, overlong and surrogate forms, and the bytes each escaper changes.
TEST(Escape, LongValuesWriteWhatTheirShortPiecesWrite) {
  const std::vector<std::string> bits = {"\xC3\xA9",
                                         "\xC3",
                                         "\xA9",
                                         "\xC1\xA9",
                                         "\xC3\xC3\xA9",
                                         "\xDF\xBF",
                                         "\xC2\x80",
                                         "\xE2\x80\xA8",
                                         "\xED\xA0\x80",
                                         "\xF0\x9F\x98\x80",
                                         "\xFF",
                                         "\xC3\xA9\xC3\xA7",
                                         "<'\"&>",
                                         " =`\t",
                                         std::string(1, '\0'),
                                         "ab"};
  std::vector<std::string> values;
  for (std::size_t shift = 0; shift < 17; ++shift) {
    // An ASCII byte at least every few bytes, so that pieces of at most fifteen can be cut.
    std::string v(shift, 'x');
    for (std::size_t k = 0; k < 4 * bits.size(); ++k) {
      v += bits[(k * 7 + shift) % bits.size()];
      v += static_cast<char>('a' + k % 26);
    }
    values.push_back(v);
  }
  // Values of eight to sixteen bytes, cut anywhere from the long ones.
  for (std::size_t length = 8; length <= 16; ++length) {
    for (std::size_t start = 0; start < 40; start += 3) {
      values.push_back(values[length].substr(start, length));
    }
  }
  for (const escaper e : {escaper::html, escaper::attr_unquoted, escaper::js_text,
                          escaper::css_text, escaper::url_part, escaper::url_path}) {
    for (const std::string& v : values) {
      SCOPED_TRACE(std::to_string(static_cast<int>(e)) + ": " + v);
      std::string pieces;
      std::size_t start = 0;
      while (start < v.size()) {
        // The longest piece of at most seven bytes that ends before an ASCII byte or at the end.
        std::size_t end = std::min(v.size(), start + 7);
        while (end < v.size() && end > start + 1 && static_cast<unsigned char>(v[end]) >= 0x80) {
          --end;
        }
        ASSERT_TRUE(end == v.size() || static_cast<unsigned char>(v[end]) < 0x80);
        pieces += run(make_chain({e}), v.substr(start, end - start));
        start = end;
      }
      EXPECT_EQ(run(make_chain({e}), v), pieces);
      // Into a buffer of exactly the most an escaper writes, whose room execution reserves
      // whole: the blocks stored whole must stay inside (the sanitizer builds check).
      std::string exact;
      std::vector<char> room(most_output(v.size()));
      out_buffer buffer(room.data(), room.size(), sink(exact));
      escape(make_chain({e}), v, buffer);
      buffer.flush();
      EXPECT_EQ(exact, pieces);
    }
  }
}

// A whole URL of eight bytes or more is normalised a block at a time where the build has the
// instructions: each byte, at places that a block, its last overlapping block or the two words
// of a short value see, must come out as it does in a short URL, which is read byte by byte.
TEST(Escape, LongUrlsWriteEachByteAsShortOnesDo) {
  for (const escaper_chain& chain :
       {make_chain({escaper::url_start}), make_chain({escaper::url_start, escaper::html})}) {
    for (int b = 0; b < 256; ++b) {
      const std::string c(1, static_cast<char>(b));
      const std::string short_one = run(chain, "/" + c + "y");
      const std::string written = short_one.substr(1, short_one.size() - 2);
      for (const std::size_t before : std::array<std::size_t, 6>{1, 6, 15, 16, 17, 31}) {
        for (const std::size_t after : std::array<std::size_t, 4>{1, 2, 9, 16}) {
          const std::string head = "/" + std::string(before - 1, 'a');
          const std::string tail(after, 'z');
          SCOPED_TRACE(std::to_string(b) + " " + std::to_string(before) + " " +
                       std::to_string(after));
          EXPECT_EQ(run(chain, head + c + tail), head + written + tail);
        }
      }
    }
  }
}

// Whatever the bytes, the HTML and JS escapers emit nothing that could open markup or end a
// string, and the URL filter never lets a scheme other than http, https, mailto or tel through.
TEST(Escape, NoSpecialCharacterSurvivesAnyByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  const std::string html = run(make_chain({escaper::html}), all);
  EXPECT_EQ(html.find_first_of("<>\"'"), std::string::npos);
  const std::string js = run(make_chain({escaper::js_text}), all);
  EXPECT_EQ(js.find_first_of("<>\"'`$/&\n\r"), std::string::npos);
  for (std::size_t i = 0; i < js.size(); ++i) {
    if (js[i] == '\\') {
      EXPECT_EQ(js[i + 1], 'u') << i;
    }
  }
  const std::string css = run(make_chain({escaper::css_text}), all);
  EXPECT_EQ(css.find_first_of("<>\"'(){};:\n&"), std::string::npos);
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string url = run(make_chain({escaper::url_part}), all);
  EXPECT_EQ(url.find_first_not_of(alnum + "-._~%"), std::string::npos);
  const std::string path = run(make_chain({escaper::url_path}), all);
  EXPECT_EQ(path.find_first_not_of(alnum + "-._~%/@:+"), std::string::npos);
  // The analysis leaves out the attribute layer after these escapers (in quoted values; after
  // the URL ones in unquoted values too): their output must hold nothing an attribute reads.
  for (const escaper e : {escaper::js_text, escaper::js_regex, escaper::css_text,
                          escaper::css_value, escaper::srcset_descriptor}) {
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      for (const std::string& v : {byte, "a" + byte + "1", "#1" + byte, "1" + byte}) {
        const std::string out = run(make_chain({e}), v);
        EXPECT_EQ(out.find_first_of("&<>\"'`="), std::string::npos)
            << static_cast<int>(e) << " " << b;
      }
    }
  }
  for (const std::string_view scheme :
       {"javascript:", "JAVASCRIPT:", "vbscript:", "data:", "blob:"}) {
    EXPECT_EQ(run(make_chain({escaper::url_start}), std::string(scheme) + "x"), blocked_url);
    EXPECT_EQ(
        run(make_chain({escaper::url_start}), std::string("\x01\x20") + std::string(scheme) + "x"),
        blocked_url);
  }
}

}  // namespace
}  // namespace tmpl::detail

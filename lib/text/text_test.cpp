#include "text/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "text/ascii.hpp"
#include "text/html.hpp"
#include "text/percent.hpp"
#include "text/width.hpp"

namespace {

using namespace std::string_view_literals;

TEST(Utf8, DecodesWellFormedAndCarriesBadBytesOneAtATime) {
  struct row {
    std::string_view bytes;
    char32_t code_point;
    int size;
    bool valid;
  };
  const row rows[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA1", U'\u00E1', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xE0\xA0\x80", U'\u0800', 3, true},  // the first of three bytes
      {"\xED\x9F\xBF", U'\uD7FF', 3, true},  // just below the surrogates
      {"\xEE\x80\x80", U'\uE000', 3, true},  // just above them
      {"\xF0\x90\x80\x80", U'\U00010000', 4, true},
      {"\xF0\x8F\xBF\xBF", 0xF0, 1, false},  // overlong, four bytes
      {"\x80", 0x80, 1, false},              // lone continuation
      {"\xC0\xAF", 0xC0, 1, false},          // overlong '/'
      {"\xE0\x80\xAF", 0xE0, 1, false},      // overlong, three bytes
      {"\xED\xA0\x80", 0xED, 1, false},      // surrogate D800
      {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
      {"\xC3", 0xC3, 1, false},              // truncated at the end
      {"\xE2\x82 ", 0xE2, 1, false},         // truncated before a space
      {"\xFF", 0xFF, 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.bytes)));
    const text::utf8_unit unit = text::decode_utf8(r.bytes);
    EXPECT_EQ(unit.code_point, r.code_point);
    EXPECT_EQ(unit.size, r.size);
    EXPECT_EQ(unit.valid, r.valid);
    EXPECT_EQ(text::utf8_sequence_length(r.bytes), r.valid ? static_cast<std::size_t>(r.size) : 0U);
  }
  EXPECT_EQ(text::utf8_sequence_length(""), 0U);
}

TEST(Utf8, EncodeRoundTripsEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    std::string bytes;
    text::append_utf8(bytes, cp);
    const text::utf8_unit unit = text::decode_utf8(bytes);
    ASSERT_TRUE(unit.valid) << static_cast<unsigned>(cp);
    ASSERT_EQ(unit.code_point, cp) << static_cast<unsigned>(cp);
    ASSERT_EQ(unit.size, bytes.size());
  }
}

TEST(Lowercase, SimpleMappingFromTheCharacterDatabase) {
  struct row {
    char32_t upper;
    char32_t lower;
  };
  const row rows[] = {
      {U'A', U'a'},
      {U'Z', U'z'},
      {U'a', U'a'},
      {U'@', U'@'},
      {U'[', U'['},
      {U'\u00C1', U'\u00E1'},
      {U'\u00D7', U'\u00D7'},  // multiplication sign sits inside the Latin-1 capitals
      {U'\u0130', U'i'},       // simple mapping, not the special-casing "i" + dot
      {U'\u0100', U'\u0101'},  // alternating runs of Latin Extended-A
      {U'\u0101', U'\u0101'},
      {U'\u03A3', U'\u03C3'},
      {U'\u0410', U'\u0430'},
      {U'\u212A', U'k'},  // KELVIN SIGN
      {U'\u1E9E', U'\u00DF'},
      {U'\U00010400', U'\U00010428'},
      {U'\U0001E900', U'\U0001E922'},
      {U'\u4E00', U'\u4E00'},
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.upper));
    EXPECT_EQ(text::simple_lowercase(r.upper), r.lower);
  }
}

TEST(Lowercase, ToLowerKeepsInvalidBytesAndLength) {
  EXPECT_EQ(text::to_lower(""), "");
  EXPECT_EQ(text::to_lower("RUA das FLORES"), "rua das flores");
  EXPECT_EQ(text::to_lower("AVEN\xC4\xB0"
                           "DA"),
            "avenida");
  EXPECT_EQ(text::to_lower("\xC3\x81gua"), "\xC3\xA1gua");
  // Bad bytes pass through untouched and do not swallow what follows them.
  EXPECT_EQ(text::to_lower("A\xFF"
                           "B\xC3"
                           "C\xC0\x80"),
            "a\xFF"
            "b\xC3"
            "c\xC0\x80"sv);
}

TEST(Width, ColumnsOnATerminal) {
  const struct {
    char32_t cp;
    std::size_t width;
  } rows[] = {
      {U'a', 1},           // ASCII
      {U'\u00E7', 1},      // c with cedilla, precomposed
      {U'\u4E2D', 2},      // CJK ideograph
      {U'\uFF21', 2},      // fullwidth A
      {U'\u0301', 0},      // combining acute accent
      {U'\U0001F600', 2},  // emoji
      {U'\u0007', 0},      // control
      {U'\u200B', 0},      // zero width space, a format character
      {U'\u00AD', 1},      // soft hyphen: a format character that prints
      {U'\u0600', 1},      // Arabic number sign: likewise
      {U'\u302A', 0},      // a nonspacing mark that is also wide combines all the same
      {U'\U0002FFFD', 2},  // unassigned in plane 2, wide by default
      {U'\U0010FFFF', 1},  // the last code point, past every range
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.cp));
    EXPECT_EQ(text::display_width(r.cp), r.width);
  }
}

TEST(Split, FirstPiece) {
  EXPECT_EQ(text::first_piece("rua das flores", ' '), "rua");
  EXPECT_EQ(text::first_piece("rodovia", ' '), "rodovia");
  EXPECT_EQ(text::first_piece(" rua", ' '), "");
  EXPECT_EQ(text::first_piece("", ' '), "");
  EXPECT_EQ(text::first_piece("rua\tdas flores", ' '), "rua\tdas");
}

TEST(Ascii, ClassesAreAsciiOnlyForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);  // negative for bytes >= 0x80 where char is signed
    SCOPED_TRACE(b);
    const bool digit = b >= '0' && b <= '9';
    const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const bool hex = digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    EXPECT_EQ(text::ascii::is_digit(c), digit);
    EXPECT_EQ(text::ascii::is_alpha(c), alpha);
    EXPECT_EQ(text::ascii::is_alnum(c), digit || alpha);
    EXPECT_EQ(text::ascii::is_hex(c), hex);
    EXPECT_EQ(text::ascii::hex_value(c), !hex ? -1 : digit ? b - '0' : (b | 0x20) - 'a' + 10);
    EXPECT_EQ(text::ascii::is_alpha(static_cast<char32_t>(b + 0x100)), false);
    const bool space = b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
    EXPECT_EQ(text::ascii::is_whitespace(c), space);
    EXPECT_EQ(text::ascii::to_lower(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c);
    EXPECT_EQ(text::ascii::to_lower(static_cast<char32_t>(b + 0x100)),
              static_cast<char32_t>(b + 0x100));
  }
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(text::ascii::hex_value(text::ascii::hex_digit(v)), static_cast<int>(v));
    EXPECT_EQ(text::ascii::hex_value(text::ascii::hex_digit_lower(v)), static_cast<int>(v));
    EXPECT_EQ(text::ascii::to_lower(text::ascii::hex_digit(v)), text::ascii::hex_digit_lower(v));
    EXPECT_EQ(text::ascii::hex_digit(v) == text::ascii::hex_digit_lower(v), v < 10);
  }
}

TEST(Ascii, CaseInsensitiveCompareAndTrim) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool starts;
  } rows[] = {
      {"Content-Length", "content-length", true, true},
      {"CHUNKED", "chunked", true, true},
      {"chunked", "CHUNKED", true, true},
      {"chunkedx", "chunked", false, true},
      {"chunk", "chunked", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // only A-Z fold
      {"", "", true, true},
      {"a", "", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + std::string(r.b));
    EXPECT_EQ(text::ascii::iequals(r.a, r.b), r.equal);
    EXPECT_EQ(text::ascii::istarts_with(r.a, r.b), r.starts);
  }
  EXPECT_EQ(text::ascii::trim_whitespace(" \t\n\f\ra b\r\n"), "a b");
  EXPECT_EQ(text::ascii::trim_whitespace("\va\v"), "\va\v");  // vertical tab is not HTML space
  EXPECT_EQ(text::ascii::trim_whitespace(" \t "), "");
}

TEST(Percent, EncodesWhatTheCallerRefusesAndDecodesStrictly) {
  std::string out = "/";
  text::append_percent_encoded(out, std::string_view("a b/\xC3\xA9%\0", 8),
                               [](char c) { return text::ascii::is_alnum(c) || c == '/'; });
  EXPECT_EQ(out, "/a%20b/%C3%A9%25%00");

  const struct {
    std::string_view in;
    bool ok;
    std::string_view out;  // what is written, also when decoding stops
  } rows[] = {
      {"a%20b%2Fc", true, "a b/c"}, {"%c3%A9", true, "\xC3\xA9"},
      {"plain", true, "plain"},     {"", true, ""},
      {"a%2", false, "a"},          {"a%zz", false, "a"},
      {"a%", false, "a"},           {"%41%", false, "A"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string decoded;
    EXPECT_EQ(text::append_percent_decoded(decoded, r.in), r.ok);
    EXPECT_EQ(decoded, r.out);
  }
  for (int b = 0; b < 128; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(
        text::is_url_unreserved(c),
        text::ascii::is_alnum(c) || std::string_view("-._~").find(c) != std::string_view::npos);
    EXPECT_EQ(text::is_url_sub_delim(c),
              std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos);
    EXPECT_EQ(text::is_url_gen_delim(c),
              std::string_view(":/?#[]@").find(c) != std::string_view::npos);
  }
  EXPECT_TRUE(text::starts_with_percent_escape("%aF.."));
  EXPECT_FALSE(text::starts_with_percent_escape("%a"));
  EXPECT_FALSE(text::starts_with_percent_escape("x%41"));
}

TEST(Html, EscapesTheFiveCharacters) {
  std::string out = "<p>";
  text::append_html_escaped(out, "Tom & \"Jerry\" <b>'s</b> caf\xC3\xA9");
  EXPECT_EQ(out, "<p>Tom &amp; &#34;Jerry&#34; &lt;b&gt;&#39;s&lt;/b&gt; caf\xC3\xA9");
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(text::html_reference(c).empty(),
              std::string_view("&<>\"'").find(c) == std::string_view::npos)
        << b;
  }
}

}  // namespace

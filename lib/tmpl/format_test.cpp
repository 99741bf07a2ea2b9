/*
 * Runs tables of format strings and values through the printf-style and print-style formatters and
 * compares the whole output with the expected text, for good input and for mistakes. Small helpers
 * build the values, and a callback appends each piece of output to a std::string. The last test
 * instead parses and executes a template, and reads the counter kept by the replaced global
 * operator new before and after repeated runs.
 */
#include "tmpl/format.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "tmpl/tmpl.hpp"

// Every heap allocation of the program is counted, so that a test can see that rendering the
// common calls takes none.
namespace {
// Constant-initialised, as the atomic's constructor is constexpr, so allocations made by other
// static objects during start-up already find a valid counter.
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  // Relaxed order is enough: only the total matters, and no other data is published through the
  // counter.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for no bytes
  // asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  // This form of operator new may not return null, so running out of memory ends the program
  // instead of throwing std::bad_alloc.
  std::abort();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// Replaced together with the unsized form, so that whichever one the compiler picks hands memory
// from malloc back to free. The size is not needed for that.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using tmpl::detail::value;

// Its members differ in kind, so one verb can suit one and not the other: %d on pair_data gives
// {%!d(string=x<y) 7}.
struct pair_record {
  std::string A;
  int B = 0;
};
BOOST_DESCRIBE_STRUCT(pair_record, (), (A, B))

const pair_record pair_data{"x<y", 7};
const std::vector<int> numbers{1, -2, 30};
const std::vector<std::string> words{"a", "b c"};

// Sets the kind and the raw 64 bits directly, because the upper half of the unsigned range does
// not fit the int64_t that i() takes.
value uint_value(std::uint64_t n) {
  value v;
  v.k = value::kind::unsigned_integer;
  v.n = n;
  return v;
}
// The value refers to the container through a pointer instead of owning its elements, so pass one
// that outlives the value, such as the constants above.
value sequence_of(const auto& c) {
  value v;
  tmpl::detail::make_value(c, v);
  return v;
}
value i(std::int64_t n) {
  return value::of_integer(n);
}
value s(std::string_view t) {
  return value::of_string(t);
}
value d(double x) {
  return value::of_float(x);
}
value b(bool x) {
  return value::of_bool(x);
}

// The string travels as an untyped pointer that the callback casts back, so it must outlive the
// returned object. Pieces are appended, so a reused string has to be cleared first.
tmpl::detail::text_out to(std::string& out) {
  return {&out,
          [](void* t, std::string_view piece) { static_cast<std::string*>(t)->append(piece); }};
}

// The span views the initializer list's own array, which lives until the caller's full expression
// ends and so covers the whole format call.
std::string printf_of(std::string_view format, std::initializer_list<value> values) {
  std::string out;
  tmpl::detail::format_printf(format, std::span(values.begin(), values.size()), to(out));
  return out;
}

struct row {
  const char* format;
  std::vector<value> values;
  std::string want;
};

// Width counts the sign but not a base prefix: %+05d of -7 gives -0007, while %#08x of 255 gives
// 0x and then eight digits. A precision on an integer sets its least number of digits and turns
// zero padding into spaces, so %08.3d of 7 is five spaces and 007; with precision 0, the number 0
// writes no digit at all.
TEST(Formatting, VerbsFlagsWidthAndPrecision) {
  const value max_u = uint_value(std::numeric_limits<std::uint64_t>::max());
  // Its magnitude, 9223372036854775808, does not fit int64_t, so plain negation before writing the
  // digits would overflow.
  const value min_i = i(std::numeric_limits<std::int64_t>::min());
  // Rounding works on the exact binary value, with ties going to the even digit: 2.675 is stored
  // slightly below that, so %.2f gives 2.67, and %.0f of 2.5 gives 2. In %[3]*.[2]*[1]f the width
  // 6 comes from the third value, the precision 2 from the second and the number 12 from the
  // first.
  const row rows[] = {
      // Text and %%.
      {"plain", {}, "plain"},
      {"100%% %5%", {}, "100% %"},
      // Integers in every base, signs, # forms and zero padding.
      {"%d|%5d|%-5d|%05d|%+d|% d|%+05d",
       {i(42), i(42), i(42), i(-42), i(42), i(42), i(-7)},
       "42|   42|42   |-0042|+42| 42|-0007"},
      {"%.3d|%8.3d|%08.3d|%.0d|%5.0d|%.0d",
       {i(7), i(-7), i(7), i(0), i(0), i(1)},
       "007|    -007|     007||     |1"},
      {"%b|%#b|%o|%#o|%#o|%O|%x|%X|%#x|%#X|%#08x",
       {i(5), i(5), i(8), i(8), i(0), i(8), i(255), i(255), i(255), i(-255), i(255)},
       "101|0b101|10|010|0|0o10|ff|FF|0xff|-0XFF|0x000000ff"},
      {"%d %x %d %v",
       {max_u, max_u, min_i, min_i},
       "18446744073709551615 ffffffffffffffff -9223372036854775808 -9223372036854775808"},
      {"%v|%#v|%#v", {uint_value(10), uint_value(255), i(-3)}, "10|0xff|-3"},
      // Characters and code points.
      {"%c|%c|%5c|%-3c|%c|%c",
       {i('a'), i(0xE1), i('z'), i('y'), i(0x110000), i(0xD800)},
       "a|\xC3\xA1|    z|y  |\xEF\xBF\xBD|\xEF\xBF\xBD"},
      {"%q|%q|%q|%q|%+q|%q",
       {i('a'), i('\''), i('"'), i('\n'), i(0xE1), i(1)},
       "'a'|'\\''|'\"'|'\\n'|'\\u00e1'|'\\x01'"},
      {"%U|%#U|%.6U|%#U|%U",
       {i(0x41), i(0xE1), i(0x41), i(0x2028), i(-1)},
       "U+0041|U+00E1 '\xC3\xA1'|U+000041|U+2028|U+FFFFFFFFFFFFFFFF"},
      // Strings: width and precision count characters; %q and %x.
      {"%s|%5s|%-5s|%.2s|%05s|%.1s|%4s",
       {s("ab"), s("ab"), s("ab"), s("abc"), s("ab"), s("\xC3\xA1x"), s("\xC3\xA1")},
       "ab|   ab|ab   |ab|000ab|\xC3\xA1|   \xC3\xA1"},
      {"%q|%#q|%#q|%+q|%q|%q|%8q",
       {s("a\"b\\"), s("a\"b"), s("a`b"), s("\xC3\xA1"), s("\xFF\t\x7F\u2028"), s("\U0001F600\x01"),
        s("ab")},
       "\"a\\\"b\\\\\"|`a\"b`|\"a`b\"|\"\\u00e1\"|\"\\xff\\t\\x7f\\u2028\"|"
       "\"\xF0\x9F\x98\x80\\x01\"|    \"ab\""},
      {"%x|%X|% x|%# x|%#x|%.2x|%6x|%-6x.|%x.",
       {s("Hi\xFF"), s("Hi"), s("abc"), s("ab"), s("ab"), s("abc"), s("a"), s("a"), s("")},
       "4869ff|4869|61 62 63|0x61 0x62|0x6162|6162|    61|61    .|."},
      // Floats: %v in the shortest form that reads back; %e %f %g with precisions.
      {"%v|%v|%v|%v|%v|%v",
       {d(1.5), d(1e21), d(1e20), d(0.0001), d(1e-5), d(-0.0)},
       "1.5|1e+21|100000000000000000000|0.0001|1e-05|-0"},
      {"%e|%E|%.2e|%.0e|%e",
       {d(1234.5678), d(1234.5678), d(1234.5678), d(15.0), d(0.0)},
       "1.234568e+03|1.234568E+03|1.23e+03|2e+01|0.000000e+00"},
      {"%f|%F|%.2f|%.0f|%8.3f|%-8.2f|%08.3f|%+.1f|% .1f",
       {d(3.14159), d(3.14159), d(2.675), d(2.5), d(-3.14159), d(1.5), d(-3.14159), d(1.0), d(1.0)},
       "3.141590|3.141590|2.67|2|  -3.142|1.50    |-003.142|+1.0| 1.0"},
      {"%g|%g|%g|%g|%G|%.3g|%.3g|%.3g|%.10g|%g",
       {d(100000), d(1e6), d(123456789.0), d(1e-5), d(1e-7), d(1.0), d(1234.0), d(0.00012345),
        d(1.0 / 3), d(0.0)},
       "100000|1e+06|1.23456789e+08|1e-05|1E-07|1|1.23e+03|0.000123|0.3333333333|0"},
      {"%#g|%#.3g|%#e|%#.0f|%#v",
       {d(1.0), d(2.0), d(1.0), d(3.0), d(1.0)},
       "1.00000|2.00|1.000000e+00|3.|1"},
      {"%v|%f|%+f|% v|%5v|%05v|%-5v|%.2v",
       {d(std::numeric_limits<double>::infinity()), d(-std::numeric_limits<double>::infinity()),
        d(std::numeric_limits<double>::quiet_NaN()), d(std::numeric_limits<double>::quiet_NaN()),
        d(std::numeric_limits<double>::quiet_NaN()), d(std::numeric_limits<double>::infinity()),
        d(1.5), d(3.14159)},
       "+Inf|-Inf|+NaN| NaN|  NaN| +Inf|1.5  |3.1"},
      {"%b|%b|%x|%X|%.1x|%x|%x",
       {d(1.0), d(0.0), d(1.5), d(-1.0), d(1.96875), d(0.0), d(4.9e-324)},
       "4503599627370496p-52|0p-1074|0x1.8p+00|-0X1P+00|0x1.0p+01|0x0p+00|0x1p-1074"},
      // Booleans, records and sequences: the verb applies to each member.
      {"%t|%v|%6t|%-6t.", {b(true), b(false), b(true), b(false)}, "true|false|  true|false ."},
      {"%v|%+v|%#v|%d|%x",
       {tmpl::detail::record_value(pair_data), tmpl::detail::record_value(pair_data),
        tmpl::detail::record_value(pair_data), tmpl::detail::record_value(pair_data),
        tmpl::detail::record_value(pair_data)},
       "{x<y 7}|{A:x<y B:7}|{A:\"x<y\", B:7}|{%!d(string=x<y) 7}|{783c79 7}"},
      {"%v|%d|%03d|%q|%x|%#v",
       {sequence_of(numbers), sequence_of(numbers), sequence_of(numbers), sequence_of(words),
        sequence_of(words), sequence_of(numbers)},
       "[1 -2 30]|[1 -2 30]|[001 -02 030]|[\"a\" \"b c\"]|[61 622063]|{1, -2, 30}"},
      // Argument indexes and * for width and precision.
      {"%[2]d %[1]d", {i(1), i(2)}, "2 1"},
      {"%[2]d %d", {i(1), i(2), i(8)}, "2 8"},
      {"%[3]*.[2]*[1]f|%[1]d", {d(12.0), i(2), i(6)}, " 12.00|%!d(float64=12)"},
      {"%d %[1]x %#[1]o %[1]*[1]d %[1]*d", {i(4)}, "4 4 04    4 %!d(MISSING)"},
      {"%*d|%-*d.|%*d|%.*d",
       {i(4), i(7), i(-4), i(7), i(3), i(7), i(2), i(7)},
       "   7|7   .|  7|07"},
  };
  // The sink only appends, so each row gets a fresh string. EXPECT_EQ does not leave the loop, so
  // one failing row, named by its format, does not hide the others.
  for (const row& r : rows) {
    std::string out;
    tmpl::detail::format_printf(r.format, r.values, to(out));
    EXPECT_EQ(out, r.want) << r.format;
  }
}

// What a mistake writes in place of the verb; the rest of the text is kept.
TEST(Formatting, MistakesWriteTheirErrorForms) {
  value unsupported;
  unsupported.k = value::kind::unsupported;
  // A wrong verb still uses up its value and keeps the width, so %5d of "ab" pads inside the error
  // form. A bad asterisk value is used up too, and the verb then formats the next value without
  // it: "x" and 1 under %*d give %!(BADWIDTH)1. A negative asterisk is an error only as a
  // precision; as a width it means left alignment.
  const row rows[] = {
      {"%d", {s("abc")}, "%!d(string=abc)"},
      {"%s|%t|%d|%x|%c",
       {i(3), i(3), b(true), b(false), d(1.5)},
       "%!s(int=3)|%!t(int=3)|%!d(bool=true)|%!x(bool=false)|%!c(float64=1.5)"},
      {"%d", {uint_value(3)}, "3"},
      {"%s", {uint_value(3)}, "%!s(uint=3)"},
      {"%5d", {s("ab")}, "%!d(string=   ab)"},
      {"%z %!", {i(1), i(2)}, "%!z(int=1) %!!(int=2)"},
      {"%\xC3\xA9", {i(1)}, "%!\xC3\xA9(int=1)"},
      {"%\xFF", {i(1)}, "%!\xEF\xBF\xBD(int=1)"},
      {"%d %d", {i(1)}, "1 %!d(MISSING)"},
      {"%s", {}, "%!s(MISSING)"},
      {"%d", {i(1), i(3)}, "1%!(EXTRA int=3)"},
      {"x", {s("a"), d(2.5), value{}}, "x%!(EXTRA string=a, float64=2.5, <nil>)"},
      {"%[2]d", {i(1), i(2)}, "2"},  // an index chose the order: nothing counts as extra
      {"%v|%d", {value{}, value{}}, "<nil>|%!d(<nil>)"},
      {"%v|%d", {unsupported, unsupported}, "%!v(unsupported)|%!d(unsupported)"},
      {"%", {}, "%!(NOVERB)"},
      {"abc%-5", {i(1)}, "abc%!(NOVERB)%!(EXTRA int=1)"},
      {"%*d", {s("x"), i(1)}, "%!(BADWIDTH)1"},
      {"%*d", {i(10000000), i(1)}, "%!(BADWIDTH)1"},
      {"%.*d", {i(-1), i(1)}, "%!(BADPREC)1"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      {"%[0]d|%[3]d|%[x]d|%[1]2d|%[1].2d|%[1",
       {i(1), i(2)},
       "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!(NOVERB)"},
      {"%99999999d|%.99999999d", {i(1), i(2)}, "%!(BADWIDTH)1|%!(BADPREC)2"},
  };
  for (const row& r : rows) {
    std::string out;
    tmpl::detail::format_printf(r.format, r.values, to(out));
    EXPECT_EQ(out, r.want) << r.format;
  }
}

// The print form puts a space between two neighbours only when neither is a string, so 2, "x", 3
// join as 2x3 while 3 and true stay apart. The println form separates all of them and ends with a
// newline, even with no values.
TEST(Formatting, PrintAndPrintlnJoinDefaultForms) {
  struct print_row {
    std::vector<value> values;
    std::string print;
    std::string println;
  };
  const print_row rows[] = {
      {{}, "", "\n"},
      {{s("a"), s("b")}, "ab", "a b\n"},
      {{i(1), i(2), s("x"), i(3), b(true), d(0.5)}, "1 2x3 true 0.5", "1 2 x 3 true 0.5\n"},
      {{s("n="), i(-1), s("!")}, "n=-1!", "n= -1 !\n"},
      {{tmpl::detail::record_value(pair_data), sequence_of(numbers)},
       "{x<y 7} [1 -2 30]",
       "{x<y 7} [1 -2 30]\n"},
      {{value{}, i(1)}, "<nil> 1", "<nil> 1\n"},
  };
  for (const print_row& r : rows) {
    std::string out;
    tmpl::detail::format_print(r.values, false, to(out));
    EXPECT_EQ(out, r.print);
    out.clear();
    tmpl::detail::format_print(r.values, true, to(out));
    EXPECT_EQ(out, r.println);
  }
}

// Output longer than the formatter's own buffer, and widths and precisions near the bound,
// arrive whole.
TEST(Formatting, LongOutputArrivesWhole) {
  const std::string long_text(1000, 'a');
  EXPECT_EQ(printf_of("%s|%s", {s(long_text), s(long_text)}), long_text + "|" + long_text);
  EXPECT_EQ(printf_of("%2000d", {i(1)}), std::string(1999, ' ') + "1");
  EXPECT_EQ(printf_of("%.1000f", {d(0.5)}).size(), 1002U);
  // One digit, the point, 2000 decimals and the five characters of e+300 make 2007.
  EXPECT_EQ(printf_of("%.2000e", {d(1e300)}).size(), 2007U);
  // A precision beyond the shortest form shows the exact binary value of 0.1, whose digits go on
  // with 555 after sixteen zeros.
  EXPECT_EQ(printf_of("%.1000g", {d(0.1)}).substr(0, 22), "0.10000000000000000555");
  // The whole part of 1e308 has 309 digits; the point and 400 decimals add 401.
  EXPECT_EQ(printf_of("%.400f", {d(1e308)}).size(), 309U + 401U);
  // The precision of %g counts significant digits, so one before the point leaves 29, and the #
  // flag keeps them although they are zeros.
  EXPECT_EQ(printf_of("%#.30g", {d(1.0)}), "1." + std::string(29, '0'));
}

struct ficha {
  std::string Nome;
  int Idade = 0;
  double Saldo = 0;
};
BOOST_DESCRIBE_STRUCT(ficha, (), (Nome, Idade, Saldo))

// The calls of a page — printf of a few numbers and strings, print, println, the escaping
// functions — format into the execution's own space: a render allocates nothing.
TEST(Formatting, RenderingTheCommonCallsAllocatesNothing) {
  tmpl::set s;
  ASSERT_FALSE(s.parse("t",
                       "<p title=\"{{printf \"%s (%d)\" .Nome .Idade}}\">"
                       "{{printf \"%-10s|%05d|%8.2f|%x|%q|%v\" .Nome .Idade .Saldo .Idade .Nome "
                       ".Saldo}}{{print .Nome 1 2}}{{println .Idade}}{{html .Nome 3}}"
                       "{{js .Nome | printf \"%s\"}}</p><script>var a = "
                       "{{printf \"%d:%s\" .Idade .Nome}};</script><a href=\"/b?q="
                       "{{urlquery .Nome}}&n={{printf \"%+d\" .Idade}}\">x</a>"));
  const ficha f{"Maria <da> Concei\xC3\xA7\xC3\xA3o", 42, 1234.5};
  std::string out;
  // Reserved before counting starts, so that growth of the output string is not charged to the
  // renders; clear() in the loop keeps the capacity.
  out.reserve(4096);
  ASSERT_FALSE(s.execute("t", f, tmpl::sink(out)));  // prepares the template
  // Taken after the first execution, which does the one-time work. The counter is program-wide, so
  // anything added to the loop that allocates would count as well.
  const std::uint64_t before = allocations.load();
  for (int i = 0; i < 10; ++i) {
    out.clear();
    ASSERT_FALSE(s.execute("t", f, tmpl::sink(out)));
  }
  EXPECT_EQ(allocations.load() - before, 0U);
  // Guards against a count of zero reached by writing nothing: 1234.5 under %8.2f must appear as
  // 1234.50.
  EXPECT_NE(out.find("1234.50"), std::string::npos) << out;
}

}  // namespace

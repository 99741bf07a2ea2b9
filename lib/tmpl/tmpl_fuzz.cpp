// Parses arbitrary bytes as a set of template files and executes each file's template against
// a small record. Any input must end in a result or an error value: no crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>

#include "tmpl/tmpl.hpp"

namespace {

struct inner {
  std::string Text;
  int N = 0;
};
BOOST_DESCRIBE_STRUCT(inner, (), (Text, N))

struct record {
  std::string Name;
  std::string Url;
  bool Flag = false;
  int Count = 0;
  inner Sub;
  std::map<std::string, inner> Map;
  std::unordered_map<int, std::string> Codes;
  std::vector<std::string> List;
  const inner* Ptr = nullptr;
  const inner* Null = nullptr;
  std::optional<double> Real;
  tmpl::trusted_html Html;
  tmpl::trusted_url Link;
};
BOOST_DESCRIBE_STRUCT(record, (),
                      (Name, Url, Flag, Count, Sub, Map, Codes, List, Ptr, Null, Real, Html, Link))

std::size_t count(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Files are separated by NUL bytes: a.html, b.html, ...
  tmpl::set set;
  // Functions of the program's own: a text result, and one that may fail.
  if (set.function("up", [](std::string_view s) { return std::string(s) + "<up>"; }) ||
      set.function("half", [](int n) -> tmpl::result<int> {
        if (n % 2 != 0) {
          return tmpl::function_error{"odd"};
        }
        return n / 2;
      })) {
    std::abort();
  }
  std::string names[4];
  std::size_t files = 0;
  std::size_t start = 0;
  while (files < 4 && start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos || files == 3) {
      end = input.size();
    }
    names[files] = std::string(1, static_cast<char>('a' + files)) + ".html";
    if (const auto err = set.parse(names[files], input.substr(start, end - start))) {
      // The excerpt reads any source line, invalid UTF-8 and control characters included,
      // and always has its caret.
      if (err->excerpt().find('^') == std::string::npos) {
        std::abort();
      }
      return 0;
    }
    ++files;
    start = end + 1;
  }
  // Calls that fan out may legitimately take exponential time to run; the harness keeps to
  // inputs with few call sites, and with one only when print can build ever new values.
  const std::size_t calls = count(input, "template") + count(input, "block");
  if (calls > (count(input, "print") > 0 ? 1 : 3)) {
    return 0;
  }
  static const inner pointee{"-->", -1};
  const record r{"A <b>\"&'`\\ \xE2\x80\xA8 \xFF",
                 "javascript:alert(1)",
                 true,
                 7,
                 inner{"</script><!--", 0},
                 {{"b", {"<b>", 2}}, {"a", {"'a'", 1}}},
                 {{3, "three"}, {-1, "</style>"}},
                 {"x", "\"y\"", "</script>"},
                 &pointee,
                 nullptr,
                 -0.5,
                 tmpl::trusted_html{"<b>x</b>"},
                 tmpl::trusted_url{"javascript:go()"}};
  std::size_t total = 0;
  auto counter = [&total](std::string_view piece) { total += piece.size(); };
  for (std::size_t i = 0; i < files; ++i) {
    for (int round = 0; round < 2; ++round) {
      if (const auto err = set.execute(names[i], r, tmpl::sink(counter))) {
        (void)err->excerpt();
      }
    }
  }
  return 0;
}

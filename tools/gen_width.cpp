// Writes the display width table of lib/text as C++ source from three files of the Unicode
// Character Database: UnicodeData.txt (general category), EastAsianWidth.txt and PropList.txt
// (Prepended_Concatenation_Mark).
//
//   gen_width UCD_DIR OUT.cpp          write the table
//   gen_width --check UCD_DIR OUT.cpp  exit 1 if OUT.cpp differs from a fresh one
//
// Exits 77 (CTest's skip code) with --check when one of the files is not installed.
//
// Width 2: East_Asian_Width Wide or Fullwidth. Width 0: general categories Mn, Me, Cc and Cf,
// which print nothing of their own; the Cf characters that do print a mark (the soft hyphen and
// the prepended concatenation marks such as U+0600 ARABIC NUMBER SIGN) stay 1. A mark that is
// also Wide (U+302A..U+302D, U+3099..U+309A) combines with the character before it: 0. Every
// other code point, assigned or not, is 1.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "generated_file.hpp"

namespace {

constexpr std::uint32_t code_point_count = 0x110000;

struct range {
  std::uint32_t first;
  std::uint32_t last;
  unsigned width;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::uint32_t> parse_hex(std::string_view field) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, 16);
  if (ec != std::errc() || end != field.data() + field.size() || field.empty() ||
      value >= code_point_count) {
    return std::nullopt;
  }
  return value;
}

/// Reads "XXXX" or "XXXX..YYYY".
std::optional<range> parse_code_points(std::string_view field) {
  field = trim(field);
  const std::size_t dots = field.find("..");
  const auto first = parse_hex(field.substr(0, dots));
  const auto last = dots == std::string_view::npos ? first : parse_hex(field.substr(dots + 2));
  if (!first || !last || *last < *first) {
    return std::nullopt;
  }
  return range{*first, *last, 0};
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t semi = line.find(';', start);
    fields.push_back(line.substr(start, semi - start));
    if (semi == std::string_view::npos) {
      return fields;
    }
    start = semi + 1;
  }
}

/// Calls `each(fields)` for every line of a UCD file that holds data, with its "#" comment cut
/// off when the file has them; returns the 1-based number of the first line `each` refuses,
/// or 0.
template <typename F>
std::size_t for_each_record(std::string_view data, bool comments, F each) {
  std::size_t line_no = 0;
  while (!data.empty()) {
    ++line_no;
    const std::size_t eol = data.find('\n');
    std::string_view line = data.substr(0, eol);
    data.remove_prefix(eol == std::string_view::npos ? data.size() : eol + 1);
    line = trim(comments ? line.substr(0, line.find('#')) : line);
    if (!line.empty() && !each(split_fields(line))) {
      return line_no;
    }
  }
  return 0;
}

struct source {
  std::string path;
  std::string data;
};

struct failure {
  std::string path;
  std::size_t line;
  const char* what;
};

/// Fills `width` (one entry per code point) from the three files.
std::optional<failure> compute_widths(const source& unicode_data, const source& east_asian,
                                      const source& prop_list, std::vector<unsigned>& width) {
  width.assign(code_point_count, 1);

  // Unlisted code points in these blocks and planes are Wide (EastAsianWidth.txt's header);
  // the listed values below override this.
  const range wide_defaults[] = {{0x3400, 0x4DBF, 2},
                                 {0x4E00, 0x9FFF, 2},
                                 {0xF900, 0xFAFF, 2},
                                 {0x20000, 0x2FFFD, 2},
                                 {0x30000, 0x3FFFD, 2}};
  for (const range& r : wide_defaults) {
    for (std::uint32_t cp = r.first; cp <= r.last; ++cp) {
      width[cp] = r.width;
    }
  }
  std::size_t bad = for_each_record(east_asian.data, true, [&](const auto& fields) {
    const auto cps = fields.size() == 2 ? parse_code_points(fields[0]) : std::nullopt;
    if (!cps) {
      return false;
    }
    const std::string_view value = trim(fields[1]);
    for (std::uint32_t cp = cps->first; cp <= cps->last; ++cp) {
      width[cp] = value == "W" || value == "F" ? 2 : 1;
    }
    return true;
  });
  if (bad != 0) {
    return failure{east_asian.path, bad, "expected a code point or range and a width"};
  }

  // A range of UnicodeData.txt is a "<..., First>" line followed by its "<..., Last>" line.
  std::optional<std::uint32_t> range_first;
  bad = for_each_record(unicode_data.data, false, [&](const auto& fields) {
    const auto cp = fields.size() >= 15 ? parse_hex(fields[0]) : std::nullopt;
    if (!cp) {
      return false;
    }
    const std::string_view name = fields[1];
    if (name.ends_with(", First>")) {
      range_first = *cp;
      return true;
    }
    const std::uint32_t first = name.ends_with(", Last>") && range_first ? *range_first : *cp;
    range_first.reset();
    const std::string_view category = fields[2];
    if (category == "Mn" || category == "Me" || category == "Cc" || category == "Cf") {
      for (std::uint32_t c = first; c <= *cp; ++c) {
        width[c] = 0;
      }
    }
    return true;
  });
  if (bad != 0) {
    return failure{unicode_data.path, bad, "expected 15 fields with hexadecimal code points"};
  }

  // Printed as a hyphen where a line breaks at it, and as one by terminals everywhere.
  width[0x00AD] = 1;
  bad = for_each_record(prop_list.data, true, [&](const auto& fields) {
    const auto cps = fields.size() == 2 ? parse_code_points(fields[0]) : std::nullopt;
    if (!cps) {
      return false;
    }
    if (trim(fields[1]) == "Prepended_Concatenation_Mark") {
      for (std::uint32_t cp = cps->first; cp <= cps->last; ++cp) {
        width[cp] = 1;
      }
    }
    return true;
  });
  if (bad != 0) {
    return failure{prop_list.path, bad, "expected a code point or range and a property"};
  }
  return std::nullopt;
}

/// The ranges of width other than 1, in code point order, neighbours of equal width merged.
std::vector<range> make_ranges(const std::vector<unsigned>& width) {
  std::vector<range> ranges;
  for (std::uint32_t cp = 0; cp < code_point_count; ++cp) {
    if (width[cp] == 1) {
      continue;
    }
    if (!ranges.empty() && ranges.back().last + 1 == cp && ranges.back().width == width[cp]) {
      ranges.back().last = cp;
    } else {
      ranges.push_back({cp, cp, width[cp]});
    }
  }
  return ranges;
}

/// "15.0.0" from the first line "# EastAsianWidth-15.0.0.txt", or "".
std::string_view version_of(std::string_view east_asian) {
  constexpr std::string_view prefix = "# EastAsianWidth-";
  const std::string_view first = east_asian.substr(0, east_asian.find('\n'));
  if (!first.starts_with(prefix)) {
    return {};
  }
  const std::string_view rest = first.substr(prefix.size());
  const std::size_t end = rest.find(".txt");
  return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

std::string render(const std::vector<range>& ranges, std::string_view version) {
  std::ostringstream out;
  out << "// Generated by tools/gen_width from UnicodeData.txt, EastAsianWidth.txt and "
         "PropList.txt";
  if (!version.empty()) {
    out << "\n// (Unicode " << version << ")";
  }
  out << "; do not edit.\n"
      << "// " << ranges.size() << " ranges of width 0 or 2; every other code point is 1.\n"
      << "#include \"text/width_table.hpp\"\n\n"
      << "namespace text::detail {\n\n"
      << "// clang-format off\n"
      << "const width_range width_ranges[] = {\n";
  for (const range& r : ranges) {
    char line[80];
    std::snprintf(line, sizeof line, "    {0x%05X, 0x%05X, %u},\n", r.first, r.last, r.width);
    out << line;
  }
  out << "};\n"
      << "// clang-format on\n\n"
      << "const std::size_t width_range_count = sizeof width_ranges / sizeof width_ranges[0];\n"
      << "\n}  // namespace text::detail\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<tools::arguments> args =
      tools::parse_arguments(argc, argv, "gen_width [--check] UCD_DIR OUT.cpp");
  if (!args) {
    return 2;
  }
  const bool check = args->check;
  const std::string& ucd_dir = args->source;
  const std::string& out_path = args->out_path;
  source files[] = {{ucd_dir + "/UnicodeData.txt", {}},
                    {ucd_dir + "/EastAsianWidth.txt", {}},
                    {ucd_dir + "/PropList.txt", {}}};
  for (source& file : files) {
    auto data = tools::read_file(file.path);
    if (!data) {
      std::fprintf(stderr, "%s: cannot read\n", file.path.c_str());
      return check ? 77 : 1;
    }
    file.data = std::move(*data);
  }
  std::vector<unsigned> width;
  if (const auto failed = compute_widths(files[0], files[1], files[2], width)) {
    std::fprintf(stderr, "%s:%zu: %s\n", failed->path.c_str(), failed->line, failed->what);
    return 1;
  }
  const std::string table = render(make_ranges(width), version_of(files[1].data));
  return tools::write_or_check(out_path, table, check, ucd_dir);
}

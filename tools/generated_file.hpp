// What the generators of committed sources share: reading a source file, and writing the
// generated text or, with --check, comparing it with the committed one.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

/// The command line of a generator: [--check] SOURCE OUT.
struct arguments {
  bool check = false;
  std::string source;
  std::string out_path;
};

/// The arguments, or nothing after printing `usage` (which names the program and its SOURCE).
inline std::optional<arguments> parse_arguments(int argc, char** argv, const char* usage) {
  const bool check = argc == 4 && std::string_view(argv[1]) == "--check";
  if (argc != 3 && !check) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return std::nullopt;
  }
  return arguments{check, argv[check ? 2 : 1], argv[check ? 3 : 2]};
}

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Writes `text` to `out_path`; with `check`, compares it with what `out_path` holds instead.
/// Returns the exit status: 0, or 1 after a message naming the file (and, for a difference,
/// `source`, what the text was generated from).
inline int write_or_check(const std::string& out_path, const std::string& text, bool check,
                          const std::string& source) {
  if (check) {
    const std::optional<std::string> committed = read_file(out_path);
    if (!committed || *committed != text) {
      std::fprintf(stderr, "%s: differs from the table generated from %s\n", out_path.c_str(),
                   source.c_str());
      return 1;
    }
    return 0;
  }
  std::ofstream out(out_path, std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write\n", out_path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tools

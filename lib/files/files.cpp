#include "files/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace files {
namespace {

namespace fs = std::filesystem;

// Names are read and written as UTF-8 on every platform (a plain std::string path would use
// the Windows code page there).
#if defined(_WIN32)
// Windows names are UTF-16. The library's own conversions throw on what does not convert (a
// name holding a lone surrogate, bytes that are not UTF-8); the system's put U+FFFD instead,
// so such a name reads as one that cannot be opened. Names are far shorter than INT_MAX.
fs::path to_path(std::string_view utf8) {
  const int size = static_cast<int>(utf8.size());
  std::wstring wide(utf8.size(), L'\0');  // never more code units than bytes
  const int n =
      utf8.empty() ? 0 : MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), size);
  wide.resize(static_cast<std::size_t>(n));
  return fs::path(std::move(wide));
}

std::string to_utf8(const fs::path& p) {
  const std::wstring& wide = p.native();
  const int size = static_cast<int>(wide.size());
  std::string utf8(wide.size() * 3, '\0');  // at most three bytes per UTF-16 code unit
  const int n = wide.empty() ? 0
                             : WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(),
                                                   static_cast<int>(utf8.size()), nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(n));
  return utf8;
}
#else
fs::path to_path(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string to_utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
#endif

// The system's text for `ec`, with a lower-case first letter as in the rest of our messages.
std::string describe(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool matches(std::string_view pattern, std::string_view name) noexcept {
  // Greedy matching that remembers the last star: on a mismatch the star takes one more byte.
  // Every byte of the name is passed at most once per star, so there is no exponential case.
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::vector<std::string> list_matching(std::string_view folder, std::string_view pattern) {
  std::vector<std::string> names;
  std::error_code ec;
  const fs::path dir = folder.empty() ? fs::path(".") : to_path(folder);
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return {};
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return {};
    }
    std::string name = to_utf8(it->path().filename());
    if (matches(pattern, name)) {
      names.push_back(std::move(name));
    }
  }
  if (ec) {
    return {};
  }
  // std::string compares as unsigned char, which is byte order.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<error> read_file(std::string_view path, std::string& out) {
  const fs::path p = to_path(path);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec) {
    return error{"open", std::string(path), describe(ec)};
  }
  // Checked before opening: a folder opens and reads as empty with no error, and opening a
  // named pipe for reading waits for a writer.
  switch (st.type()) {
  case fs::file_type::regular: break;
  case fs::file_type::directory: return error{"read", std::string(path), "is a directory"};
  case fs::file_type::fifo:
    return error{"read", std::string(path), "is a named pipe, not a regular file"};
  case fs::file_type::block:
  case fs::file_type::character:
    return error{"read", std::string(path), "is a device, not a regular file"};
  case fs::file_type::socket:
    return error{"read", std::string(path), "is a socket, not a regular file"};
  default: return error{"read", std::string(path), "not a regular file"};
  }
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    const int e = errno;
    return error{"open", std::string(path),
                 e != 0 ? describe(std::error_code(e, std::generic_category())) : "cannot open"};
  }
  out.clear();
  // Sized at once, where growth would leave up to as much room again unused (a template is
  // held for the life of the program); a file that changes meanwhile still reads whole.
  if (const std::uintmax_t size = fs::file_size(p, ec); !ec) {
    out.reserve(static_cast<std::size_t>(size));
  }
  char buffer[16384];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return error{"read", std::string(path), "input/output error"};
  }
  return std::nullopt;
}

}  // namespace files

// The file-system steps of loading templates: list a folder's files whose name matches a
// wildcard, and read a whole file. Names and paths are UTF-8 byte strings; errors are values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

/// A failed file operation, e.g. "open index.html: no such file or directory".
struct error {
  std::string op;    // "open" or "read"
  std::string path;  // the file as the caller named it
  std::string text;  // what went wrong, lower case
  std::string message() const { return op + " " + path + ": " + text; }
};

/// Returns whether the whole of `name` matches `pattern`, byte for byte and case-sensitively.
/// In the pattern "*" matches any run of bytes (also none) and "?" exactly one byte; every other
/// byte matches only itself.
[[nodiscard]] bool matches(std::string_view pattern, std::string_view name) noexcept;

/// Returns the names (without the folder) of the entries of `folder` ("" means the working
/// directory) whose whole name matches `pattern`, sorted in ascending byte order. Subfolders are
/// not searched. Every matching entry is listed, whatever it is (a file, a link, a folder, a
/// pipe, a device): reading one that is not a file then reports it, instead of it silently
/// missing. A folder that cannot be opened or listed to the end yields no names.
[[nodiscard]] std::vector<std::string> list_matching(std::string_view folder,
                                                     std::string_view pattern);

/// Reads the whole file at `path` into `out` (replacing its contents). Fails with "open" when
/// the file cannot be found or opened, and with "read" when it is not a regular file (a folder,
/// a named pipe, a device: their type is checked without opening them) or reading stops early;
/// `out` is then unspecified.
[[nodiscard]] std::optional<error> read_file(std::string_view path, std::string& out);

}  // namespace files

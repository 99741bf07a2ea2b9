#include "files/files.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#  include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(Matches, WholeNameByteForByte) {
  struct row {
    std::string_view pattern;
    std::string_view name;
    bool expected;
  };
  const row rows[] = {
      {"*.html", "index.html", true},
      {"*.html", ".html", true},  // the star may match nothing
      {"*.html", "a.b.html", true},
      {"*.html", "INDEX.HTML", false},  // case-sensitive
      {"*.html", "index.Html", false},
      {"*.html", "index.html.bak", false},  // the whole name must match
      {"*.html", "index.htm", false},
      {"*.html", "xhtml", false},
      {"*.html", "", false},
      {"*.html", "p\xC3\xA1gina.html", true},
      {"?.html", "a.html", true},
      {"?.html", "ab.html", false},
      {"?.html", "\xC3\xA1.html", false},  // "?" is one byte, not one character
      {"??.html", "\xC3\xA1.html", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
      {"*", "", true},
      {"**", "x", true},
      {"", "", true},
      {"", "x", false},
      {"[a].html", "[a].html", true},  // brackets are plain bytes
      {"[a].html", "a.html", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.pattern)) + " " +
                 testing::PrintToString(std::string(r.name)));
    EXPECT_EQ(files::matches(r.pattern, r.name), r.expected);
  }
}

// A fresh folder under the system's temporary folder, removed at the end of the test.
class Folder : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ =
        fs::temp_directory_path() / ("files_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directory(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Names are UTF-8 here as in the library: a plain std::string path would use the Windows
  // code page there.
  static fs::path u8path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
  }
  static std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  }
  void write(const std::string& name, std::string_view bytes) {
    std::ofstream(dir_ / u8path(name), std::ios::binary) << bytes;
  }
  std::string path(const std::string& name) const { return utf8(dir_ / u8path(name)); }
  std::string dir() const { return utf8(dir_); }

  fs::path dir_;
};

TEST_F(Folder, ListsMatchingRegularFilesInByteOrder) {
  for (const char* name : {"b.html", "a.html", "Z.html", "\xC3\xA9.html", "INDEX.HTML", "x.htm",
                           "notes.txt", "a.html~", ".html"}) {
    write(name, "x");
  }
  fs::create_directory(dir_ / "folder.html");  // listed: reading it reports the folder
  fs::create_directory(dir_ / "sub");
  write("sub/inner.html", "x");  // subfolders are not searched
  const std::vector<std::string> expected = {".html",  "Z.html",      "a.html",
                                             "b.html", "folder.html", "\xC3\xA9.html"};
  EXPECT_EQ(files::list_matching(dir(), "*.html"), expected);
}

#ifndef _WIN32
TEST_F(Folder, LinksAndSpecialFiles) {
  write("target.txt", "x");
  fs::create_symlink("target.txt", dir_ / "link.html");       // link to a file: listed
  fs::create_symlink("missing.txt", dir_ / "dangling.html");  // reading it must fail: listed
  fs::create_symlink("loop.html", dir_ / "loop.html");        // ELOOP: listed
  fs::create_directory(dir_ / "d");
  fs::create_symlink("d", dir_ / "dirlink.html");  // link to a folder: listed, fails to read
  ASSERT_EQ(::mkfifo(path("pipe.html").c_str(), 0600), 0);  // must fail without blocking
  fs::create_symlink("pipe.html", dir_ / "pipelink.html");
  fs::create_symlink("/dev/null", dir_ / "device.html");
  write("\xFF.html", "x");  // not UTF-8, still a name
  const std::vector<std::string> expected = {"dangling.html", "device.html", "dirlink.html",
                                             "link.html",     "loop.html",   "pipe.html",
                                             "pipelink.html", "\xFF.html"};
  EXPECT_EQ(files::list_matching(dir(), "*.html"), expected);

  std::string bytes;
  EXPECT_EQ(files::read_file(path("link.html"), bytes), std::nullopt);
  EXPECT_EQ(bytes, "x");
  EXPECT_EQ(files::read_file(path("\xFF.html"), bytes), std::nullopt);

  struct row {
    const char* name;
    std::string message;
  };
  const row rows[] = {
      {"dangling.html", "open " + path("dangling.html") + ": no such file or directory"},
      {"loop.html", "open " + path("loop.html") + ": too many levels of symbolic links"},
      {"dirlink.html", "read " + path("dirlink.html") + ": is a directory"},
      {"pipe.html", "read " + path("pipe.html") + ": is a named pipe, not a regular file"},
      {"pipelink.html", "read " + path("pipelink.html") + ": is a named pipe, not a regular file"},
      {"device.html", "read " + path("device.html") + ": is a device, not a regular file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<files::error> err = files::read_file(path(r.name), bytes);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), r.message);
    EXPECT_EQ(err->path, path(r.name));
  }
}
#endif

TEST_F(Folder, FolderThatCannotBeOpenedIsEmpty) {
  EXPECT_TRUE(files::list_matching(path("missing"), "*").empty());
  write("plain", "x");
  EXPECT_TRUE(files::list_matching(path("plain"), "*").empty());  // a file, not a folder
  EXPECT_TRUE(files::list_matching(dir(), "*").size() == 1);
}

TEST_F(Folder, ReadsWholeFilesByteForByte) {
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 % 256);
  }
  struct row {
    const char* name;
    std::string bytes;
  };
  const row rows[] = {
      {"empty.html", ""},
      {"crlf.html", "a\r\nb\r\n\x1A tail"s},  // no text-mode translation, no stop at SUB
      {"nul_byte.html", "a\0b"s},             // not "nul.html": that is the null device on Windows
      {"big.html", big},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write(r.name, r.bytes);
    std::string got = "stale";
    ASSERT_EQ(files::read_file(path(r.name), got), std::nullopt);
    EXPECT_EQ(got, r.bytes);
  }
}

// Bytes that are not UTF-8 cannot name a file on Windows: an error there too, not a crash.
TEST_F(Folder, NamesThatAreNotUtf8AreErrorsToo) {
  const std::string name = dir() + "/\xFF\xFE-missing.html";
  std::string bytes;
  const std::optional<files::error> err = files::read_file(name, bytes);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "open " + name + ": no such file or directory");
  EXPECT_TRUE(files::list_matching(dir() + "/\xFF-missing", "*").empty());
}

TEST_F(Folder, ReadErrorsNameTheFile) {
  fs::create_directory(dir_ / "x.html");
  std::string bytes;
  std::optional<files::error> err = files::read_file(path("x.html"), bytes);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "read " + path("x.html") + ": is a directory");
  err = files::read_file(path("nope.html"), bytes);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "open " + path("nope.html") + ": no such file or directory");
}

}  // namespace

// The content type of a body that a handler left untyped.
#include "httpd/wire.hpp"

#if defined(HTTPD_HAVE_SNIFF)
#  include "sniff/sniff.hpp"
#endif

namespace httpd::detail {

#if defined(HTTPD_HAVE_SNIFF)

void append_sniffed_type(std::string& out, std::string_view first_bytes) {
  out.append(sniff::content_type(first_bytes));
}

#else

// Stand-in used only while lib/sniff is absent from the tree: HTML by its usual opening tags,
// otherwise text unless a byte that no text holds shows up.
namespace {

bool starts_with_tag(std::string_view s, std::string_view tag) {
  if (s.size() <= tag.size()) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = s[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != tag[i]) {
      return false;
    }
  }
  return s[tag.size()] == ' ' || s[tag.size()] == '>';
}

}  // namespace

void append_sniffed_type(std::string& out, std::string_view first_bytes) {
  std::string_view s = first_bytes.substr(0, 512);
  while (!s.empty() &&
         (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\f')) {
    s.remove_prefix(1);
  }
  for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<p", "<!--"}) {
    if (starts_with_tag(s, tag)) {
      out.append("text/html; charset=utf-8");
      return;
    }
  }
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      out.append("application/octet-stream");
      return;
    }
  }
  out.append("text/plain; charset=utf-8");
}

#endif

}  // namespace httpd::detail

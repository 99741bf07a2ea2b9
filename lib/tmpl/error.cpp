// The public error: its message, and the excerpt that shows where in the source it is.
#include <cstddef>
#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "text/width.hpp"
#include "tmpl/ast.hpp"
#include "tmpl/tmpl.hpp"

namespace tmpl {

namespace {

/// The size of the character at the front of `s`, which is not empty: a well-formed UTF-8
/// sequence, or one byte.
std::size_t character_size(std::string_view s) {
  const std::size_t n = text::utf8_sequence_length(s);
  return n == 0 ? 1 : n;
}

}  // namespace

namespace detail {

namespace {

/// Where the line that holds byte offset `pos` starts.
std::size_t line_start(std::string_view text, std::size_t pos) {
  const std::size_t end = pos < text.size() ? pos : text.size();
  const std::size_t newline = text.substr(0, end).rfind('\n');
  return newline == std::string_view::npos ? 0 : newline + 1;
}

}  // namespace

int line_of(std::string_view text, std::size_t pos) {
  int line = 1;
  const std::size_t end = pos < text.size() ? pos : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
    }
  }
  return line;
}

int column_of(std::string_view text, std::size_t pos) {
  const std::size_t end = pos < text.size() ? pos : text.size();
  int column = 1;
  for (std::size_t i = line_start(text, pos); i < end; i += character_size(text.substr(i))) {
    ++column;
  }
  return column;
}

std::string_view line_around(std::string_view text, std::size_t pos) {
  const std::size_t start = line_start(text, pos);
  std::string_view line = text.substr(start);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);  // a line break of a file written with CR LF
  }
  return line;
}

}  // namespace detail

namespace {

/// The most characters an excerpt shows on each side of the spot.
constexpr int excerpt_reach = 60;

/// The characters of the Unicode property Bidi_Control. Shown as they are, they would reorder
/// the text around them on a terminal (even text after the line), and the excerpt would not
/// show the line in its order, nor the caret under the spot.
constexpr bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

/// Appends the character of `size` bytes at the front of `s` to `shown` as an excerpt shows
/// it; returns what lines up under it: as many spaces as it takes on a terminal, or the tab.
std::string show_character(std::string_view s, std::size_t size, std::string& shown) {
  if (s[0] == '\t') {
    shown += '\t';
    return "\t";
  }
  const text::utf8_unit unit = text::decode_utf8(s);
  const char32_t cp = unit.code_point;
  if (!unit.valid || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_bidi_control(cp)) {
    // A terminal may act on a control (U+0080..U+009F too) instead of showing it.
    std::string below;
    for (const char c : s.substr(0, size)) {
      const auto b = static_cast<unsigned char>(c);
      const char escape[] = {'\\', 'x', text::ascii::hex_digit(b >> 4U),
                             text::ascii::hex_digit(b & 0xFU)};
      shown.append(escape, sizeof escape);
      below.append(sizeof escape, ' ');
    }
    return below;
  }
  shown.append(s.substr(0, size));
  return std::string(text::display_width(cp), ' ');
}

}  // namespace

std::string error::message() const {
  std::string m = "template: " + template_name + ":";
  if (line != 0) {
    m += std::to_string(line) + ":";
    if (column != 0) {
      m += std::to_string(column) + ":";
    }
  }
  return m + " " + text;
}

std::string error::excerpt() const {
  if (line == 0 || column == 0) {
    return {};
  }
  const std::string_view s = line_text;
  const int first = column - excerpt_reach;  // the first character shown, 1-based
  const int last = column + excerpt_reach;
  std::string shown = first > 1 ? "..." : "";
  std::string under = first > 1 ? "   " : "";
  int at = 1;
  for (std::size_t i = 0; i < s.size(); ++at) {
    const std::size_t size = character_size(s.substr(i));
    if (at > last) {
      shown += "...";
      break;
    }
    if (at >= first) {
      const std::string below = show_character(s.substr(i), size, shown);
      if (at < column) {
        under += below;
      } else if (at == column) {
        if (below.empty() && !under.empty() && under.back() == ' ') {
          under.back() = '^';  // a mark is drawn over the character before it
        } else {
          under += '^';
        }
      }
    }
    i += size;
  }
  if (at <= column) {
    under += '^';  // the spot is the end of the line
  }
  return shown + "\n" + under;
}

}  // namespace tmpl

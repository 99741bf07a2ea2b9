// What the escapers share: the two ways they write (into reserved room, or through the output
// buffer), the byte classes that say which bytes stay, the one loop that walks a value between
// the bytes that change, and the escapers themselves, each defined in the file of its
// language and made for both writers there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tmpl/out_buffer.hpp"

namespace tmpl::detail {

constexpr unsigned char byte(char c) {
  return static_cast<unsigned char>(c);
}

/// A replacement of at most eight bytes, padded, so that a writer with room copies one word.
struct short_text {
  std::array<char, 8> bytes{};
  std::size_t size = 0;

  constexpr short_text() = default;
  constexpr explicit short_text(std::string_view s) {
    for (const char c : s) {
      bytes[size++] = c;
    }
  }
  constexpr std::string_view view() const { return {bytes.data(), size}; }
};

/// Writes escaper output straight into an out_buffer.
class buffer_writer {
 public:
  explicit buffer_writer(out_buffer& out) : out_(out) {}
  /// Bytes of the input, unchanged.
  void run(const char* p, std::size_t n) { out_.write(std::string_view(p, n)); }
  /// Text that replaces some input.
  void put(std::string_view rep) { out_.write(rep); }
  void put_short(const short_text& rep) { out_.write(rep.view()); }

 private:
  out_buffer& out_;
};

/// Writes escaper output into room reserved in an out_buffer, without bounds checks.
class raw_writer {
 public:
  explicit raw_writer(char* to) : to_(to) {}
  void run(const char* p, std::size_t n) {
    out_buffer::copy(to_, p, n);
    to_ += n;
  }
  void put(std::string_view rep) { run(rep.data(), rep.size()); }
  /// The reserved room holds any short text whole: the padding is overwritten later.
  void put_short(const short_text& rep) {
    std::memcpy(to_, rep.bytes.data(), rep.bytes.size());
    to_ += rep.size;
  }
  char* end() const { return to_; }

 private:
  char* to_;
};

/// The most bytes any single escaper (or a URL filter with its HTML layer) writes for `n`
/// bytes of input: six per byte (a byte written as \u00XX), and room for a fixed
/// replacement or a pair of quotes.
constexpr std::size_t most_output(std::size_t n) {
  return 6 * n + 32;
}

/// A class for every byte value: 0 leaves the byte as it is; escapers give other values
/// meanings of their own.
using byte_classes = std::array<std::uint8_t, 256>;

/// The class, in the tables of escapers that check non-ASCII text, of a byte >= 0x80.
inline constexpr std::uint8_t utf8_start = 1;

/// The first index at or after `i` of a byte that `classes` does not leave alone, or `size`.
[[gnu::always_inline]] inline std::size_t skip_plain(const char* s, std::size_t i, std::size_t size,
                                                     const byte_classes& classes) {
  while (i + 4 <= size && (classes[byte(s[i])] | classes[byte(s[i + 1])] | classes[byte(s[i + 2])] |
                           classes[byte(s[i + 3])]) == 0) {
    i += 4;
  }
  while (i < size && classes[byte(s[i])] == 0) {
    ++i;
  }
  return i;
}

/// What an escaper does at a byte its classes do not leave alone: `length` bytes from there
/// are written as `rep`, or left as they are when `rep` is null.
struct special {
  std::size_t length;
  const short_text* rep;
};

/// The loop of the escapers: walks `in`, copying runs of bytes that `classes` leaves alone
/// as single pieces, and asks `at(i)` what becomes of the bytes at each other index i.
template <class W, class At>
[[gnu::always_inline]] inline void escape_bytes(std::string_view in, W& w,
                                                const byte_classes& classes, At at) {
  const char* const s = in.data();
  const std::size_t size = in.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    i = skip_plain(s, i, size, classes);
    if (i == size) {
      break;
    }
    const special sp = at(i);
    if (sp.rep != nullptr) {
      w.run(s + run, i - run);
      w.put_short(*sp.rep);
      run = i + sp.length;
    }
    i += sp.length;
  }
  w.run(s + run, size - run);
}

/// Writes `in` when `ok`, else the inert `blocked`.
template <class W>
void write_or_block(W& out, std::string_view in, bool ok, std::string_view blocked) {
  if (ok) {
    out.run(in.data(), in.size());
  } else {
    out.put(blocked);
  }
}

// The escapers, for W = buffer_writer or raw_writer.

/// HTML text or a quoted attribute value; with `unquoted`, an unquoted attribute value.
template <class W>
void escape_html(std::string_view in, W& w, bool unquoted);

/// Text inside a JavaScript string, template literal or regular expression.
template <class W>
void escape_js_text(std::string_view in, W& w);

/// Text inside a CSS string.
template <class W>
void escape_css_text(std::string_view in, W& w);

/// Whether `in` is one or more CSS keywords, quantities, colours or names.
bool css_value_ok(std::string_view in);

/// Percent-encodes all but unreserved characters; with `path`, also keeps / @ : +.
template <class W>
void percent_encode(std::string_view in, W& w, bool path);

/// A whole URL: a relative one or one of a safe scheme, normalised; with `html`, also escaped
/// for an HTML attribute value in the same pass.
template <class W>
void filter_url_start(std::string_view in, W& w, bool html);

/// A whole srcset list of safe URLs, normalised.
template <class W>
void filter_srcset(std::string_view in, W& w);

/// Whether `d` is a width, density or height descriptor of a srcset candidate.
bool descriptor_ok(std::string_view d);

}  // namespace tmpl::detail

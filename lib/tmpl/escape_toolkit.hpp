// What the escapers share: the two ways they write (into reserved room, or through the output
// buffer), the byte classes that say which bytes stay, the one loop that walks a value between
// the bytes that change, and the escapers themselves, each defined in the file of its
// language and made for both writers there. The walk sixteen bytes at a time is in
// escape_blocks.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/utf8.hpp"
#include "tmpl/chain.hpp"
#include "tmpl/escape_output.hpp"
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
  /// For escapers that write byte by byte: where writing goes on, and where it stopped.
  char* cursor() const { return to_; }
  void move_to(char* to) { to_ = to; }

 private:
  char* to_;
};

/// A class for every byte value: 0 leaves the byte as it is; escapers give other values
/// meanings of their own.
using byte_classes = std::array<std::uint8_t, 256>;

/// The class, in the tables of escapers that check non-ASCII text, of a byte >= 0x80.
inline constexpr std::uint8_t utf8_start = 1;

/// The first index at or after `i` of a byte that `classes` does not leave alone, or `size`.
[[gnu::always_inline]] inline std::size_t skip_plain(const char* s, std::size_t i, std::size_t size,
                                                     const byte_classes& classes) {
  while (i < size && classes[byte(s[i])] == 0) {
    ++i;
  }
  return i;
}

/// The length of the well-formed UTF-8 sequence at s[i], or 0: the two-byte sequences of
/// accented letters are checked here, the rest by the full check. The check here buys 7013 ->
/// 6964 instructions a render on the 2 KB page, 2334 -> 2310 on the example and 53485 ->
/// 53397 on the dense one (compare.sh --instructions, on 5eb6d87).
[[gnu::always_inline]] inline std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  if (static_cast<unsigned>(byte(s[i])) - 0xC2U <= 0xDFU - 0xC2U) {
    return i + 1 < s.size() && (byte(s[i + 1]) & 0xC0U) == 0x80U ? 2 : 0;
  }
  return text::utf8_sequence_length(std::string_view(s.data() + i, s.size() - i));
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

/// Writes `value` by `into(value, room)` into room reserved in `out` for the most an escaper
/// writes (`into` returns where it stopped); when the buffer has no such room, by
/// `buffered(value, w)` through a buffer_writer, whose long runs go to the sink uncopied.
template <class Into, class Buffered>
[[gnu::always_inline]] inline void write_into_room_or_buffer(std::string_view value,
                                                             out_buffer& out, Into into,
                                                             Buffered buffered) {
  if (char* const room = out.room_for(most_output(value.size()))) [[likely]] {
    out.wrote_to(into(value, room));
    return;
  }
  buffer_writer w(out);
  buffered(value, w);
}

// The usual one-pass chains, each a function with its escaper inlined, so that writing a
// value makes one call from the table of routes (the chain is not looked at).

/// JavaScript text (js_text alone).
void js_text_route(const escaper_chain& chain, std::string_view value, out_buffer& out);
/// A URL part or path, percent-encoded (url_part or url_path, alone or before the unquoted
/// attribute layer, which they make inert).
void url_part_route(const escaper_chain& chain, std::string_view value, out_buffer& out);
void url_path_route(const escaper_chain& chain, std::string_view value, out_buffer& out);
/// A whole URL in a quoted attribute (url_start with the HTML layer).
void url_html_route(const escaper_chain& chain, std::string_view value, out_buffer& out);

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

/// "%XX" for every byte, as the URL escapers write a byte they encode.
extern const std::array<short_text, 256> percent_escapes;

/// Percent-encodes all but unreserved characters; with `path`, also keeps / @ : +.
template <class W>
void percent_encode(std::string_view in, W& w, bool path);

/// A whole URL: a relative one or one of a safe scheme, normalised; with `html`, also escaped
/// for an HTML attribute value in the same pass.
template <class W>
void filter_url_start(std::string_view in, W& w, bool html);

/// A whole URL normalised, whatever its scheme: for a URL the program vouches for.
template <class W>
void normalise_url(std::string_view in, W& w);

/// A whole srcset list of safe URLs, normalised.
template <class W>
void filter_srcset(std::string_view in, W& w);

/// Whether `d` is a width, density or height descriptor of a srcset candidate.
bool descriptor_ok(std::string_view d);

}  // namespace tmpl::detail

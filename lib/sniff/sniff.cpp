#include "sniff/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/ascii.hpp"

// Section names below are those of the WHATWG MIME Sniffing standard.

namespace sniff {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view xml = "text/xml; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";
constexpr std::string_view octet_stream = "application/octet-stream";

std::uint8_t byte_at(std::string_view s, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(s[i]);
}

// "whitespace byte" is ASCII white space.
using text::ascii::is_whitespace;

// "tag-terminating byte"
bool is_tag_terminating(std::uint8_t b) noexcept {
  return b == 0x20 || b == 0x3E;
}

// "binary data byte"
bool is_binary(std::uint8_t b) noexcept {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// One row of a pattern table. The mask is as long as the pattern: 0xFF compares the byte,
// 0xDF compares an ASCII letter without case, 0x00 ignores the byte.
struct row {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool skip_whitespace = false;  // leading whitespace bytes are ignored
  bool tag_terminated = false;   // a tag-terminating byte must follow the pattern
};

// "pattern matching algorithm"
bool matches(std::string_view input, const row& r) noexcept {
  std::size_t s = 0;
  if (r.skip_whitespace) {
    while (s < input.size() && is_whitespace(byte_at(input, s))) {
      ++s;
    }
  }
  const std::size_t needed = r.pattern.size() + (r.tag_terminated ? 1 : 0);
  if (input.size() - s < needed) {
    return false;
  }
  for (std::size_t p = 0; p < r.pattern.size(); ++p, ++s) {
    if ((byte_at(input, s) & byte_at(r.mask, p)) != byte_at(r.pattern, p)) {
      return false;
    }
  }
  return !r.tag_terminated || is_tag_terminating(byte_at(input, s));
}

template <std::size_t N>
std::string_view first_match(std::string_view input, const std::array<row, N>& table) noexcept {
  for (const row& r : table) {
    if (matches(input, r)) {
      return r.type;
    }
  }
  return {};
}

// The scriptable types, tried first: the HTML tags, the XML declaration and the PDF signature.
constexpr std::array scriptable = {
    row{"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, html,
        true, true},
    row{"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<H1"sv, "\xFF\xDF\xFF"sv, html, true, true},
    row{"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, html, true, true},
    row{"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<A"sv, "\xFF\xDF"sv, html, true, true},
    row{"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<B"sv, "\xFF\xDF"sv, html, true, true},
    row{"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, html, true, true},
    row{"<BR"sv, "\xFF\xDF\xDF"sv, html, true, true},
    row{"<P"sv, "\xFF\xDF"sv, html, true, true},
    row{"<!--"sv, "\xFF\xFF\xFF\xFF"sv, html, true, true},
    row{"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, xml, true, false},
    row{"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"sv},
};

constexpr std::array postscript_and_bom = {
    row{"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
        "application/postscript"sv},
    // The byte order marks; the standard's patterns also demand a fourth (ignored) byte.
    row{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, plain},
    row{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, plain},
    row{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, plain},
};

// "image type pattern matching algorithm"
constexpr std::array images = {
    row{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    row{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    row{"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    row{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    row{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    row{"RIFF\x00\x00\x00\x00WEBPVP"sv,
        "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    row{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
    row{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
};

// The table of the "audio or video type pattern matching algorithm".
constexpr std::array audio_video = {
    row{"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
        "audio/aiff"sv},
    row{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    row{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    row{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    row{"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
        "video/avi"sv},
    row{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
        "audio/wave"sv},
};

// "font type pattern matching algorithm"
constexpr std::array fonts = {
    row{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
        "application/vnd.ms-fontobject"sv},
    row{"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"sv},
    row{"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"sv},
    row{"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"sv},
    row{"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"sv},
    row{"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"sv},
};

// "archive type pattern matching algorithm"
constexpr std::array archives = {
    row{"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"sv},
    row{"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"sv},
    row{"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
};

template <std::size_t N>
constexpr bool well_formed(const std::array<row, N>& table) {
  for (const row& r : table) {
    if (r.pattern.size() != r.mask.size() || r.pattern.empty()) {
      return false;
    }
    for (std::size_t i = 0; i < r.pattern.size(); ++i) {
      // A pattern byte outside its mask could never match.
      if ((static_cast<unsigned char>(r.pattern[i]) & static_cast<unsigned char>(r.mask[i])) !=
          static_cast<unsigned char>(r.pattern[i])) {
        return false;
      }
    }
  }
  return true;
}
static_assert(well_formed(scriptable) && well_formed(postscript_and_bom) && well_formed(images) &&
              well_formed(audio_video) && well_formed(fonts) && well_formed(archives));

std::uint32_t big_endian_32(std::string_view s, std::size_t i) noexcept {
  return std::uint32_t{byte_at(s, i)} << 24 | std::uint32_t{byte_at(s, i + 1)} << 16 |
         std::uint32_t{byte_at(s, i + 2)} << 8 | std::uint32_t{byte_at(s, i + 3)};
}

// "matches the signature for MP4": an ftyp box whose major or a compatible brand starts "mp4".
bool is_mp4(std::string_view s) noexcept {
  if (s.size() < 12) {
    return false;
  }
  const std::uint32_t box_size = big_endian_32(s, 0);
  if (s.size() < box_size || box_size % 4 != 0) {
    return false;
  }
  if (s.substr(4, 4) != "ftyp"sv) {
    return false;
  }
  if (s.substr(8, 3) == "mp4"sv) {
    return true;
  }
  // Bytes 12 to 15 are the major brand's version; the compatible brands follow.
  for (std::size_t read = 16; read < box_size; read += 4) {
    if (s.substr(read, 3) == "mp4"sv) {
      return true;
    }
  }
  return false;
}

// The length in bytes of the EBML variable-size integer that starts with `first`: one more than
// the number of zero bits before the first set bit, at most 8.
std::size_t vint_size(std::uint8_t first) noexcept {
  std::size_t size = 1;
  for (unsigned mask = 0x80; size < 8 && (first & mask) == 0; mask >>= 1) {
    ++size;
  }
  return size;
}

// "matches the signature for WebM": an EBML header whose DocType element (ID 0x4282), within
// its first 38 bytes, holds "webm", possibly after NUL padding.
bool is_webm(std::string_view s) noexcept {
  if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) {
    return false;
  }
  // One position counter: after a DocType ID that does not hold "webm" the scan goes on past
  // its length field, so bytes of that field are never read as another ID.
  for (std::size_t iter = 4; iter + 1 < s.size() && iter < 38; ++iter) {
    if (byte_at(s, iter) != 0x42 || byte_at(s, iter + 1) != 0x82) {
      continue;
    }
    iter += 2;
    if (iter >= s.size()) {
      return false;
    }
    iter += vint_size(byte_at(s, iter));
    if (iter + 4 >= s.size()) {
      return false;
    }
    std::size_t at = iter;
    while (at < s.size() && byte_at(s, at) == 0x00) {
      ++at;
    }
    if (s.substr(at, 4) == "webm"sv) {
      return true;
    }
  }
  return false;
}

// "match an mp3 header": an MPEG audio frame header of layer III with a usable bit rate and
// sample rate. The standard's text joins the sync tests with "and" and compares the whole
// length with 4; the sync needs both tests and the header needs four bytes from `s`.
bool is_mp3_header(std::string_view seq, std::size_t s) noexcept {
  if (s + 4 > seq.size()) {
    return false;
  }
  if (byte_at(seq, s) != 0xFF || (byte_at(seq, s + 1) & 0xE0) != 0xE0) {
    return false;
  }
  const unsigned layer = (byte_at(seq, s + 1) & 0x06u) >> 1;
  const unsigned bit_rate = (byte_at(seq, s + 2) & 0xF0u) >> 4;
  const unsigned sample_rate = (byte_at(seq, s + 2) & 0x0Cu) >> 2;
  return layer == 1 && bit_rate != 15 && sample_rate != 3;  // layer bits 01 are layer III
}

// "parse an mp3 frame" and "compute an mp3 frame size", for a header that is_mp3_header
// accepted. The standard's text pairs MPEG-1 with the lower rate table and the smaller scale,
// which would make no real MPEG-1 file match; this follows the layer III frame layout instead:
// MPEG-1 frames hold 144 * bit rate / sample rate bytes, MPEG-2 and 2.5 frames half that.
std::size_t mp3_frame_size(std::string_view seq, std::size_t s) noexcept {
  static constexpr std::array<std::uint32_t, 15> mpeg1_rates = {
      0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
      112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<std::uint32_t, 15> mpeg2_rates = {
      0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
      64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<std::uint32_t, 3> sample_rates = {44100, 48000, 32000};
  const unsigned version = (byte_at(seq, s + 1) & 0x18u) >> 3;  // 3 MPEG-1, 2 MPEG-2, 0 2.5
  const unsigned rate_index = (byte_at(seq, s + 2) & 0xF0u) >> 4;
  const bool mpeg1 = version == 3;
  const std::uint32_t bit_rate = mpeg1 ? mpeg1_rates[rate_index] : mpeg2_rates[rate_index];
  std::uint32_t sample_rate = sample_rates[(byte_at(seq, s + 2) & 0x0Cu) >> 2];
  if (version == 2) {
    sample_rate /= 2;
  } else if (version == 0) {
    sample_rate /= 4;
  }
  const std::uint32_t scale = mpeg1 ? 144 : 72;
  const bool pad = (byte_at(seq, s + 2) & 0x02u) != 0;
  return std::size_t{scale * bit_rate / sample_rate} + (pad ? 1 : 0);
}

// "matches the signature for MP3 without ID3": a frame header, and another one right after the
// frame it announces.
bool is_mp3_without_id3(std::string_view seq) noexcept {
  if (!is_mp3_header(seq, 0)) {
    return false;
  }
  const std::size_t skipped = mp3_frame_size(seq, 0);
  if (skipped < 4 || skipped > seq.size()) {
    return false;
  }
  return is_mp3_header(seq, skipped);
}

}  // namespace

std::string_view content_type(std::string_view bytes) noexcept {
  const std::string_view header = bytes.substr(0, header_size);
  if (const std::string_view type = first_match(header, scriptable); !type.empty()) {
    return type;
  }
  if (const std::string_view type = first_match(header, postscript_and_bom); !type.empty()) {
    return type;
  }
  if (const std::string_view type = first_match(header, images); !type.empty()) {
    return type;
  }
  if (const std::string_view type = first_match(header, audio_video); !type.empty()) {
    return type;
  }
  if (is_mp4(header)) {
    return "video/mp4";
  }
  if (is_webm(header)) {
    return "video/webm";
  }
  if (is_mp3_without_id3(header)) {
    return "audio/mpeg";
  }
  // The standard leaves fonts out of this algorithm (browsers sniff them only where a font is
  // expected); a server has no such context, so it names them rather than calling them binary.
  if (const std::string_view type = first_match(header, fonts); !type.empty()) {
    return type;
  }
  if (const std::string_view type = first_match(header, archives); !type.empty()) {
    return type;
  }
  for (const char c : header) {
    if (is_binary(static_cast<std::uint8_t>(c))) {
      return octet_stream;
    }
  }
  return plain;
}

}  // namespace sniff

#include "sniff/sniff.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

struct row {
  std::string bytes;
  std::string_view type;
};

template <std::size_t N>
void check_rows(const row (&rows)[N]) {
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.bytes));
    EXPECT_EQ(sniff::content_type(r.bytes), r.type);
  }
}

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

TEST(Sniff, ScriptableTypes) {
  const row rows[] = {
      {"<!DOCTYPE HTML>", html},
      {"<!doctype html><html>", html},
      {"<!DoCtYpE hTmL x", html},
      {"<HTML>", html},
      {"<html lang=pt>", html},
      {"<head>", html},
      {"<script>", html},
      {"<iframe ", html},
      {"<h1>Oi", html},
      {"<div>", html},
      {"<font>", html},
      {"<table>", html},
      {"<a href=x>", html},
      {"<style>", html},
      {"<title>", html},
      {"<b>", html},
      {"<body>", html},
      {"<br>", html},
      {"<p>", html},
      {"<!-- x -->", html},
      {" \t\n\x0C\r<html>", html},  // every whitespace byte is skipped
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      // Near misses fall through to text.
      {"<htmlx>", plain},    // no tag-terminating byte after the name
      {"<html", plain},      // nothing after the name at all
      {"<html\t>", plain},   // a tab does not terminate a tag here
      {"<!---->", plain},    // "<!--" must be followed by a space or ">"
      {"<?XML", plain},      // the XML declaration is case-sensitive
      {"\v<html>", binary},  // VT is not a whitespace byte, and it is a binary one
      {"x<html>", plain},    // only leading whitespace is skipped
      {" %PDF-1.7", plain},  // PDF allows no leading whitespace
      {"<h1x>", plain},
      {"<H1>", html},
  };
  check_rows(rows);
}

TEST(Sniff, TextBomsAndPostScript) {
  const row rows[] = {
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, plain},
      {"\xFF\xFE h"s, plain},
      {"\xEF\xBB\xBFol\xC3\xA1"s, plain},
      {"\xEF\xBB\xBF<html>"s, plain},  // a BOM hides the tag from the HTML patterns
      {"\xFE\xFF"s, plain},            // too short for the pattern, and no binary bytes
  };
  check_rows(rows);
}

TEST(Sniff, Images) {
  const row rows[] = {
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00\x00\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"GIF88a\x01\x00"s, binary},
      {"\x89PNG\r\n\x1A"s, binary},  // one byte short
  };
  check_rows(rows);
}

// An ftyp box of `size` bytes with the given major brand and compatible brands.
std::string ftyp(unsigned char size, std::string_view major, std::string_view compatible) {
  std::string box = "\x00\x00\x00"s + static_cast<char>(size) + "ftyp" + std::string(major) +
                    "\x00\x00\x02\x00"s + std::string(compatible);
  box.resize(std::max<std::size_t>(box.size(), size), '\0');
  return box;
}

// An EBML header with a DocType element holding `doc_type`, after `before` other bytes.
std::string ebml(std::string_view doc_type, std::size_t before = 0) {
  return "\x1A\x45\xDF\xA3\x9F"s + std::string(before, '\x01') + "\x42\x82"s +
         static_cast<char>(0x80 | doc_type.size()) + std::string(doc_type) + "\x42\x87\x81\x02"s;
}

// Two MPEG audio frames of `frame` bytes each, starting with the header `h`.
std::string mp3_frames(std::string_view h, std::size_t frame) {
  std::string one(h);
  one.resize(frame, '\0');
  return one + one;
}

TEST(Sniff, AudioAndVideo) {
  const std::string mpeg1 = "\xFF\xFB\x90\x00"s;   // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
  const std::string mpeg2 = "\xFF\xF3\x80\x00"s;   // MPEG-2 layer III, 64 kbit/s, 22.05 kHz
  const std::string padded = "\xFF\xFB\x92\x00"s;  // as mpeg1, with the padding bit
  const row rows[] = {
      {"FORM\x00\x00\x00\x10\x41IFFCOMM"s, "audio/aiff"},
      {"ID3\x04\x00\x00\x00\x00\x00\x00"s, "audio/mpeg"},
      {"OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x00\x10\x00\x00\x41VI LIST"s, "video/avi"},
      {"RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
      {ftyp(24, "mp42", "isom"), "video/mp4"},
      {ftyp(24, "isom", "iso2mp41"), "video/mp4"},   // "mp4" among the compatible brands
      {ftyp(24, "isom", "iso2avc1"), binary},        // no mp4 brand
      {ftyp(22, "mp42", ""), binary},                // box size not a multiple of 4
      {ftyp(24, "mp42", "").substr(0, 20), binary},  // box longer than the bytes
      {ebml("webm"), "video/webm"},
      {ebml("webm", 20), "video/webm"},
      {ebml("\0\0webm"s), "video/webm"},  // NUL padding before the type
      {ebml("matroska"), binary},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x81x\x42\x82\x84webm\x42\x87"s,
       "video/webm"},              // the second DocType element
      {ebml("webm", 40), binary},  // DocType too far in
      // The 42 82 inside the first element's length field is not another DocType ID.
      {"\x1A\x45\xDF\xA3\x42\x82\x42\x82\x84webm\x00"s, binary},
      {mp3_frames(mpeg1, 417), "audio/mpeg"},
      {mp3_frames(padded, 418), "audio/mpeg"},
      {mp3_frames(mpeg2, 208), "audio/mpeg"},
      {mp3_frames(mpeg1, 416), binary},                 // second header not where announced
      {mp3_frames(mpeg1, 417).substr(0, 419), binary},  // second header cut short
      {mp3_frames("\xFF\xFD\x90\x00"s, 417), binary},   // layer II, not III
      {mp3_frames("\xFF\xFB\xF0\x00"s, 417), binary},   // bad bit rate index
      {mp3_frames("\xFF\xFB\x9C\x00"s, 417), binary},   // reserved sample rate
  };
  check_rows(rows);
}

TEST(Sniff, FontsAndArchives) {
  const row rows[] = {
      {std::string(34, '\x07') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"OTTO\x00\x0F"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, binary},  // RAR 5 is not in the table
  };
  check_rows(rows);
}

TEST(Sniff, TextVersusBinary) {
  const row rows[] = {
      {"", plain},
      {"Ol\xC3\xA1, mundo\r\n\t\x0C\x1B[0m"s, plain},  // ESC (0x1B) is not a binary byte
      {"\xC3\x28 not UTF-8 but no binary byte"s, plain},
      {"a\x00"s, binary},
      {"a\x08"s, binary},
      {"a\x0B"s, binary},
      {"a\x0E"s, binary},
      {"a\x1A"s, binary},
      {"a\x1C"s, binary},
      {"a\x1F"s, binary},
  };
  check_rows(rows);
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  EXPECT_EQ(sniff::header_size, 512u);
  const std::string text(512, 'a');
  EXPECT_EQ(sniff::content_type(text + "\x00"s), plain);
  EXPECT_EQ(sniff::content_type(text.substr(1) + "\x00"s), binary);
  // Leading whitespace that fills the header hides a tag after it.
  EXPECT_EQ(sniff::content_type(std::string(512, ' ') + "<html>"), plain);
  EXPECT_EQ(sniff::content_type(std::string(506, ' ') + "<html>"), html);
  EXPECT_EQ(sniff::content_type(std::string(507, ' ') + "<html>"), plain);
}

}  // namespace

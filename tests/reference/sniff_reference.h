// The sniffing table read plainly, one byte at a time, with none of the sniffer's shortcuts (no
// first-byte filter, no vector or word steps): the unit tests and the fuzzer hold the sniffer
// against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/limits.h"

namespace quillo::reference {

// A row of the table: `pattern` from the first byte on, '?' standing for one byte of any value
// (no signature holds a literal '?').
struct SniffRow {
  std::string pattern;
  std::string_view type;
};

inline bool matchesAt(std::string_view data, const std::string& pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != data[i]) return false;
  }
  return true;
}

// The rows before the mp4 test, then the rows after it, each in the table's order.
inline const std::vector<SniffRow>& rowsBeforeMp4() {
  using namespace std::string_literals;
  static const std::vector<SniffRow> rows = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF??", "text/plain; charset=utf-16be"},
      {"\xFF\xFE??", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF?", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF????WEBPVP", "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"FORM????AIFF", "audio/aiff"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"RIFF????AVI ", "video/avi"},
      {"RIFF????WAVE", "audio/wave"},
  };
  return rows;
}

inline const std::vector<SniffRow>& rowsAfterMp4() {
  using namespace std::string_literals;
  static const std::vector<SniffRow> rows = {
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '?') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm"s,
       "application/wasm"},
  };
  return rows;
}

// At least 12 bytes; the first four, big-endian, a multiple of 4 and at most the bytes at
// hand; "ftyp" at 4; "mp4" at 8 or at 16, 20, ... below the box size.
inline bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint64_t boxSize = 0;
  for (std::size_t i = 0; i < 4; ++i) boxSize = boxSize * 256 + static_cast<unsigned char>(data[i]);
  if (boxSize % 4 != 0 || boxSize > data.size() || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset != 12 && data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// `tag` at `at`, letters in either case, then a space or ">".
inline bool htmlTagAt(std::string_view data, std::size_t at, std::string_view tag) {
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (at + i >= data.size()) return false;
    char c = data[at + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[i]) return false;
  }
  const std::size_t next = at + tag.size();
  return next < data.size() && (data[next] == ' ' || data[next] == '>');
}

inline bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The type of a body by the table, tried row by row in its order.
inline std::string_view sniffContentType(std::string_view body) {
  const std::string_view data = body.substr(0, http::SNIFF_BYTES);
  std::size_t start = 0;
  while (start < data.size() &&
         (data[start] == '\t' || data[start] == '\n' || data[start] == '\f' ||
          data[start] == '\r' || data[start] == ' ')) {
    ++start;
  }
  for (const std::string_view tag :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (htmlTagAt(data, start, tag)) return "text/html; charset=utf-8";
  }
  if (data.substr(start, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const SniffRow& row : rowsBeforeMp4()) {
    if (matchesAt(data, row.pattern)) return row.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (const SniffRow& row : rowsAfterMp4()) {
    if (matchesAt(data, row.pattern)) return row.type;
  }
  for (std::size_t i = start; i < data.size(); ++i) {
    if (isBinaryByte(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quillo::reference

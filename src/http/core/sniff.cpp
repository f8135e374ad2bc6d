#include "http/core/sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/core/limits.h"
#include "text/ascii.h"
#include "text/word_bytes.h"

namespace quillo::http {

using namespace text;  // the byte classes

namespace {

using namespace std::string_view_literals;

constexpr std::string_view TEXT_HTML = "text/html; charset=utf-8";
constexpr std::string_view TEXT_XML = "text/xml; charset=utf-8";
constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// Tags that mark HTML at the text start; letters match in either case.
constexpr std::array HTML_TAGS = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// A signature read from the first byte: `first` at offset 0 and, when not empty, `second` at
// `secondOffset`; the data must hold at least `minLength` bytes (this covers trailing "any"s).
struct Signature {
  std::string_view first;
  std::size_t secondOffset;
  std::string_view second;
  std::size_t minLength;
  std::string_view type;
};

constexpr Signature sig(std::string_view first, std::string_view type, std::size_t minLength = 0) {
  return {first, 0, {}, minLength > first.size() ? minLength : first.size(), type};
}

constexpr Signature sig2(std::string_view first, std::size_t secondOffset, std::string_view second,
                         std::string_view type) {
  return {first, secondOffset, second, secondOffset + second.size(), type};
}

// The one row without a leading part: any body may match it.
constexpr Signature EMBEDDED_OPENTYPE = sig2(""sv, 34, "LP"sv, "application/vnd.ms-fontobject");

// The rows after the mp4 test.
constexpr std::array LATE_SIGNATURES = {
    sig("\x1A\x45\xDF\xA3"sv, "video/webm"),
    EMBEDDED_OPENTYPE,
    sig("\x00\x01\x00\x00"sv, "font/ttf"),
    sig("OTTO"sv, "font/otf"),
    sig("ttcf"sv, "font/collection"),
    sig("wOFF"sv, "font/woff"),
    sig("wOF2"sv, "font/woff2"),
    sig("\x1F\x8B\x08"sv, "application/x-gzip"),
    sig("PK\x03\x04"sv, "application/zip"),
    sig("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    sig("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    sig("\x00"
        "asm"sv,
        "application/wasm"),
};

// The rows between the text-start tests and the mp4 test.
constexpr std::array EARLY_SIGNATURES = {
    sig("%PDF-"sv, "application/pdf"),
    sig("%!PS-Adobe-"sv, "application/postscript"),
    sig("\xFE\xFF"sv, "text/plain; charset=utf-16be", 4),
    sig("\xFF\xFE"sv, "text/plain; charset=utf-16le", 4),
    sig("\xEF\xBB\xBF"sv, TEXT_PLAIN, 4),
    sig("\x00\x00\x01\x00"sv, "image/x-icon"),
    sig("\x00\x00\x02\x00"sv, "image/x-icon"),
    sig("BM"sv, "image/bmp"),
    sig("GIF87a"sv, "image/gif"),
    sig("GIF89a"sv, "image/gif"),
    sig2("RIFF"sv, 8, "WEBPVP"sv, "image/webp"),
    sig("\x89PNG\r\n\x1A\n"sv, "image/png"),
    sig("\xFF\xD8\xFF"sv, "image/jpeg"),
    sig2("FORM"sv, 8, "AIFF"sv, "audio/aiff"),
    sig("ID3"sv, "audio/mpeg"),
    sig("OggS\x00"sv, "application/ogg"),
    sig("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    sig2("RIFF"sv, 8, "AVI "sv, "video/avi"),
    sig2("RIFF"sv, 8, "WAVE"sv, "audio/wave"),
};

// The first bytes any signature with a leading part can start with: a body starting with
// another byte, as most text does, skips those rows at once.
constexpr std::array<bool, 256> SIGNATURE_FIRST_BYTES = [] {
  std::array<bool, 256> table{};
  for (const Signature& s : EARLY_SIGNATURES) table[static_cast<unsigned char>(s.first[0])] = true;
  for (const Signature& s : LATE_SIGNATURES) {
    if (!s.first.empty()) table[static_cast<unsigned char>(s.first[0])] = true;
  }
  return table;
}();

static_assert(std::count_if(LATE_SIGNATURES.begin(), LATE_SIGNATURES.end(),
                            [](const Signature& s) { return s.first.empty(); }) == 1,
              "the sniffer tries only EMBEDDED_OPENTYPE of the late rows on a body no leading "
              "part can start with");

bool matches(std::string_view data, const Signature& s) {
  return data.size() >= s.minLength && data.starts_with(s.first) &&
         (s.second.empty() || data.substr(s.secondOffset, s.second.size()) == s.second);
}

// `tag` at the start of `text`, letters in either case, then a space or ">".
bool startsWithHtmlTag(std::string_view text, std::string_view tag) {
  if (text.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upperAscii(text[i]) != tag[i]) return false;
  }
  const char next = text[tag.size()];
  return next == ' ' || next == '>';
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const std::size_t boxSize = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // The major brand at 8, then the compatible brands from 16 on (12 holds the minor version).
  for (std::size_t offset = 8; offset + 3 <= boxSize; offset += offset == 8 ? 8 : 4) {
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// The bytes that make a body binary, looked up per byte over up to 512 of them.
constexpr std::array<bool, 256> BINARY_BYTES = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  }
  return table;
}();

// Whether a byte of `word` marked in `low`, its bytes below 0x20, is a binary one.
bool markedByteIsBinary(std::uint64_t word, std::uint64_t low) {
  for (; low != 0; low &= low - 1) {
    if (BINARY_BYTES[lowestMarkedByte(word, low)]) return true;
  }
  return false;
}

std::uint64_t loadWord(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Sixteen bytes as one value for the compiler's vector operations: one compare marks every
// byte below 0x20 on machines with vector registers, and plain code does it elsewhere.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Whether any byte is a binary one. Every binary byte is below 0x20, so sixteen bytes at a time
// are marked where they are below 0x20, and only the marked bytes (line feeds, in most text)
// are looked up.
bool hasBinaryByte(std::string_view text) {
  const char* p = text.data();
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    Bytes16 bytes;
    std::memcpy(&bytes, p + i, sizeof bytes);
    const auto below = bytes < 0x20;  // 0xFF in each byte below 0x20, else 0
    std::uint64_t marks[2];
    std::memcpy(marks, &below, sizeof marks);
    if ((marks[0] | marks[1]) == 0) continue;
    if (markedByteIsBinary(loadWord(p + i), marks[0] & WORD_HIGH_BITS) ||
        markedByteIsBinary(loadWord(p + i + 8), marks[1] & WORD_HIGH_BITS)) {
      return true;
    }
  }
  if (i + 8 <= text.size()) {
    const std::uint64_t word = loadWord(p + i);
    if (markedByteIsBinary(word, bytesBelowMask(word, 0x20))) return true;
    i += 8;
  }
  for (; i < text.size(); ++i) {
    if (BINARY_BYTES[static_cast<unsigned char>(p[i])]) return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view head) {
  const std::string_view data = head.substr(0, SNIFF_BYTES);
  const std::size_t textStart = data.find_first_not_of("\t\n\f\r "sv);
  const std::string_view text =
      textStart == std::string_view::npos ? std::string_view{} : data.substr(textStart);

  // Every markup test begins with "<".
  if (text.starts_with('<')) {
    for (const std::string_view tag : HTML_TAGS) {
      if (startsWithHtmlTag(text, tag)) return TEXT_HTML;
    }
    if (text.starts_with("<?xml"sv)) return TEXT_XML;
  }
  const bool maySign = !data.empty() && SIGNATURE_FIRST_BYTES[static_cast<unsigned char>(data[0])];
  if (maySign) {
    for (const Signature& s : EARLY_SIGNATURES) {
      if (matches(data, s)) return s.type;
    }
  }
  if (isMp4(data)) return "video/mp4";
  if (maySign) {
    for (const Signature& s : LATE_SIGNATURES) {
      if (matches(data, s)) return s.type;
    }
  } else if (matches(data, EMBEDDED_OPENTYPE)) {
    // A body no leading part can start with meets only this row of the rest.
    return EMBEDDED_OPENTYPE.type;
  }
  return hasBinaryByte(text) ? OCTET_STREAM : TEXT_PLAIN;
}

std::string_view applyTypeHint(std::string_view sniffed, std::string_view hint) {
  // HTML counts too: a stylesheet or an SVG image may open with an HTML comment.
  if (hint.empty() || (sniffed != TEXT_PLAIN && sniffed != TEXT_XML && sniffed != TEXT_HTML)) {
    return sniffed;
  }
  return hint;
}

}  // namespace quillo::http

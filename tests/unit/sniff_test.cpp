#include "http/core/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http/core/limits.h"
#include "reference/sniff_reference.h"

namespace quillo::http {
namespace {

using namespace std::string_literals;

// Rows are filled by position, so the order of these fields matters.
struct SniffCase {
  // A std::string, because many heads hold zero bytes. Those rows need the s suffix: built from a
  // plain literal, the string would end at its first zero. Some literals are also split after
  // \x00, since a hex escape takes in all hex digits that follow and "\x00AIFF" would swallow the
  // A.
  std::string head;
  std::string_view type;
  const char* note;
};

constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view XML = "text/xml; charset=utf-8";
// Both the answer for a UTF-8 byte order mark and the fallback when no signature matches and no
// binary byte is found.
constexpr std::string_view TEXT = "text/plain; charset=utf-8";
// The fallback when no signature matches and a binary byte is present. A failed signature can
// therefore end either way: "%PDF" is text, while a PNG signature cut short still holds 0x1A and
// is binary.
constexpr std::string_view BINARY = "application/octet-stream";

// An ISO base media header: box size, "ftyp", then the brands given.
std::string ftyp(std::uint32_t boxSize, const std::string& brands) {
  // boxSize is written as given and never checked against brands, which lets rows state a wrong
  // size. With the twelve bytes "isom", four zeros and "mp41" the data is 20 bytes long, so 20 is
  // true, 24 claims too much and 16 ends the box before "mp41".
  std::string out;
  // Most significant byte first: a size of 20 becomes 00 00 00 14.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((boxSize >> shift) & 0xFF);
  // Size and "ftyp" take eight bytes, so brands starts at offset 8, its fifth byte is at offset 12
  // and its ninth at offset 16.
  return out + "ftyp" + brands;
}

// `length` bytes of `filler` with the bytes given at their offsets: the sniffer scans the text
// for binary bytes sixteen at a time from the text start, then one word of eight, then byte by
// byte, so where a marked byte sits decides which step meets it.
std::string marked(std::size_t length, std::initializer_list<std::pair<std::size_t, char>> marks,
                   char filler = 'a') {
  std::string body(length, filler);
  for (const auto& [at, c] : marks) body[at] = c;
  return body;
}

const SniffCase SNIFF_CASES[] = {
    // HTML tags at the text start, either case, then a space or ">".
    {"<!DOCTYPE HTML>", HTML, "doctype"},
    {"<!doctype html>", HTML, "doctype lower case"},
    {"<HTML>", HTML, "html"},
    {"<html lang=en>", HTML, "html then space"},
    {"<hEaD>", HTML, "head mixed case"},
    {"<script>", HTML, "script"},
    {"<iframe>", HTML, "iframe"},
    {"<h1>", HTML, "h1"},
    {"<div>", HTML, "div"},
    {"<font>", HTML, "font"},
    {"<table>", HTML, "table"},
    {"<a href=x>", HTML, "a"},
    {"<style>", HTML, "style"},
    {"<title>", HTML, "title"},
    {"<b>", HTML, "b"},
    {"<body>", HTML, "body"},
    {"<br>", HTML, "br"},
    {"<p>", HTML, "p"},
    {"<!-- x -->", HTML, "comment"},
    {" \t\r\n\f<html>", HTML, "every whitespace byte before the tag"},
    {"<htmlx>", TEXT, "tag must be followed by space or >"},
    {"<html\t", TEXT, "tab does not end a tag"},
    {"<html", TEXT, "tag needs one more byte after it"},
    {"x<html>", TEXT, "tag only at the text start"},
    {"<abbr>", TEXT, "a longer tag sharing a prefix"},
    {"\v<html>", BINARY, "vertical tab is not whitespace, and is binary"},
    // XML.
    {"<?xml version=\"1.0\"?>", XML, "xml"},
    {"\n\n<?xml", XML, "xml after whitespace, no trailing byte needed"},
    {"<?XML", TEXT, "xml is case-sensitive"},
    // Signatures from the first byte.
    {"%PDF-1.7", "application/pdf", "pdf"},
    {" %PDF-1.7", TEXT, "pdf only at byte 0, not at the text start"},
    {"%PDF", TEXT, "pdf needs all five bytes"},
    {"%!PS-Adobe-3.0", "application/postscript", "postscript"},
    {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be", "utf-16be bom"},
    {"\xFE\xFF\x00"s, BINARY, "utf-16be bom needs two more bytes"},
    {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le", "utf-16le bom"},
    {"\xEF\xBB\xBFh", TEXT, "utf-8 bom"},
    {"\xEF\xBB\xBF\x01", TEXT, "utf-8 bom wins over a binary byte after it"},
    {"\xEF\xBB\xBF", TEXT, "bare utf-8 bom falls to the text rule"},
    {"\x00\x00\x01\x00\x01"s, "image/x-icon", "icon"},
    {"\x00\x00\x02\x00\x01"s, "image/x-icon", "cursor"},
    {"\x00\x00\x03\x00"s, BINARY, "not an icon"},
    {"BMxx", "image/bmp", "bmp"},
    {"GIF87a", "image/gif", "gif87a"},
    {"GIF89a", "image/gif", "gif89a"},
    {"GIF8", TEXT, "gif needs six bytes"},
    {"GIF88a", TEXT, "gif version"},
    {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp", "webp"},
    {"RIFF\x01\x02\x03\x04WEBP"s, BINARY, "webp needs the VP"},
    {"\x89PNG\r\n\x1A\n", "image/png", "png"},
    {"\x89PNG\r\n\x1A", BINARY, "png cut short"},
    {"\xFF\xD8\xFF\xE0", "image/jpeg", "jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"s,
     "audio/aiff", "aiff"},
    {"FORM\x00\x00\x00\x00"
     "AIFC"s,
     BINARY, "not aiff"},
    {"ID3\x04", "audio/mpeg", "mp3 with id3"},
    {"OggS\x00\x02"s, "application/ogg", "ogg"},
    {"OggS\x01", BINARY, "ogg needs the zero byte"},
    {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi", "midi"},
    {"MThd\x00\x00\x00\x07"s, BINARY, "midi header length is 6"},
    {"RIFF\x00\x00\x00\x00"
     "AVI LIST"s,
     "video/avi", "avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVEfmt "s,
     "audio/wave", "wave"},
    {"\x1A\x45\xDF\xA3", "video/webm", "webm"},
    {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject", "eot"},
    {"%" + std::string(33, 'x') + "LP", "application/vnd.ms-fontobject",
     "eot whose first byte starts other signatures"},
    {std::string(34, 'x') + "L", TEXT, "eot needs 36 bytes"},
    {"\x00\x01\x00\x00\x00"s, "font/ttf", "ttf"},
    {"OTTO\x00"s, "font/otf", "otf"},
    {"ttcf\x00"s, "font/collection", "font collection"},
    {"wOFF\x00"s, "font/woff", "woff"},
    {"wOF2\x00"s, "font/woff2", "woff2"},
    {"\x1F\x8B\x08\x00"s, "application/x-gzip", "gzip"},
    {"PK\x03\x04", "application/zip", "zip"},
    {"PK\x05\x06", BINARY, "empty zip archive is not matched"},
    {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed", "rar 4"},
    {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed", "rar 5"},
    {"Rar!\x1A\x07\x02"s, BINARY, "rar unknown version"},
    {"\x00"
     "asm\x01\x00\x00\x00"s,
     "application/wasm", "wasm"},
    // mp4.
    {ftyp(16, "mp41\x00\x00\x02\x00"s), "video/mp4", "mp4 as the major brand at offset 8"},
    {ftyp(12, "mp42"), "video/mp4", "shortest box: 12 bytes"},
    {ftyp(20, "isom\x00\x00\x00\x00mp41"s), "video/mp4", "mp4 at offset 16"},
    {ftyp(24,
          "isom\x00\x00\x00\x00"
          "avc1mp41"s),
     "video/mp4", "mp4 at offset 20"},
    {ftyp(20, "isom\x00\x00\x00\x00mp41"s) + "more", "video/mp4", "box shorter than the data"},
    {ftyp(18, "isom\x00\x00\x00\x00mp41"s), BINARY, "box size not a multiple of 4"},
    {ftyp(24, "isom\x00\x00\x00\x00mp41"s), BINARY, "box size larger than the data"},
    {ftyp(16, "isom\x00\x00\x00\x00mp41"s) + "xxxx", BINARY, "mp4 past the box"},
    {ftyp(20, "isommp4\x00iso2"s), BINARY, "minor version at 12 is not a brand"},
    {ftyp(8, "mp4"), BINARY, "fewer than 12 bytes"},
    // Text and binary.
    {"hello, world\n", TEXT, "plain text"},
    {"\x1B[1mbold\x1B[0m\x0C", TEXT, "escape and form feed are text"},
    {"tab\tlf\ncr\r", TEXT, "tab, line feed and carriage return are text"},
    {"caf\xC3\xA9 \x7F\x80\xFF", TEXT, "bytes from 0x7f up are text"},
    {"abc\x00"s, BINARY, "zero byte"},
    {"abc\x08", BINARY, "backspace"},
    {"abc\x0B", BINARY, "vertical tab"},
    {"abc\x0E", BINARY, "shift out"},
    {"abc\x1A", BINARY, "substitute"},
    {"abc\x1C", BINARY, "file separator"},
    {"abc\x1F", BINARY, "unit separator"},
    {"<b x=\x01>", HTML, "html wins over binary bytes"},
    {"", TEXT, "nothing at all has no binary byte"},
    {" \n ", TEXT, "only whitespace"},
    // Binary and text bytes at the edges of the scan's steps: sixteen-byte blocks, the word
    // after them, the single bytes after that.
    {marked(16, {{15, '\x01'}}), BINARY, "exactly one block, binary at its last byte"},
    {marked(16, {{15, '\n'}}), TEXT, "exactly one block, a text byte at its last byte"},
    {marked(32, {{16, '\x00'}}), BINARY, "binary at the first byte of the second block"},
    {marked(32, {{31, '\x1F'}}), BINARY, "binary at the last byte of the second block"},
    {marked(32, {{15, '\t'}, {16, '\r'}}), TEXT, "text bytes at both sides of the first edge"},
    {marked(32, {{15, '\x0B'}, {16, '\n'}}), BINARY, "binary at 15, a text byte at 16"},
    {marked(32, {{15, '\n'}, {16, '\x0B'}}), BINARY, "a text byte at 15, binary at 16"},
    {marked(48, {{31, '\n'}, {32, '\x0E'}}), BINARY, "binary at 32, after a text byte at 31"},
    {marked(48, {{3, '\n'}, {20, '\x1B'}, {47, '\x1A'}}), BINARY,
     "binary at the end of the third block, after marked blocks of text bytes"},
    {marked(64, {{1, '\n'}, {17, '\f'}, {34, '\r'}, {63, '\t'}}), TEXT,
     "four blocks, each marked by a text byte only"},
    {marked(64, {{16, ' '}, {32, '\x7F'}, {48, '\x80'}, {63, '\xFF'}}), TEXT,
     "space, 7F, 80 and FF at block edges are text: the compare is unsigned"},
    {marked(64, {{8, '\x1C'}}), BINARY, "binary in the second word of the first of four blocks"},
    {marked(24, {{16, '\x08'}}), BINARY, "binary at the first byte of the word after a block"},
    {marked(24, {{23, '\x08'}}), BINARY, "binary at the last byte of the word after a block"},
    {marked(23, {{22, '\x02'}}), BINARY, "binary at the last byte of a partial block of seven"},
    {marked(40, {{39, '\x05'}}), BINARY, "binary at the end of the word after two blocks"},
    {marked(45, {{40, '\x06'}}), BINARY, "binary at the first single byte after two blocks"},
    {marked(45, {{44, '\x07'}}), BINARY, "binary at the last single byte after two blocks"},
    {marked(45, {{39, '\n'}, {40, '\r'}, {44, '\t'}}), TEXT, "text bytes in the word and after"},
    {marked(35, {{0, ' '}, {1, ' '}, {2, ' '}, {18, '\x01'}}), BINARY,
     "three bytes of whitespace shift the blocks: binary at 15 of the text"},
    {marked(35, {{0, ' '}, {1, ' '}, {2, ' '}, {19, '\x01'}}), BINARY,
     "three bytes of whitespace shift the blocks: binary at 16 of the text"},
    {marked(SNIFF_BYTES, {{SNIFF_BYTES - 16, '\x03'}}), BINARY,
     "binary at the first byte of the last block"},
    {marked(SNIFF_BYTES + 100, {{SNIFF_BYTES - 1, '\x04'}}), BINARY,
     "binary at 511 of a longer body"},
    {marked(SNIFF_BYTES + 100, {{SNIFF_BYTES, '\x04'}, {SNIFF_BYTES + 50, '\x00'}}), TEXT,
     "binary bytes past 512 of a longer body"},
    {std::string(500, ' ') + marked(20, {{11, '\x01'}}), BINARY,
     "text start at 500, binary at 511, the last byte after the word"},
    {std::string(500, ' ') + marked(20, {{12, '\x01'}}), TEXT, "text start at 500, binary at 512"},
    {std::string(SNIFF_BYTES - 1, 'a') + '\x00', BINARY, "binary byte at 511 counts"},
    {std::string(SNIFF_BYTES, 'a') + '\x00', TEXT, "binary byte at 512 is past the sniffed bytes"},
    {std::string(SNIFF_BYTES, ' ') + "<html>", TEXT, "text start past 512 bytes"},
};

TEST(SniffContentType, MatchesTheSignatureTableInOrder) {
  for (const SniffCase& c : SNIFF_CASES) {
    // The whole head is passed even when it is longer than SNIFF_BYTES, so cutting it off is left
    // to the function under test.
    EXPECT_EQ(sniffContentType(c.head), c.type) << c.note;
  }
}

// Every byte value at every position of the first words: binary exactly for 00-08, 0B, 0E-1A
// and 1C-1F, whatever its place relative to the eight-byte steps of the scan.
TEST(SniffContentType, EveryByteValueAtEveryPositionFollowsTheTextRule) {
  // Taking an int from 0 to 255 avoids the sign of char. The values below 0x20 that it leaves as
  // text are 0x09, 0x0A, 0x0C, 0x0D and 0x1B.
  const auto binary = [](int c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  };
  for (int c = 0; c < 256; ++c) {
    // Byte 0 stays 'a', so no signature or tag can match at the start and only the text rule
    // decides. Places 1 to 7 lie in the first eight-byte word, 8 to 15 in the second and 16 to 19
    // in the remainder.
    for (std::size_t at = 1; at < 20; ++at) {
      std::string body(21, 'a');
      // Values from 0x80 up turn negative where char is signed; a scan comparing them as signed
      // would take them for low control bytes.
      body[at] = static_cast<char>(c);
      EXPECT_EQ(sniffContentType(body), binary(c) ? BINARY : TEXT) << "byte " << c << " at " << at;
    }
  }
}

// A text byte below 0x20 (tab, line feed, form feed, carriage return, escape) beside another
// byte, before or after it: the scan goes on past the text byte to every other low byte, within
// a word, across words and in each part of a body of 26 bytes (one step of sixteen, one word
// of eight, two single bytes).
TEST(SniffContentType, TextControlBytesBesideAnyByteFollowTheTextRule) {
  const auto binary = [](int c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  };
  // Exactly the five values below 0x20 that the rule above counts as text, so the expected type
  // depends on c alone.
  for (const char textByte : {'\t', '\n', '\f', '\r', '\x1B'}) {
    for (int c = 0; c < 256; ++c) {
      for (std::size_t at = 1; at < 26; ++at) {
        for (std::size_t other = 1; other < 26; ++other) {
          // On the same place the second write would replace the text byte, and no pair would be
          // left to test.
          if (other == at) continue;
          std::string body(26, 'a');
          body[at] = textByte;
          body[other] = static_cast<char>(c);
          // ASSERT stops at the first mismatch. The loops make 5 * 256 * 25 * 24 = 768,000 checks,
          // and one broken rule could otherwise flood the output.
          ASSERT_EQ(sniffContentType(body), binary(c) ? BINARY : TEXT)
              << "byte " << c << " at " << other << ", text byte " << int{textByte} << " at " << at;
        }
      }
    }
  }
}

// The table's own rows agree with the plain reading of the table.
TEST(SniffContentType, TheTableRowsAgreeWithThePlainReference) {
  for (const SniffCase& c : SNIFF_CASES) {
    EXPECT_EQ(reference::sniffContentType(c.head), c.type) << c.note;
  }
}

// Bytes that stop a scan or are marked by it: binary ones at the ends of their ranges, the text
// bytes below 0x20, and the text bytes next to them or that a signed compare would mark.
constexpr char SCAN_BYTES[] = {'\x00', '\x01', '\x08', '\t',   '\n', '\x0B', '\f',   '\r',  '\x0E',
                               '\x1A', '\x1B', '\x1C', '\x1F', ' ',  '\x7F', '\x80', '\xFF'};

// Every length up to five blocks, a word and some single bytes, with and without whitespace
// before the text, and each scan byte at each offset: the sniffer says what the reference says.
TEST(SniffContentType, OneMarkedByteAtEveryOffsetAgreesWithThePlainReference) {
  for (const std::size_t lead : {0, 3}) {
    for (std::size_t length = lead; length <= 5 * 16 + 8 + 7; ++length) {
      for (std::size_t at = lead; at < length; ++at) {
        for (const char c : SCAN_BYTES) {
          std::string body = std::string(lead, ' ') + marked(length - lead, {{at - lead, c}});
          ASSERT_EQ(sniffContentType(body), reference::sniffContentType(body))
              << "length " << length << ", byte " << int{static_cast<unsigned char>(c)} << " at "
              << at << ", whitespace " << lead;
        }
      }
    }
  }
}

// A text byte at one offset and a scan byte at another, in bodies of up to four blocks: a block
// or word marked by a text byte alone does not end the scan, wherever the two sit.
TEST(SniffContentType, ATextByteAndAMarkedByteAnywhereAgreeWithThePlainReference) {
  for (std::size_t length = 2; length <= 4 * 16 + 1; ++length) {
    for (std::size_t textAt = 0; textAt < length; ++textAt) {
      for (std::size_t at = 0; at < length; ++at) {
        if (at == textAt) continue;
        for (const char c : {'\x00', '\x0B', '\x1F', '\x1B', '\x80'}) {
          std::string body = marked(length, {{textAt, '\n'}, {at, c}});
          ASSERT_EQ(sniffContentType(body), reference::sniffContentType(body))
              << "length " << length << ", line feed at " << textAt << ", byte "
              << int{static_cast<unsigned char>(c)} << " at " << at;
        }
      }
    }
  }
}

// Around the end of the sniffed bytes: bodies of 480 to 530 bytes, a scan byte at each offset
// from 480 on.
TEST(SniffContentType, AMarkedByteNearTheSniffLimitAgreesWithThePlainReference) {
  for (std::size_t length = SNIFF_BYTES - 32; length <= SNIFF_BYTES + 18; ++length) {
    for (std::size_t at = SNIFF_BYTES - 32; at < length; ++at) {
      for (const char c : SCAN_BYTES) {
        std::string body = marked(length, {{at, c}});
        ASSERT_EQ(sniffContentType(body), reference::sniffContentType(body))
            << "length " << length << ", byte " << int{static_cast<unsigned char>(c)} << " at "
            << at;
      }
    }
  }
}

// A hint makes a textual guess more precise but must not overrule a signature or binary content.
TEST(ApplyTypeHint, OnlyWhereSniffingFindsPlainTextXmlOrHtml) {
  constexpr std::string_view CSS = "text/css; charset=utf-8";
  EXPECT_EQ(applyTypeHint(TEXT, CSS), CSS);
  EXPECT_EQ(applyTypeHint(XML, "image/svg+xml"), "image/svg+xml");
  // An SVG file may begin with "<!--", which sniffs as HTML, so the hint has to win over HTML as
  // well.
  EXPECT_EQ(applyTypeHint(HTML, "image/svg+xml"), "image/svg+xml") << "opens with a comment";
  EXPECT_EQ(applyTypeHint(TEXT, ""), TEXT) << "no hint";
  EXPECT_EQ(applyTypeHint(BINARY, CSS), BINARY);
  EXPECT_EQ(applyTypeHint("image/png", "image/svg+xml"), "image/png");
  // The sniffed type must match in full: UTF-16 text is also text/plain, yet it keeps its own
  // charset instead of taking the UTF-8 hint.
  EXPECT_EQ(applyTypeHint("text/plain; charset=utf-16le", CSS), "text/plain; charset=utf-16le");
}

}  // namespace
}  // namespace quillo::http

// Text written out as it is sent, never held whole: pieces of bytes, each written as it is or
// escaped, into whatever room the caller has, resuming where the last call stopped. A long
// redirect target so costs its own bytes once, however long its escaped forms are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillo::http {

enum class Escape : std::uint8_t {
  None,
  // Every byte that cannot stand raw in a URL path (>= 0x80, control bytes, space and
  // " < > \ ^ ` { | }) as %XX in upper-case hex; "%" and its escapes stay as they are. A
  // browser reads a raw "\" as "/", so "/\host" left raw would name another host.
  UrlPath,
  Html,         // & < > " ' as entities
  UrlPathHtml,  // UrlPath, then Html over what it wrote
};

struct TextPiece {
  std::string_view text;
  Escape escape = Escape::None;
};

// How far writing a sequence of pieces has come.
struct TextCursor {
  std::size_t piece = 0;  // the piece being written
  std::size_t at = 0;     // its next byte
  std::uint8_t part = 0;  // of that byte's escape, the bytes already written
};

// The bytes the pieces take once written.
std::int64_t writtenLength(std::span<const TextPiece> pieces);

// Writes as much of the pieces from `cursor` on as fits in `room` (an escape may be cut at its
// end and goes on in the next call) and moves the cursor past it. Returns the bytes written: 0
// once every piece is written.
std::size_t writePieces(std::span<const TextPiece> pieces, TextCursor& cursor, char* room,
                        std::size_t size);

// The pieces written whole, where a short text is wanted in one string.
std::string writtenText(std::span<const TextPiece> pieces);

}  // namespace quillo::http

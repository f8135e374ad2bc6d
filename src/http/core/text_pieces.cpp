#include "http/core/text_pieces.h"

#include <algorithm>
#include <cstring>

namespace quillo::http {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

bool needsPercentEncoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string_view entityOf(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

// What one byte becomes, in `spare` when it is not a fixed text; a byte left as it is gives an
// empty view.
std::string_view escaped(char c, Escape escape, char (&spare)[3]) {
  const auto byte = static_cast<unsigned char>(c);
  switch (escape) {
    case Escape::None:
      return {};
    case Escape::Html:
      return entityOf(c);
    case Escape::UrlPath:
    case Escape::UrlPathHtml:
      if (needsPercentEncoding(byte)) {
        spare[0] = '%';
        spare[1] = HEX[byte >> 4];
        spare[2] = HEX[byte & 0x0F];
        return std::string_view(spare, 3);
      }
      // What the path escape leaves is all that the HTML escape may still change: " < > are
      // percent-encoded already.
      return escape == Escape::UrlPathHtml ? entityOf(c) : std::string_view();
  }
  return {};
}

}  // namespace

std::int64_t writtenLength(std::span<const TextPiece> pieces) {
  std::int64_t length = 0;
  char spare[3];
  for (const TextPiece& piece : pieces) {
    length += static_cast<std::int64_t>(piece.text.size());
    if (piece.escape == Escape::None) continue;
    for (const char c : piece.text) {
      const std::string_view e = escaped(c, piece.escape, spare);
      if (!e.empty()) length += static_cast<std::int64_t>(e.size()) - 1;
    }
  }
  return length;
}

std::size_t writePieces(std::span<const TextPiece> pieces, TextCursor& cursor, char* room,
                        std::size_t size) {
  std::size_t used = 0;
  char spare[3];
  while (used < size && cursor.piece < pieces.size()) {
    const TextPiece& piece = pieces[cursor.piece];
    if (piece.escape == Escape::None) {
      const std::size_t n = std::min(size - used, piece.text.size() - cursor.at);
      if (n > 0) std::memcpy(room + used, piece.text.data() + cursor.at, n);
      used += n;
      cursor.at += n;
    }
    while (used < size && cursor.at < piece.text.size()) {
      const char c = piece.text[cursor.at];
      const std::string_view e = escaped(c, piece.escape, spare);
      if (e.empty()) {
        room[used++] = c;
        ++cursor.at;
        continue;
      }
      const std::size_t n = std::min(size - used, e.size() - cursor.part);
      std::memcpy(room + used, e.data() + cursor.part, n);
      used += n;
      cursor.part = static_cast<std::uint8_t>(cursor.part + n);
      if (cursor.part == e.size()) {
        cursor.part = 0;
        ++cursor.at;
      }
    }
    if (cursor.at == piece.text.size()) {
      ++cursor.piece;
      cursor.at = 0;
    }
  }
  return used;
}

std::string writtenText(std::span<const TextPiece> pieces) {
  std::string out(static_cast<std::size_t>(writtenLength(pieces)), '\0');
  TextCursor cursor;
  writePieces(pieces, cursor, out.data(), out.size());
  return out;
}

}  // namespace quillo::http

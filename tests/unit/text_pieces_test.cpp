/*
 * Checks the piecewise text writer against a table of pieces and the exact bytes they must yield.
 * One test takes the text and its length in a single go; the other collects it through a helper
 * that calls the writer again and again with small buffers, a cursor carrying the position between
 * calls.
 */
#include "http/core/text_pieces.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace quillo::http {
namespace {

struct TextCase {
  const char* note;
  std::vector<TextPiece> pieces;
  std::string written;
};

// The control-byte row gives its length, 6, explicitly, since a view built from the bare literal
// would stop before the final NUL.
const TextCase TEXT_CASES[] = {
    {"what may stand raw in a path stays",
     {{"/az-AZ_09.~!$&'()*+,;=:@%20%zz", Escape::UrlPath}},
     "/az-AZ_09.~!$&'()*+,;=:@%20%zz"},
    {"what may not is encoded in upper-case hex",
     {{"\"<>\\^`{|}", Escape::UrlPath}},
     "%22%3C%3E%5C%5E%60%7B%7C%7D"},
    {"control bytes, DEL, bytes >= 0x80, space",
     {{std::string_view("\x7f\x80\xff \t\0", 6), Escape::UrlPath}},
     "%7F%80%FF%20%09%00"},
    {"the five entities", {{"a&b<c>d\"e'f", Escape::Html}}, "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
    {"escapes are not HTML", {{"%20/plain", Escape::Html}}, "%20/plain"},
    {"a path for HTML: encoded first, then & and ' as entities",
     {{"/&<>\"'\xe9 x", Escape::UrlPathHtml}},
     "/&amp;%3C%3E%22&#39;%E9%20x"},
    {"pieces in turn, empty ones among them",
     {{"<a href=\""},
      {"", Escape::Html},
      {"/&'", Escape::UrlPathHtml},
      {"?"},
      {"q='&'<", Escape::Html},
      {""},
      {"\">"}},
     "<a href=\"/&amp;&#39;?q=&#39;&amp;&#39;&lt;\">"},
    {"nothing at all", {{""}, {"", Escape::UrlPathHtml}}, ""},
};

// Writes the pieces in rooms of `first` bytes for the first call and `rest` for the others.
std::string writtenInRooms(std::span<const TextPiece> pieces, std::size_t first, std::size_t rest,
                           const char* note) {
  std::string out;
  // Lives across all calls for one text, so each call resumes where the last one stopped.
  TextCursor cursor;
  std::vector<char> room(std::max(first, rest));
  // Sizes must be at least 1: a call that writes nothing is taken as the end of the text. The call
  // cap turns a writer that never finishes into a failure instead of a hang.
  for (std::size_t size = first, calls = 0; calls < 10'000; size = rest, ++calls) {
    const std::size_t n = writePieces(pieces, cursor, room.data(), size);
    EXPECT_LE(n, size) << note;
    if (n == 0) return out;
    out.append(room.data(), n);
  }
  ADD_FAILURE() << note << ": never done";
  return out;
}

TEST(TextPieces, WrittenWholeAndItsLength) {
  for (const TextCase& c : TEXT_CASES) {
    EXPECT_EQ(writtenText(c.pieces), c.written) << c.note;
    EXPECT_EQ(writtenLength(c.pieces), static_cast<std::int64_t>(c.written.size())) << c.note;
  }
}

// A room may end anywhere: between pieces, inside one, inside an escape; what follows goes on
// from there.
TEST(TextPieces, ARoomMayEndAtEveryByte) {
  for (const TextCase& c : TEXT_CASES) {
    // Going one past the length covers an exact fit and a spare byte, and gives the empty text one
    // round.
    for (std::size_t cut = 1; cut <= c.written.size() + 1; ++cut) {
      EXPECT_EQ(writtenInRooms(c.pieces, cut, 64, c.note), c.written) << c.note << " at " << cut;
      // With a cut of 1, &amp; is spread over five calls.
      EXPECT_EQ(writtenInRooms(c.pieces, cut, cut, c.note), c.written) << c.note << " by " << cut;
    }
  }
}

}  // namespace
}  // namespace quillo::http

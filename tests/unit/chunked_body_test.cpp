// The chunked body decoder: the strict grammar row by row, whole, split at every point and
// byte by byte.
#include "http/core/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/core/limits.h"

namespace quillo::http {
namespace {

using ChunkStatus = ChunkedBodyDecoder::Status;

struct ChunkCase {
  const char* note;
  // A view owns nothing, so the text behind it must outlive the table. A view made from a literal
  // also ends at the first NUL, so a row holding a NUL byte would need an explicit length.
  std::string_view bytes;
  ChunkStatus status;
  // The two meanings agree, because the bytes before a faulty one are consumed and the faulty one
  // is not. In "5 x\r\n" the digit and the blank are taken and x sits at offset 2, so 2 is
  // expected.
  std::size_t used;  // bytes consumed; for an error, the offset of the faulty byte
  std::int64_t bodyBytes;
};

using namespace std::string_view_literals;

const std::string LONG_EXTENSION = "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n";
// Trailer lines of 64 KiB together, and one byte more.
const std::string FULL_TRAILERS = "0\r\nX: " + std::string(MAX_TRAILER_BYTES - 5, 't') + "\r\n\r\n";
const std::string LONG_TRAILERS = "0\r\nX: " + std::string(MAX_TRAILER_BYTES - 4, 't') + "\r\n\r\n";

const ChunkCase CHUNK_CASES[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkStatus::Done, 15, 5},
    {"hex sizes in both cases", "A\r\n0123456789\r\nf\r\n0123456789abcde\r\n0\r\n\r\n",
     ChunkStatus::Done, 40, 25},
    {"extensions and blanks after the size", "5 \t;a=b;c\r\nhello\r\n0;x=\"y\"\r\n\r\n",
     ChunkStatus::Done, 29, 5},
    {"blanks around ; and =, token and quoted values",
     "1\t; a \t= b ;c= \"q \\\" ;\t\x80\"\t;d\r\nz\r\n0\r\n\r\n", ChunkStatus::Done, 38, 1},
    {"trailer lines", "1\r\nz\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", ChunkStatus::Done, 25, 1},
    {"stops at the end, leaving the next request", "0\r\n\r\nGET / HTTP/1.1\r\n", ChunkStatus::Done,
     5, 0},
    {"sixteen digits with leading zeros", "0000000000000003\r\nabc\r\n0\r\n\r\n", ChunkStatus::Done,
     28, 3},
    // picohttpparser test.c:413 "6 ; comment"
    {"blanks before and after ;", "6 ; comment\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n",
     ChunkStatus::Done, 36, 11},
    // llhttp test/request/transfer-encoding.md:147 "Two chunks and triple zero prefixed end chunk"
    {"a last chunk of several zeros", "5\r\nhello\r\n6\r\n world\r\n000\r\n\r\n", ChunkStatus::Done,
     28, 11},
    // llhttp test/request/transfer-encoding.md:369 "Chunk extensions quoting"
    {"quoted values with escapes",
     "5;ilovew3=\"I \\\"love\\\"; \\\\extensions\\\\\";somuchlove=\"aretheseparametersfor\";blah;"
     "foo=bar\r\nhello\r\n6;blahblah;blah\r\n world\r\n0\r\n",
     ChunkStatus::NeedMore, 123, 11},
    {"nothing yet", "", ChunkStatus::NeedMore, 0, 0},
    {"inside the data", "5\r\nhel", ChunkStatus::NeedMore, 6, 3},
    {"after the last chunk, before the empty line", "0\r\n", ChunkStatus::NeedMore, 3, 0},
    {"inside a trailer", "0\r\nX: y", ChunkStatus::NeedMore, 7, 0},
    {"largest chunk size", "3fffffffffffffff\r\nabc", ChunkStatus::NeedMore, 21, 3},
    {"no size", "\r\n", ChunkStatus::Error, 0, 0},
    {"non-hex size", "g\r\n", ChunkStatus::Error, 0, 0},
    {"sign before the size", "+5\r\nhello\r\n", ChunkStatus::Error, 0, 0},
    {"junk after the size", "5 x\r\nhello\r\n", ChunkStatus::Error, 2, 0},
    {"size 2^62", "4000000000000000\r\n", ChunkStatus::Error, 15, 0},
    {"size 2^64 - 1", "ffffffffffffffff\r\n", ChunkStatus::Error, 15, 0},
    {"seventeen digits", "00000000000000001\r\n", ChunkStatus::Error, 16, 0},
    {"CR without LF after the size", "5\rhello", ChunkStatus::Error, 2, 0},
    {"data longer than its size", "5\r\nhelloX\r\n", ChunkStatus::Error, 8, 5},
    {"CR without LF after the data", "5\r\nhello\rX", ChunkStatus::Error, 9, 5},
    {"control byte in an extension", "5;\x01\r\nhello\r\n", ChunkStatus::Error, 2, 0},
    {"overlong extension", LONG_EXTENSION, ChunkStatus::Error, 4096, 0},
    {"CR without LF in a trailer", "0\r\nX:\rY\r\n\r\n", ChunkStatus::Error, 6, 0},
    // A trailer line is a field line: whatever else stands there is a framing error, so that a
    // request hidden after the last chunk is never swallowed as a trailer.
    {"trailers with empty, tabbed and obs-text values",
     "0\r\nX:\r\nY:\ta\x80"
     "b \r\n\r\n",
     ChunkStatus::Done, 18, 0},
    {"a request line as a trailer", "0\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
     ChunkStatus::Error, 6, 0},
    {"a trailer without a colon", "0\r\nX-T\r\n\r\n", ChunkStatus::Error, 6, 0},
    {"a trailer with no name", "0\r\n: v\r\n\r\n", ChunkStatus::Error, 3, 0},
    {"a blank before a trailer's colon", "0\r\nX : v\r\n\r\n", ChunkStatus::Error, 4, 0},
    {"NUL in a trailer", "0\r\nX: a\0b\r\n\r\n"sv, ChunkStatus::Error, 7, 0},
    {"DEL in a trailer", "0\r\nX: \x7f\r\n\r\n", ChunkStatus::Error, 6, 0},
    {"a folded trailer", "0\r\nX: a\r\n b\r\n\r\n", ChunkStatus::Error, 9, 0},
    {"a trailer with a leading blank", "0\r\n\tX: a\r\n\r\n", ChunkStatus::Error, 3, 0},
    {"CR without LF in the empty line", "0\r\n\rX", ChunkStatus::Error, 4, 0},
    // Every line ends in CRLF: a reader that takes a bare LF differently frames another body.
    {"bare LF everywhere", "5\nhello\n0\n\n", ChunkStatus::Error, 1, 0},
    // picohttpparser test.c:429
    {"bare LF after the data", "6\r\nhello \n5\r\nworld\r\n0\r\n\r\n", ChunkStatus::Error, 9, 6},
    // picohttpparser test.c:432
    {"bare LF after the last chunk", "6\r\nhello \r\n5\r\nworld\r\n0\n\r\n", ChunkStatus::Error, 22,
     11},
    {"bare LF after an extension", "5;a=b\nhello\r\n", ChunkStatus::Error, 5, 0},
    {"bare LF ending a trailer", "0\r\nX: 1\n\r\n", ChunkStatus::Error, 7, 0},
    {"bare LF as the final empty line", "0\r\nX: 1\r\n\n", ChunkStatus::Error, 9, 0},
    // picohttpparser test.c:433
    {"CR and junk before the LF", "6\rX\nhello \n", ChunkStatus::Error, 2, 0},
    // llhttp test/request/transfer-encoding.md:1187 "Space after chunk header"
    {"blank with no extension after it", "a \r\n0123456789\r\n0\r\n\r\n", ChunkStatus::Error, 2, 0},
    // llhttp test/request/transfer-encoding.md:331 "No extension after semicolon"
    {"; without a name", "2;\r\naa\r\n0\r\n\r\n", ChunkStatus::Error, 2, 0},
    // llhttp test/request/transfer-encoding.md:294 "No semicolon before chunk extensions"
    {"text after a blank", "2 erfrferferf\r\naa\r\n0 rrrr\r\n\r\n", ChunkStatus::Error, 2, 0},
    // llhttp test/request/transfer-encoding.md:427 "Unbalanced chunk extensions quoting"
    {"unbalanced quote", "5;ilovew3=\"abc\";somuchlove=\"def; ghi\r\nhello\r\n", ChunkStatus::Error,
     36, 0},
    // llhttp test/request/transfer-encoding.md:880 "Missing last-chunk"
    {"no last chunk", "3\r\nfoo\r\n\r\n", ChunkStatus::Error, 8, 3},
    {"blank after a name", "1;a \r\nz\r\n", ChunkStatus::Error, 4, 0},
    {"blank after a value", "1;a=b \r\nz\r\n", ChunkStatus::Error, 6, 0},
    {"= without a value", "1;a=\r\nz\r\n", ChunkStatus::Error, 4, 0},
    {"name not a token", "1;a/b\r\nz\r\n", ChunkStatus::Error, 3, 0},
    {"value not a token", "1;a=b@c\r\nz\r\n", ChunkStatus::Error, 5, 0},
    {"bytes after a quoted value", "1;a=\"b\"c\r\nz\r\n", ChunkStatus::Error, 7, 0},
    {"control byte in a quoted value", "1;a=\"\x01\"\r\nz\r\n", ChunkStatus::Error, 5, 0},
    {"DEL in a quoted value", "1;a=\"\x7f\"\r\nz\r\n", ChunkStatus::Error, 5, 0},
    {"control byte after a backslash", "1;a=\"\\\x01\"\r\nz\r\n", ChunkStatus::Error, 6, 0},
};

// The count is a parameter because callers that feed in pieces pass a sum. EXPECT lets all three
// comparisons run even when the first one fails.
void expectChunkResult(const ChunkCase& c, ChunkStatus status, std::size_t used,
                       std::int64_t body) {
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(used, c.used);
  EXPECT_EQ(body, c.bodyBytes);
}

TEST(ChunkedBodyDecoder, Whole) {
  for (const ChunkCase& c : CHUNK_CASES) {
    SCOPED_TRACE(c.note);
    ChunkedBodyDecoder decoder;
    const auto r = decoder.feed(c.bytes);
    expectChunkResult(c, r.status, r.used, decoder.bodyBytes());
    // Once finished, the decoder consumes nothing more.
    if (r.status != ChunkStatus::NeedMore) {
      // This input is itself a complete body, so a decoder that started over would report Done
      // with 5 bytes used. For rows that ended in Done, the zero count is therefore what tells the
      // two apart.
      const auto again = decoder.feed("0\r\n\r\n");
      EXPECT_EQ(again.status, r.status);
      EXPECT_EQ(again.used, 0u);
    }
  }
}

TEST(ChunkedBodyDecoder, InTwoPiecesAtEverySplitPoint) {
  for (const ChunkCase& c : CHUNK_CASES) {
    SCOPED_TRACE(c.note);
    // The size itself is included, so an empty first piece and an empty second piece are both
    // tried; substr(size) is valid and gives an empty view.
    for (std::size_t k = 0; k <= c.bytes.size(); ++k) {
      SCOPED_TRACE(k);
      ChunkedBodyDecoder decoder;
      auto r = decoder.feed(c.bytes.substr(0, k));
      std::size_t used = r.used;
      // A first piece that already ended in Done or Error gets no second one. In the row followed
      // by GET, each k from 5 on ends here with 5 used.
      if (r.status == ChunkStatus::NeedMore) {
        // NeedMore has to mean that the whole piece was taken. Otherwise the second piece would
        // not join on to the unread rest, so ASSERT ends the test.
        ASSERT_EQ(used, k);
        r = decoder.feed(c.bytes.substr(k));
        // Each count is relative to its own piece, and the sum makes it relative to the whole
        // input. "5;\x01" split at k = 1 gives 1 and then 1, which is the expected offset 2.
        used += r.used;
      }
      expectChunkResult(c, r.status, used, decoder.bodyBytes());
    }
  }
}

TEST(ChunkedBodyDecoder, ByteByByte) {
  for (const ChunkCase& c : CHUNK_CASES) {
    SCOPED_TRACE(c.note);
    ChunkedBodyDecoder decoder;
    std::size_t total = 0;
    // Starting from NeedMore gives the row with no bytes its expected status, since the loop never
    // runs for it.
    ChunkStatus status = ChunkStatus::NeedMore;
    for (std::size_t i = 0; i < c.bytes.size() && status == ChunkStatus::NeedMore; ++i) {
      const auto r = decoder.feed(c.bytes.substr(i, 1));
      status = r.status;
      total += r.used;
    }
    expectChunkResult(c, status, total, decoder.bodyBytes());
  }
}

TEST(ChunkedBodyDecoder, HugeChunkIsCountedAcrossFeeds) {
  ChunkedBodyDecoder decoder;
  // The size is hex: 100000 is 1048576 bytes, exactly the sixteen blocks of 65536 sent below.
  ASSERT_EQ(decoder.feed("100000\r\n").status, ChunkStatus::NeedMore);
  const std::string block(64 * 1024, 'b');
  for (int i = 0; i < 16; ++i) {
    const auto r = decoder.feed(block);
    // This holds for the sixteenth block too: it fills the chunk, but the CRLF after the data is
    // still due.
    ASSERT_EQ(r.status, ChunkStatus::NeedMore);
    ASSERT_EQ(r.used, block.size());
  }
  EXPECT_EQ(decoder.bodyBytes(), 1 << 20);
  const auto end = decoder.feed("\r\n0\r\n\r\n");
  EXPECT_EQ(end.status, ChunkStatus::Done);
  EXPECT_EQ(end.used, 7u);
}

// The trailer lines together are bounded: the last byte within the bound is taken, the first
// one over it is refused, however the bytes come (the two rows are too long for every split).
TEST(ChunkedBodyDecoder, TrailersAreBoundedTogether) {
  struct Case {
    const std::string& bytes;
    ChunkStatus status;
    std::size_t used;
  };
  // The line feeds are not counted: the final CR is the limit's last byte, or one over it.
  for (const Case& c : {Case{FULL_TRAILERS, ChunkStatus::Done, FULL_TRAILERS.size()},
                        Case{LONG_TRAILERS, ChunkStatus::Error, 4 + MAX_TRAILER_BYTES}}) {
    SCOPED_TRACE(c.bytes.size());
    for (const std::size_t k :
         {std::size_t{0}, std::size_t{5}, c.bytes.size() - 3, c.bytes.size() - 2, c.bytes.size()}) {
      ChunkedBodyDecoder decoder;
      auto r = decoder.feed(std::string_view(c.bytes).substr(0, k));
      std::size_t used = r.used;
      if (r.status == ChunkStatus::NeedMore) {
        r = decoder.feed(std::string_view(c.bytes).substr(k));
        used += r.used;
      }
      EXPECT_EQ(r.status, c.status) << k;
      EXPECT_EQ(used, c.used) << k;
    }
    ChunkedBodyDecoder decoder;
    std::size_t used = 0;
    ChunkStatus status = ChunkStatus::NeedMore;
    for (std::size_t i = 0; i < c.bytes.size() && status == ChunkStatus::NeedMore; ++i) {
      const auto r = decoder.feed(std::string_view(c.bytes).substr(i, 1));
      status = r.status;
      used += r.used;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(used, c.used);
  }
}

// The body's least size is known as soon as each size line is complete, before any data.
TEST(ChunkedBodyDecoder, DeclaredSizesAddUpAsEachSizeLineEnds) {
  ChunkedBodyDecoder decoder;
  EXPECT_EQ(decoder.feed("40001").status, ChunkStatus::NeedMore);
  EXPECT_EQ(decoder.declaredBytes(), 0) << "the size line is not complete yet";
  EXPECT_EQ(decoder.feed("\r\n").status, ChunkStatus::NeedMore);
  EXPECT_EQ(decoder.declaredBytes(), 0x40001);
  EXPECT_EQ(decoder.bodyBytes(), 0);
  // This fills the first chunk and announces a second of 2^62 - 1 bytes. The true sum, 262145 +
  // 2^62 - 1, is above 2^62, so the reported total stops at that cap.
  decoder.feed(std::string(0x40001, 'b') + "\r\n3fffffffffffffff\r\n");
  EXPECT_EQ(decoder.declaredBytes(), std::int64_t{1} << 62) << "capped, never overflowing";
  decoder.feed(std::string(10, 'b'));
  EXPECT_EQ(decoder.declaredBytes(), std::int64_t{1} << 62);
}

}  // namespace
}  // namespace quillo::http

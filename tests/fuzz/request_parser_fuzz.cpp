// libFuzzer harness for the request-head parser and the chunked body decoder.
//
// Properties checked on every input:
//  - bytesUsed never exceeds the input;
//  - feeding a growing prefix never changes the answer: a prefix is Incomplete until the
//    answer is known, and from then on every longer prefix gives the same answer (for a
//    complete head: the same bytesUsed and the same fields);
//  - parsing into a Request left over from another parse gives the same fields as a fresh one;
//  - the chunked decoder gives the same status, consumed count and body length whether the
//    bytes arrive in one piece or in two.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http/core/chunked_body.h"
#include "http/core/request_parser.h"

namespace {

using quillo::http::ChunkedBodyDecoder;
using quillo::http::ParseResult;
using quillo::http::ParseStatus;
using quillo::http::Request;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

bool sameFields(const Request& a, const Request& b) {
  if (a.headers.size() != b.headers.size()) return false;
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) {
      return false;
    }
  }
  return a.method == b.method && a.form == b.form && a.rawPath == b.rawPath &&
         a.rawQuery == b.rawQuery && a.path == b.path && a.userName == b.userName &&
         a.versionMajor == b.versionMajor && a.versionMinor == b.versionMinor &&
         a.contentLength == b.contentLength && a.chunked == b.chunked &&
         a.expectContinue == b.expectContinue && a.connectionClose == b.connectionClose &&
         a.connectionKeepAlive == b.connectionKeepAlive;
}

bool sameResult(const ParseResult& a, const ParseResult& b) {
  if (a.status != b.status) return false;
  if (a.status == ParseStatus::Complete) return a.bytesUsed == b.bytesUsed;
  if (a.status == ParseStatus::Rejected) return a.rejection == b.rejection;
  return true;
}

void checkPrefix(std::string_view input, std::size_t k, const ParseResult& whole,
                 const Request& wholeReq, Request& scratch) {
  const ParseResult res = quillo::http::parseRequestHead(input.substr(0, k), scratch);
  require(res.bytesUsed <= k, "bytesUsed within a prefix");
  if (res.status == ParseStatus::Incomplete) {
    // Once the head is complete, nothing after it may matter.
    require(whole.status != ParseStatus::Complete || k < whole.bytesUsed,
            "prefix holding the whole head is Incomplete");
    return;
  }
  require(sameResult(res, whole), "prefix answer differs from the whole answer");
  if (res.status == ParseStatus::Complete) {
    require(sameFields(scratch, wholeReq), "prefix fields differ");
  }
}

void checkHead(std::string_view input) {
  Request req;
  const ParseResult whole = quillo::http::parseRequestHead(input, req);
  require(whole.bytesUsed <= input.size(), "bytesUsed within the input");
  require(whole.status != ParseStatus::Complete || whole.bytesUsed > 0, "a head has bytes");

  // A Request full of another parse's leftovers must not change the outcome.
  Request reused;
  quillo::http::parseRequestHead(
      "CONNECT u:1 HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 9\r\n"
      "Expect: 100-continue\r\nConnection: close, keep-alive\r\n\r\n",
      reused);
  const ParseResult again = quillo::http::parseRequestHead(input, reused);
  require(sameResult(again, whole), "reparse answer differs");
  if (whole.status == ParseStatus::Complete) {
    require(sameFields(reused, req), "reparse fields differ");
    Request exact;
    const ParseResult headOnly =
        quillo::http::parseRequestHead(input.substr(0, whole.bytesUsed), exact);
    require(sameResult(headOnly, whole) && sameFields(exact, req), "head alone differs");
  }

  // Every split point for small inputs, an even spread for larger ones.
  Request scratch;
  const std::size_t n = input.size();
  const std::size_t step = n <= 512 ? 1 : n / 256;
  for (std::size_t k = 0; k < n; k += step) checkPrefix(input, k, whole, req, scratch);
  if (whole.status == ParseStatus::Complete && whole.bytesUsed > 0) {
    checkPrefix(input, whole.bytesUsed - 1, whole, req, scratch);
    checkPrefix(input, whole.bytesUsed, whole, req, scratch);
  }
}

struct ChunkOutcome {
  ChunkedBodyDecoder::Status status;
  std::size_t used;
  std::int64_t bodyBytes;
};

ChunkOutcome decodeChunked(std::string_view input, std::size_t split) {
  ChunkedBodyDecoder decoder;
  auto r = decoder.feed(input.substr(0, split));
  std::size_t used = r.used;
  require(used <= split, "chunked used within the first piece");
  if (r.status == ChunkedBodyDecoder::Status::NeedMore) {
    require(used == split, "NeedMore consumes the whole piece");
    r = decoder.feed(input.substr(split));
    require(r.used <= input.size() - split, "chunked used within the second piece");
    used += r.used;
  }
  const std::int64_t body = decoder.bodyBytes();
  require(body >= 0 && static_cast<std::uint64_t>(body) <= used, "body within what was used");
  require(decoder.declaredBytes() >= body, "the declared sizes cover the data decoded");
  return {r.status, used, body};
}

void checkChunked(std::string_view input, std::uint8_t seed) {
  const ChunkOutcome whole = decodeChunked(input, input.size());
  const std::size_t splits[] = {input.size() / 2, input.size() * seed / 255};
  for (const std::size_t split : splits) {
    const ChunkOutcome pieces = decodeChunked(input, split);
    require(pieces.status == whole.status && pieces.used == whole.used &&
                pieces.bodyBytes == whole.bodyBytes,
            "chunked decoding depends on the split");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkHead(input);
  const std::uint8_t seed = size > 0 ? data[0] : 0;
  checkChunked(input, seed);
  // The body that would follow a complete head, as the connection would decode it.
  Request req;
  const ParseResult res = quillo::http::parseRequestHead(input, req);
  if (res.status == ParseStatus::Complete) checkChunked(input.substr(res.bytesUsed), seed);
  return 0;
}

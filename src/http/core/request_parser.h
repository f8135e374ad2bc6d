// The request parser: a pure function over the bytes received so far. No I/O; what it has
// parsed of a head still arriving is a value the caller keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/core/rejection.h"
#include "http/core/request.h"

namespace quillo::http {

enum class ParseStatus { Complete, Incomplete, Rejected };

struct ParseResult {
  ParseStatus status = ParseStatus::Incomplete;
  std::size_t bytesUsed = 0;  // length of the head, through its empty line, when Complete
  Rejection rejection = Rejection::BadRequest;  // when Rejected
};

// Where a header the request keeps lies in the head: offsets into the input, which the head
// limit keeps small. Its name is as long as the name it stands for.
struct HeaderSpan {
  std::uint32_t nameStart = 0;  // 0 while no such header has come: the request line is first
  std::uint32_t valueStart = 0;
  std::uint32_t valueSize = 0;
};

// How far a head that is still arriving has been parsed: the lines before `lineStart` are
// parsed, and no line feed lies between `lineStart` and `searched`. What the header lines
// said is folded in here line by line and the lines themselves are not kept, so a pending head
// costs its bytes and no more; the values the request keeps are copied out of the head once it
// is complete. A new head starts from a fresh value, all zeros.
struct HeadProgress {
  std::uint32_t lineStart = 0;
  std::uint32_t searched = 0;
  // The first Host, Referer and User-Agent.
  HeaderSpan host;
  HeaderSpan referer;
  HeaderSpan userAgent;
  // The first Content-Length element's digits, never empty; any other element must be the
  // same digits.
  std::uint32_t lengthStart = 0;
  std::uint32_t lengthSize = 0;  // 0 without a Content-Length
  std::uint32_t codings = 0;     // Transfer-Encoding elements over all its headers; 0 without
  // The request line, once judged. Its texts are let go while the head is still arriving and
  // copied out again once it is complete, so a long target is held once, in the input.
  std::uint32_t requestLineStart = 0;
  std::uint32_t requestLineSize = 0;
  bool haveRequestLine = false;
  bool requestLineLetGo = false;
  bool repeatedHost = false;
  bool lengthFaulty = false;
  bool otherCoding = false;   // a Transfer-Encoding element other than chunked
  bool expectFaulty = false;  // an Expect other than 100-continue
  bool expectContinue = false;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
};

// Parses the request head at the start of `input` into `out` (whose storage is reused).
// Incomplete means more bytes are needed; once MAX_HEAD_BYTES have arrived without a complete
// head, or the head is longer than that, the answer is a HeaderTooLarge rejection. Every line
// is judged as soon as its line feed has arrived, so a faulty line is refused before the rest
// of the head comes.
ParseResult parseRequestHead(std::string_view input, Request& out);
// The same, resuming where `progress` stands for the same head, which has grown since (the
// bytes before progress.searched unchanged): each line is parsed once however the head
// arrives. `out` must be the request that the earlier calls filled.
ParseResult parseRequestHead(std::string_view input, Request& out, HeadProgress& progress);

// Decodes %XX escapes; false for a malformed escape.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace quillo::http

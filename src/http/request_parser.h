// The request parser: a pure function over the bytes received so far. No I/O, no state.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/rejection.h"
#include "http/request.h"

namespace quillo::http {

enum class ParseStatus { Complete, Incomplete, Rejected };

struct ParseResult {
  ParseStatus status = ParseStatus::Incomplete;
  std::size_t bytesUsed = 0;  // length of the head, through its empty line, when Complete
  Rejection rejection = Rejection::BadRequest;  // when Rejected
};

// Parses the request head at the start of `input` into `out` (whose storage is reused).
// Incomplete means more bytes are needed; once MAX_HEAD_BYTES have arrived without a complete
// head, or the head is longer than that, the answer is a HeaderTooLarge rejection.
ParseResult parseRequestHead(std::string_view input, Request& out);

// Decodes %XX escapes; false for a malformed escape.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace quillo::http

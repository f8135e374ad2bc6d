// The one table of rejections: every way the HTTP layer refuses a request it is reading.
#pragma once

#include "http/core/answer.h"

namespace quillo::http {

enum class Rejection {
  HeaderTooLarge,               // 431
  MissingHost,                  // 400 "missing required Host header"
  MalformedHost,                // 400 "malformed Host header"
  InvalidHeaderName,            // 400 "invalid header name"
  InvalidHeaderValue,           // 400 "invalid header value"
  UnsupportedVersion,           // 505 "unsupported protocol version"
  UnsupportedTransferEncoding,  // 501
  ExpectationFailed,            // 417, framed like any answer
  BadRequest,                   // plain 400
};

// The answer to a rejected request; the connection closes after it. The 417 is framed like any
// answer (a Date, Content-Length: 0); every other rejection has a bare head:
// status line, Content-Type and Connection: close, empty line, a plain-text body.
Answer rejectionAnswer(Rejection r);

}  // namespace quillo::http

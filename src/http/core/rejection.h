// The one table of rejections: every way the HTTP layer refuses a request it is reading.
#pragma once

#include <string_view>

namespace quillo::http {

enum class Rejection {
  HeaderTooLarge,               // 431
  MissingHost,                  // 400 "missing required Host header"
  MalformedHost,                // 400 "malformed Host header"
  InvalidHeaderName,            // 400 "invalid header name"
  InvalidHeaderValue,           // 400 "invalid header value"
  UnsupportedVersion,           // 505 "unsupported protocol version"
  UnsupportedTransferEncoding,  // 501
  ExpectationFailed,            // 417, answered through the response writer
  BadRequest,                   // plain 400
};

// The status code of a rejection.
int rejectionStatus(Rejection r);
// Whether the rejection is framed by the response writer like any answer (with a Date and
// Content-Length: 0) instead of being written as fixed bytes.
bool rejectedThroughWriter(Rejection r);
// The exact bytes written for a rejection that is not framed by the writer: status line, two
// headers, empty line, body. The connection is closed after them.
std::string_view rejectionResponse(Rejection r);

}  // namespace quillo::http

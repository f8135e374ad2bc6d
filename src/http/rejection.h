// The one table of rejections: every way the HTTP layer refuses a request it is reading.
#pragma once

#include <string>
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

// The exact bytes written for a rejection (all but ExpectationFailed, which the response
// writer frames like any answer). The connection is closed after them.
std::string_view rejectionResponse(Rejection r);

}  // namespace quillo::http

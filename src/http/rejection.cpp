// The bytes of each rejection: status line, two headers, empty line, body. Closed after.
#include "http/rejection.h"

namespace quillo::http {
namespace {

// Adjacent string literals join at compile time, so both arguments must be literals and each
// response is one constant. There is no Content-Length: the body ends where the connection closes,
// so a connection kept open would leave the client waiting for more.
#define QUILLO_REJECTION(statusLine, body)                           \
  "HTTP/1.1 " statusLine                                             \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close" \
  "\r\n\r\n" body

constexpr std::string_view HEADER_TOO_LARGE =
    QUILLO_REJECTION("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
constexpr std::string_view MISSING_HOST =
    QUILLO_REJECTION("400 Bad Request: missing required Host header",
                     "400 Bad Request: missing required Host header");
constexpr std::string_view MALFORMED_HOST = QUILLO_REJECTION(
    "400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
constexpr std::string_view INVALID_HEADER_NAME = QUILLO_REJECTION(
    "400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
constexpr std::string_view INVALID_HEADER_VALUE = QUILLO_REJECTION(
    "400 Bad Request: invalid header value", "400 Bad Request: invalid header value");
constexpr std::string_view UNSUPPORTED_VERSION =
    QUILLO_REJECTION("505 HTTP Version Not Supported: unsupported protocol version",
                     "505 HTTP Version Not Supported: unsupported protocol version");
// The one entry whose body differs from the text of its status line.
constexpr std::string_view UNSUPPORTED_TRANSFER_ENCODING =
    QUILLO_REJECTION("501 Not Implemented", "Unsupported transfer encoding");
constexpr std::string_view BAD_REQUEST = QUILLO_REJECTION("400 Bad Request", "400 Bad Request");

#undef QUILLO_REJECTION

}  // namespace

// The views point at constants with static storage, so they stay valid for the whole run and need
// no copy. An empty view means there are no ready-made bytes, not an empty answer.
std::string_view rejectionResponse(Rejection r) {
  switch (r) {
    case Rejection::HeaderTooLarge:
      return HEADER_TOO_LARGE;
    case Rejection::MissingHost:
      return MISSING_HOST;
    case Rejection::MalformedHost:
      return MALFORMED_HOST;
    case Rejection::InvalidHeaderName:
      return INVALID_HEADER_NAME;
    case Rejection::InvalidHeaderValue:
      return INVALID_HEADER_VALUE;
    case Rejection::UnsupportedVersion:
      return UNSUPPORTED_VERSION;
    case Rejection::UnsupportedTransferEncoding:
      return UNSUPPORTED_TRANSFER_ENCODING;
    case Rejection::ExpectationFailed:
      return {};  // framed by the response writer like any other answer
    // Shares the return below, which also covers a value outside the enumerators. Without a
    // default label, compilers can warn when a new enumerator has no case here.
    case Rejection::BadRequest:
      break;
  }
  return BAD_REQUEST;
}

}  // namespace quillo::http

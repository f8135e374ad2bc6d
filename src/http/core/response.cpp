/*
 * Turns a ResponseHead into the bytes of a status line and headers, appended to a caller's string.
 * The head is written in one pass: the string is first grown to an upper bound, a cursor then
 * moves through it piece by piece, and the string is cut back to where the cursor stopped. A new
 * header therefore needs its room added to that bound as well as its own write.
 */
#include "http/core/response.h"

#include <charconv>
#include <cstring>

namespace quillo::http {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    // The space after the number is written regardless, so status 299 gives "HTTP/1.1 299 " and
    // the line end.
    default:
      return "";
  }
}

namespace {

// The head's fixed pieces, in the order they may appear.
constexpr std::string_view HTTP11 = "HTTP/1.1 ";
constexpr std::string_view HTTP10 = "HTTP/1.0 ";
constexpr std::string_view DETAIL = ": ";
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LOCATION = "Location: ";
constexpr std::string_view DATE = "Date: ";
constexpr std::string_view CONTENT_LENGTH = "Content-Length: ";
constexpr std::string_view CONTENT_TYPE = "Content-Type: ";
// Shorter than KEEP_ALIVE (19 bytes against 24), so FIXED_ROOM counts only the longer of the two.
constexpr std::string_view CLOSE = "Connection: close\r\n";
constexpr std::string_view KEEP_ALIVE = "Connection: keep-alive\r\n";
constexpr std::string_view CHUNKED = "Transfer-Encoding: chunked\r\n";
constexpr std::size_t NUMBER_MAX = 20;  // "-9223372036854775808"
// Room for every fixed piece at once, the numbers at their longest, and the texts' line ends.
constexpr std::size_t FIXED_ROOM =
    HTTP11.size() + NUMBER_MAX + 1 + DETAIL.size() + CRLF.size() + LOCATION.size() + CRLF.size() +
    DATE.size() + CRLF.size() + CONTENT_LENGTH.size() + NUMBER_MAX + CRLF.size() +
    CONTENT_TYPE.size() + CRLF.size() + KEEP_ALIVE.size() + CHUNKED.size() + CRLF.size();

char* put(char* out, std::string_view s) {
  if (s.empty()) return out;  // a view left empty may have no data to copy from
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* putNumber(char* out, std::int64_t n) {
  // NUMBER_MAX holds any 64-bit value, so the conversion cannot run out of room and its error code
  // needs no check.
  return std::to_chars(out, out + NUMBER_MAX, n).ptr;
}

}  // namespace

// Written in place into room made once, where an append per piece checks the capacity and
// moves the length each time.
std::size_t appendResponseHead(std::string& out, const ResponseHead& head) {
  const std::string_view reason = reasonPhrase(head.status);
  const std::size_t start = out.size();
  // This may reallocate, so the views in `head` must not point into `out`, and `p` is taken only
  // afterwards.
  out.resize(start + FIXED_ROOM + reason.size() + head.cause.size() + head.location.size() +
             head.date.size() + head.contentType.size());
  char* p = out.data() + start;
  p = put(p, head.http11 ? HTTP11 : HTTP10);
  p = putNumber(p, head.status);
  *p++ = ' ';
  p = put(p, reason);
  if (!head.cause.empty()) p = put(put(p, DETAIL), head.cause);
  p = put(p, CRLF);
  std::size_t locationEnd = 0;
  if (!head.location.empty() || head.locationApart) {
    p = put(put(p, LOCATION), head.location);
    // An offset from the start of `out`, earlier content included. With `out` empty and a 301
    // whose value is sent apart, it is 32 + 10 = 42, and writeHead() splits the head there.
    locationEnd = static_cast<std::size_t>(p - out.data());
    p = put(p, CRLF);
  }
  if (!head.bare) {
    p = put(put(put(p, DATE), head.date), CRLF);
    // Zero is still announced; only a negative length leaves the header out.
    if (head.contentLength >= 0)
      p = put(putNumber(put(p, CONTENT_LENGTH), head.contentLength), CRLF);
  }
  if (!head.contentType.empty()) p = put(put(put(p, CONTENT_TYPE), head.contentType), CRLF);
  switch (head.connection) {
    case ConnectionHeader::Close:
      p = put(p, CLOSE);
      break;
    case ConnectionHeader::KeepAlive:
      p = put(p, KEEP_ALIVE);
      break;
    case ConnectionHeader::None:
      break;
  }
  if (head.chunked) p = put(p, CHUNKED);
  p = put(p, CRLF);
  // Drops the unused room: a bare 200 without other fields grows an empty `out` to 164 bytes and
  // keeps 19.
  out.resize(static_cast<std::size_t>(p - out.data()));
  return locationEnd;
}

}  // namespace quillo::http

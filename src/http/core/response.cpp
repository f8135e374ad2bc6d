#include "http/core/response.h"

#include <charconv>

#include "sys/clock.h"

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
    default:
      return "";
  }
}

namespace {

void appendNumber(std::string& out, std::int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void appendResponseHead(std::string& out, const ResponseHead& head) {
  out += head.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out, head.status);
  out += ' ';
  out += reasonPhrase(head.status);
  if (!head.statusDetail.empty()) {
    out += ": ";
    out += head.statusDetail;
  }
  out += "\r\n";
  if (!head.location.empty()) {
    out += "Location: ";
    out += head.location;
    out += "\r\n";
  }
  if (!head.direct) {
    out += "Date: ";
    out += head.date;
    out += "\r\n";
    if (head.contentLength >= 0) {
      out += "Content-Length: ";
      appendNumber(out, head.contentLength);
      out += "\r\n";
    }
  }
  if (!head.contentType.empty()) {
    out += "Content-Type: ";
    out += head.contentType;
    out += "\r\n";
  }
  switch (head.connection) {
    case ConnectionHeader::Close:
      out += "Connection: close\r\n";
      break;
    case ConnectionHeader::KeepAlive:
      out += "Connection: keep-alive\r\n";
      break;
    case ConnectionHeader::None:
      break;
  }
  if (head.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
}

std::string_view currentHttpDate() {
  return sys::formattedNow<sys::formatHttpDate>();
}

}  // namespace quillo::http

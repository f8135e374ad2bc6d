#include "http/core/router.h"

#include <utility>

#include "http/core/path_clean.h"

namespace quillo::http {

namespace {

// A 301 to `location`; GET and HEAD are told it is HTML, GET also gets the link as its body.
Answer movedPermanently(const Request& req, std::string location) {
  Answer answer;
  answer.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    answer.contentType = "text/html; charset=utf-8";
  }
  if (req.method == "GET") {
    answer.body = BodySource::Memory;
    answer.bytes = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  answer.location = std::move(location);
  return answer;
}

bool needsPercentEncoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string percentEncodePath(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (needsPercentEncoding(byte)) {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<Answer> route(const Request& req) {
  if (req.form == TargetForm::Asterisk) {
    Answer answer;
    if (req.method == "OPTIONS") {
      answer.status = 200;
    } else {
      answer.status = 400;
      answer.closes = req.atLeast11();
    }
    return answer;
  }
  if (req.method == "CONNECT") {
    // A tunnel to a host and port is not served; a CONNECT with a path goes on as it is.
    if (req.form == TargetForm::Authority) return movedPermanently(req, "/");
    return std::nullopt;
  }
  // Cleaning looks at the encoded form only, so the request's own escapes stay as sent.
  if (!isCleanPath(req.rawPath)) {
    std::string location = percentEncodePath(cleanPath(req.rawPath));
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    return movedPermanently(req, std::move(location));
  }
  return std::nullopt;
}

Answer answerRequest(const Request& req, const Handler& handler) {
  std::optional<Answer> routed = route(req);
  // One named result, built in place by the handler; only the router's answer is moved.
  Answer answer = routed ? std::move(*routed) : handler.answer(req);
  answer.recorded = !routed;
  return answer;
}

}  // namespace quillo::http

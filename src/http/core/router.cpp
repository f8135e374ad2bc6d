#include "http/core/router.h"

#include <utility>

#include "http/core/path_clean.h"

namespace quillo::http {

namespace {

// A 301 to `path` and `query`; GET and HEAD are told it is HTML, GET also gets the link as its
// body.
Answer movedPermanently(const Request& req, std::string path, std::string_view query) {
  Answer answer;
  answer.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    answer.contentType = "text/html; charset=utf-8";
  }
  if (req.method == "GET") answer.body = BodySource::Link;
  answer.location = std::move(path);
  answer.locationQuery.assign(query);
  return answer;
}

}  // namespace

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
    if (req.form == TargetForm::Authority) return movedPermanently(req, "/", "");
    return std::nullopt;
  }
  // Cleaning looks at the encoded form only, so the request's own escapes stay as sent.
  if (!isCleanPath(req.rawPath)) return movedPermanently(req, cleanPath(req.rawPath), req.rawQuery);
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

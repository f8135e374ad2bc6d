// The rejections as rows, and the answer of each built from its row.
#include "http/core/rejection.h"

#include <array>
#include <string>

#include "http/core/response.h"

namespace quillo::http {
namespace {

struct RejectionRow {
  Rejection rejection;
  int status;
  // After the reason phrase, behind ": ", in the status line and in the body.
  std::string_view text;
  // The body, where it is not the status line's code, reason and text.
  std::string_view body;
  // A bare head (Answer::bareHead) and a plain-text body; else framed like any answer, empty.
  bool bareHead;
};

constexpr std::array REJECTIONS = {
    RejectionRow{Rejection::HeaderTooLarge, 431, "", "", true},
    RejectionRow{Rejection::MissingHost, 400, "missing required Host header", "", true},
    RejectionRow{Rejection::MalformedHost, 400, "malformed Host header", "", true},
    RejectionRow{Rejection::InvalidHeaderName, 400, "invalid header name", "", true},
    RejectionRow{Rejection::InvalidHeaderValue, 400, "invalid header value", "", true},
    RejectionRow{Rejection::UnsupportedVersion, 505, "unsupported protocol version", "", true},
    RejectionRow{Rejection::UnsupportedTransferEncoding, 501, "", "Unsupported transfer encoding",
                 true},
    RejectionRow{Rejection::ExpectationFailed, 417, "", "", false},
    RejectionRow{Rejection::BadRequest, 400, "", "", true},
};

const RejectionRow& row(Rejection r) {
  for (const RejectionRow& candidate : REJECTIONS) {
    if (candidate.rejection == r) return candidate;
  }
  return REJECTIONS.back();  // every value has a row; BadRequest is the last
}

}  // namespace

Answer rejectionAnswer(Rejection r) {
  const RejectionRow& found = row(r);
  Answer answer;
  answer.status = found.status;
  answer.closes = true;
  if (!found.bareHead) return answer;
  answer.bareHead = true;
  answer.cause = found.text;
  answer.contentType = "text/plain; charset=utf-8";
  answer.body = BodySource::Memory;
  if (found.body.empty()) {
    // The body repeats the status line after its version.
    answer.bytes = std::to_string(found.status) + " " + std::string(reasonPhrase(found.status));
    if (!found.text.empty()) answer.bytes += ": " + std::string(found.text);
  } else {
    answer.bytes = found.body;
  }
  return answer;
}

}  // namespace quillo::http

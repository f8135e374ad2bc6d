// The rejections as rows, and the bytes of each built once from its row.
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
  bool throughWriter;
};

constexpr std::array REJECTIONS = {
    RejectionRow{Rejection::HeaderTooLarge, 431, "", "", false},
    RejectionRow{Rejection::MissingHost, 400, "missing required Host header", "", false},
    RejectionRow{Rejection::MalformedHost, 400, "malformed Host header", "", false},
    RejectionRow{Rejection::InvalidHeaderName, 400, "invalid header name", "", false},
    RejectionRow{Rejection::InvalidHeaderValue, 400, "invalid header value", "", false},
    RejectionRow{Rejection::UnsupportedVersion, 505, "unsupported protocol version", "", false},
    RejectionRow{Rejection::UnsupportedTransferEncoding, 501, "", "Unsupported transfer encoding",
                 false},
    RejectionRow{Rejection::ExpectationFailed, 417, "", "", true},
    RejectionRow{Rejection::BadRequest, 400, "", "", false},
};

const RejectionRow& row(Rejection r) {
  for (const RejectionRow& candidate : REJECTIONS) {
    if (candidate.rejection == r) return candidate;
  }
  return REJECTIONS.back();  // every value has a row; BadRequest is the last
}

std::string bytesOf(const RejectionRow& r) {
  std::string status = std::to_string(r.status) + " " + std::string(reasonPhrase(r.status));
  if (!r.text.empty()) status += ": " + std::string(r.text);
  const std::string body = r.body.empty() ? status : std::string(r.body);
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

int rejectionStatus(Rejection r) {
  return row(r).status;
}

bool rejectedThroughWriter(Rejection r) {
  return row(r).throughWriter;
}

std::string_view rejectionResponse(Rejection r) {
  static const std::array<std::string, REJECTIONS.size()> BYTES = [] {
    std::array<std::string, REJECTIONS.size()> bytes;
    for (std::size_t i = 0; i < REJECTIONS.size(); ++i) {
      if (!REJECTIONS[i].throughWriter) bytes[i] = bytesOf(REJECTIONS[i]);
    }
    return bytes;
  }();
  return BYTES[static_cast<std::size_t>(&row(r) - REJECTIONS.data())];
}

}  // namespace quillo::http

#include "http/response_plan.h"

#include "http/limits.h"
#include "http/sniff.h"

namespace quillo::http {
namespace {

// A plan for the request's version; the rest is filled in by the kind of answer.
ResponsePlan planFor(const RequestFacts& req) {
  ResponsePlan plan;
  plan.head.http11 = req.http11;
  return plan;
}

// A body too long to be held: one chunk for HTTP/1.1, else ended by the close; from memory or
// streamed from the file.
void frameLongBody(const RequestFacts& req, ResponsePlan& plan, bool fromFile) {
  plan.head.chunked = req.http11;
  if (fromFile) {
    plan.body = BodyKind::Streamed;
  } else {
    plan.body = req.http11 ? BodyKind::OneChunk : BodyKind::CloseDelimited;
  }
}

bool hasLength(const ResponsePlan& plan) {
  return plan.body != BodyKind::OneChunk && plan.body != BodyKind::CloseDelimited &&
         plan.body != BodyKind::Streamed;
}

// The persistence rules, the same for every answer: a body that could not be discarded ends
// the connection (one that is too big says so); HTTP/1.1 stays open unless the client asked
// to close; HTTP/1.0 stays open only when asked to, with a known length, and never after a
// Transfer-Encoding, which that version cannot frame. A "close" beside "keep-alive" wins.
void decidePersistence(const RequestFacts& req, Drain drain, bool answerCloses,
                       ResponsePlan& plan) {
  bool keepOpen = drain == Drain::Done && !answerCloses;
  if (drain == Drain::TooBig) plan.head.connection = ConnectionHeader::Close;
  if (req.http11) {
    if (req.connectionClose) keepOpen = false;
    if (!keepOpen) plan.head.connection = ConnectionHeader::Close;
  } else if (keepOpen && req.connectionKeepAlive && !req.connectionClose && !req.transferEncoding &&
             (req.head || hasLength(plan))) {
    plan.head.connection = ConnectionHeader::KeepAlive;
  } else {
    keepOpen = false;
  }
  plan.keepOpen = keepOpen;
}

}  // namespace

RequestFacts RequestFacts::of(const Request& req) {
  return RequestFacts{
      .http11 = req.atLeast11(),
      .head = req.method == "HEAD",
      .connectionClose = req.connectionClose,
      .connectionKeepAlive = req.connectionKeepAlive,
      .transferEncoding = req.chunked,
  };
}

std::size_t firstBytesWanted(std::int64_t size) {
  return size <= MAX_HELD_BODY ? static_cast<std::size_t>(size < 0 ? 0 : size) : SNIFF_BYTES;
}

ResponsePlan planResponse(const RequestFacts& req, const RouteAnswer& answer, Drain drain) {
  ResponsePlan plan = planFor(req);
  plan.head.status = answer.status;
  plan.head.location = answer.location;
  plan.head.contentType = answer.contentType;
  const auto size = static_cast<std::int64_t>(answer.body.size());
  if (size == 0) {
    plan.head.contentLength = req.head ? -1 : 0;
  } else if (size <= MAX_HELD_BODY) {
    plan.head.contentLength = size;
    if (!req.head) plan.body = BodyKind::Held;
  } else {
    frameLongBody(req, plan, false);
    if (req.head) plan.body = BodyKind::None;
  }
  if (plan.body != BodyKind::None) plan.bytes = answer.body;
  decidePersistence(req, drain, answer.connectionClose, plan);
  return plan;
}

ResponsePlan planResponse(const RequestFacts& req, const HandlerAnswer& answer, Drain drain) {
  ResponsePlan plan = planFor(req);
  plan.head.status = answer.status;
  const std::int64_t size = answer.status == 200 ? answer.size : 0;
  if (answer.status != 200) {
    plan.head.contentLength = req.head ? -1 : 0;
  } else {
    plan.reportedBytes = size;
    if (size > 0) {
      plan.head.contentType = applyTypeHint(sniffContentType(answer.firstBytes), answer.typeHint);
    }
    if (req.head) {
      // The headers a GET would get, as far as they are known without sending: no chunking.
      plan.head.contentLength = size > 0 && size <= MAX_HELD_BODY ? size : -1;
    } else if (size <= MAX_HELD_BODY) {
      // What was read is what is sent, should the file have changed under the handler.
      plan.bytes = answer.firstBytes;
      plan.head.contentLength = static_cast<std::int64_t>(plan.bytes.size());
      plan.reportedBytes = plan.head.contentLength;
      plan.body = plan.bytes.empty() ? BodyKind::None : BodyKind::Held;
    } else {
      frameLongBody(req, plan, true);
      plan.streamBytes = size;
    }
  }
  decidePersistence(req, drain, false, plan);
  return plan;
}

ResponsePlan planResponse(const RequestFacts& req, Rejection rejection) {
  ResponsePlan plan = planFor(req);
  plan.head.status = rejectionStatus(rejection);
  plan.head.contentLength = 0;
  plan.head.connection = ConnectionHeader::Close;
  plan.keepOpen = false;
  return plan;
}

}  // namespace quillo::http

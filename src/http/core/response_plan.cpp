#include "http/core/response_plan.h"

#include <charconv>
#include <span>

#include "http/core/limits.h"
#include "http/core/sniff.h"

namespace quillo::http {
namespace {

// Ends the one chunk of a long body and sends the last chunk.
constexpr std::string_view LAST_CHUNK = "\r\n0\r\n\r\n";

// Whether the head announces the body's length: a HEAD answer without Content-Length leaves its
// length as unknown as a close-delimited body's.
bool hasLength(const ResponsePlan& plan) {
  return plan.head.contentLength >= 0;
}

// The body rules, the same for every answer. Empty: length 0 (none for HEAD). Short enough to
// be held: Content-Length, the bytes in memory. Longer: one chunk for HTTP/1.1, else ended by
// the close; from memory or streamed from the file. HEAD gets the headers a GET would get, as
// far as they are known without sending: the length of a held body, never chunking.
void frameBody(const RequestFacts& req, const Answer& answer, ResponsePlan& plan) {
  const bool fromFile = answer.body == BodySource::File;
  const std::string_view held = fromFile ? std::string_view(answer.file.firstBytes) : answer.bytes;
  TextPiece link[MAX_LINK_PIECES];
  std::size_t linkCount = 0;
  std::int64_t length = 0;
  if (fromFile) {
    length = answer.file.size;
  } else if (answer.body == BodySource::Memory) {
    length = static_cast<std::int64_t>(answer.bytes.size());
  } else if (answer.body == BodySource::Link) {
    linkCount = linkPieces(answer, link);
    length = writtenLength(std::span(link, linkCount));
  }
  plan.reportedBytes = length;
  if (length <= 0) {
    plan.reportedBytes = 0;
    plan.head.contentLength = req.head ? -1 : 0;
  } else if (req.head) {
    plan.head.contentLength = length <= MAX_HELD_BODY ? length : -1;
  } else if (length <= MAX_HELD_BODY) {
    // What was read is what is sent, should the file have changed under the handler.
    if (linkCount == 0) {
      plan.bytes = held;
      length = static_cast<std::int64_t>(held.size());
    }
    plan.head.contentLength = length;
    plan.reportedBytes = length;
    plan.body = length == 0 ? BodyKind::None : BodyKind::Held;
  } else {
    plan.head.chunked = req.http11;
    if (fromFile) {
      plan.body = BodyKind::Streamed;
      plan.streamBytes = length;
      plan.reportedBytes = 0;  // the file step reports what it sent
    } else {
      plan.body = req.http11 ? BodyKind::OneChunk : BodyKind::CloseDelimited;
      if (linkCount == 0) plan.bytes = held;
    }
  }
  // Behind the head's text: the body as text too, and its framing.
  if (plan.textCount == 0 || plan.body == BodyKind::None || plan.body == BodyKind::Streamed) return;
  if (linkCount == 0) link[linkCount++] = {plan.bytes};
  for (std::size_t i = 0; i < linkCount; ++i) plan.text[plan.textCount++] = link[i];
  if (plan.body == BodyKind::OneChunk) plan.text[plan.textCount++] = {LAST_CHUNK};
  plan.textBodyBytes = length;
}

// The persistence rules, the same for every answer: a body that could not be discarded ends
// the connection (one that is too big says so); HTTP/1.1 stays open unless the client asked
// to close; HTTP/1.0 stays open only when asked to, with a known length, and never after a
// Transfer-Encoding, which that version cannot frame. A "close" beside "keep-alive" wins. An
// answer that closes says so to every version.
void decidePersistence(const RequestFacts& req, Drain drain, bool answerCloses,
                       ResponsePlan& plan) {
  bool keepOpen = drain == Drain::Done && !answerCloses;
  if (drain == Drain::TooBig) plan.head.connection = ConnectionHeader::Close;
  if (req.http11) {
    if (req.connectionClose) keepOpen = false;
    if (!keepOpen) plan.head.connection = ConnectionHeader::Close;
  } else if (keepOpen && req.connectionKeepAlive && !req.connectionClose && !req.transferEncoding &&
             hasLength(plan)) {
    plan.head.connection = ConnectionHeader::KeepAlive;
  } else {
    keepOpen = false;
  }
  if (answerCloses) plan.head.connection = ConnectionHeader::Close;
  plan.keepOpen = keepOpen;
}

// The writes after the head, and the moment of the record: a body in memory is recorded before
// anything is written, a streamed one once the file is sent, before the last chunk.
void orderSteps(const Answer& answer, ResponsePlan& plan) {
  plan.record = answer.recorded;
  if (plan.body != BodyKind::Streamed) return;
  WriteStep& file = plan.steps[1];
  file.kind = WriteStep::Kind::File;
  file.fd = answer.file.fd.get();
  file.length = plan.streamBytes;
  plan.stepCount = 2;
  plan.recordBefore = 2;
  if (plan.head.chunked) plan.steps[plan.stepCount++].bytes = LAST_CHUNK;
}

void appendChunkSize(std::string& out, std::int64_t size) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, size, 16);
  out.append(buf, r.ptr);
  out += "\r\n";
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

RequestFacts RequestFacts::ofRejected(const Request& req) {
  return RequestFacts{.http11 = req.atLeast11()};
}

ResponsePlan planResponse(const RequestFacts& req, const Answer& answer, Drain drain) {
  ResponsePlan plan;
  plan.head.status = answer.status;
  plan.head.http11 = req.http11 || answer.bareHead;
  if (!answer.location.empty()) {
    // The first piece is the head up to the Location's value, the next after it the rest.
    plan.head.locationApart = true;
    plan.steps[0].kind = WriteStep::Kind::Text;
    plan.textCount = static_cast<std::uint8_t>(1 + locationPieces(answer, &plan.text[1]));
    plan.headRest = plan.textCount++;
  }
  plan.head.contentType = answer.contentType;
  if (answer.body == BodySource::File && answer.file.size > 0) {
    plan.head.contentType =
        applyTypeHint(sniffContentType(answer.file.firstBytes), answer.file.typeHint);
  }
  frameBody(req, answer, plan);
  decidePersistence(req, drain, answer.closes, plan);
  if (answer.bareHead) {
    plan.head.bare = true;
    plan.head.cause = answer.cause;
    plan.head.contentLength = -1;
  }
  orderSteps(answer, plan);
  return plan;
}

void writeHead(ResponsePlan& plan, std::string& out) {
  const std::size_t locationEnd = appendResponseHead(out, plan.head);
  if (plan.textCount > 0) {
    if (plan.body == BodyKind::OneChunk) appendChunkSize(out, plan.textBodyBytes);
    if (plan.body == BodyKind::Streamed && plan.head.chunked)
      appendChunkSize(out, plan.streamBytes);
    const std::string_view head = out;
    plan.text[0] = {head.substr(0, locationEnd)};
    plan.text[plan.headRest] = {head.substr(locationEnd)};
    return;
  }
  switch (plan.body) {
    case BodyKind::None:
      break;
    case BodyKind::Held:
    case BodyKind::CloseDelimited:
      out.append(plan.bytes);
      break;
    case BodyKind::OneChunk:
      appendChunkSize(out, static_cast<std::int64_t>(plan.bytes.size()));
      out.append(plan.bytes);
      out.append(LAST_CHUNK);
      break;
    case BodyKind::Streamed:
      if (plan.head.chunked) appendChunkSize(out, plan.streamBytes);
      break;
  }
  plan.steps[0].bytes = out;
}

}  // namespace quillo::http

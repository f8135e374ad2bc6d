// The planner: every rule of framing, persistence and the access record, as a pure function
// from what is known of an exchange to what goes on the wire, in order. The connection only
// carries the plan out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/core/answer.h"
#include "http/core/request.h"
#include "http/core/response.h"

namespace quillo::http {

// What of a request decides how its answer is framed and whether the connection stays open.
struct RequestFacts {
  bool http11 = true;                // version 1.1 or later
  bool head = false;                 // HEAD: the headers a GET would get, no body
  bool connectionClose = false;      // Connection: close
  bool connectionKeepAlive = false;  // Connection: keep-alive
  bool transferEncoding = false;     // the request was framed by Transfer-Encoding

  static RequestFacts of(const Request& req);
  // A rejected request is answered by its version alone: its method and headers were not
  // accepted, so they ask for nothing (a HEAD gets the rejection's body too).
  static RequestFacts ofRejected(const Request& req);
};

// How the request's unread body was discarded before the answer.
enum class Drain {
  Done,    // all of it read (or there was none)
  TooBig,  // longer than may be discarded
  Failed,  // cannot be read: the client went away, or the framing is broken
};

enum class BodyKind {
  None,            // no body bytes follow the head
  Held,            // `bytes`, announced by Content-Length
  OneChunk,        // `bytes` as one chunk, then the last chunk
  CloseDelimited,  // `bytes`, ended by closing the connection
  Streamed,        // the file step: one chunk when head.chunked, else close-delimited
};

// One write of a response: bytes, a length of a file sent from its start, or the plan's text.
struct WriteStep {
  enum class Kind : std::uint8_t { Bytes, File, Text };
  Kind kind = Kind::Bytes;
  std::string_view bytes;   // for Bytes
  int fd = -1;              // for File
  std::int64_t length = 0;  // for File
};

// The most steps a response takes: the head (with a chunk's size line), the file, the last chunk.
inline constexpr std::size_t MAX_WRITE_STEPS = 3;

// The most pieces of text an answer takes: the head up to the Location, the Location, the rest of
// the head (with a chunk's size line), the body, the last chunk.
inline constexpr std::size_t MAX_TEXT_PIECES = 1 + MAX_LOCATION_PIECES + 1 + MAX_LINK_PIECES + 1;

struct ResponsePlan {
  ResponseHead head;  // all but the Date, which the connection fills in when it sends
  BodyKind body = BodyKind::None;
  std::string_view bytes;        // the body in memory, for Held, OneChunk and CloseDelimited
  std::int64_t streamBytes = 0;  // for Streamed
  // An answer with a Location is written as text, produced as the socket takes it (one Text
  // step), so neither the Location nor a link body to it is ever held whole: the head's two
  // parts around the Location's value (pointed at by writeHead), then the body and its framing.
  std::array<TextPiece, MAX_TEXT_PIECES> text{};
  std::uint8_t textCount = 0;
  std::uint8_t headRest = 0;       // the piece of the head after the Location's value
  std::int64_t textBodyBytes = 0;  // the body's length, as the text writes it
  // The writes, in order. The first is the head and the body bytes that leave with it, filled
  // in by writeHead() once the Date is known.
  std::array<WriteStep, MAX_WRITE_STEPS> steps{};
  std::uint8_t stepCount = 1;
  // Whether the exchange gets an access record, and the step it is written before (stepCount:
  // after the last). A failed step ends the writes; the record is written then if still due.
  bool record = false;
  std::uint8_t recordBefore = 0;
  // The body length the record reports, unless a file step reports what it sent (HEAD reports
  // what a GET would send).
  std::int64_t reportedBytes = 0;
  bool keepOpen = true;
};

// The plan for an answer; the answer must outlive it (the plan points into its bytes).
ResponsePlan planResponse(const RequestFacts& req, const Answer& answer, Drain drain);

// Writes the head (head.date set) and the body bytes that go with it to `out` and points the
// first step at them, or the text's pieces of the head; `out` must outlive the writes.
void writeHead(ResponsePlan& plan, std::string& out);

}  // namespace quillo::http

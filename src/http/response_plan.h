// The planner: every rule of framing and persistence, as a pure function from what is known
// of an exchange to what goes on the wire. The connection only carries the plan out.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/handler.h"
#include "http/rejection.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace quillo::http {

// What of a request decides how its answer is framed and whether the connection stays open.
struct RequestFacts {
  bool http11 = true;                // version 1.1 or later
  bool head = false;                 // HEAD: the headers a GET would get, no body
  bool connectionClose = false;      // Connection: close
  bool connectionKeepAlive = false;  // Connection: keep-alive
  bool transferEncoding = false;     // the request was framed by Transfer-Encoding

  static RequestFacts of(const Request& req);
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
  Streamed,        // `streamBytes` from the file: one chunk when head.chunked, else close-delimited
};

struct ResponsePlan {
  ResponseHead head;  // all but the Date, which the connection fills in when it sends
  BodyKind body = BodyKind::None;
  std::string_view bytes;        // the body in memory, for Held, OneChunk and CloseDelimited
  std::int64_t streamBytes = 0;  // for Streamed
  // The body length the access record reports when the body is not streamed (HEAD reports
  // what a GET would send).
  std::int64_t reportedBytes = 0;
  bool keepOpen = true;
};

// An answer the HTTP layer gives itself (redirects, "*").
ResponsePlan planResponse(const RequestFacts& req, const RouteAnswer& answer, Drain drain);
// The handler's answer; `answer.firstBytes` must outlive the plan.
ResponsePlan planResponse(const RequestFacts& req, const HandlerAnswer& answer, Drain drain);
// A rejection answered through the response writer (the 417); the others are written as the
// rejection table's bytes.
ResponsePlan planResponse(const RequestFacts& req, Rejection rejection);

}  // namespace quillo::http

// The plans around an answer: how the request's unread body is discarded before it, and how the
// connection goes on after it. Pure, as the answer's own plan is: the connection reads, writes
// and closes as they say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/core/chunked_body.h"
#include "http/core/request.h"
#include "http/core/response_plan.h"

namespace quillo::http {

// Discards a request's body as its bytes come: fed what has arrived, it takes the body's share
// and decides whether more must be read, or the drain is over and how. A body longer than may
// be discarded is decided at once, a chunked one as soon as a chunk's size says so, before its
// data comes. More is read only when the client sends the body unasked: one that waits for
// 100 Continue is never told to send it.
class BodyDiscard {
 public:
  explicit BodyDiscard(const Request& req)
      : chunked_(req.chunked),
        waitsForContinue_(req.expectContinue),
        declared_(req.contentLength),
        remaining_(req.contentLength) {}

  struct Step {
    std::size_t used = 0;  // bytes of the body among those fed; the rest are the next request's
    bool more = false;     // read more and feed it; else the drain is over, as `drain` says
    Drain drain = Drain::Done;
  };
  Step feed(std::string_view bytes) {
    // Most requests have no body: decided here, without a call.
    if (!chunked_ && declared_ == 0) return Step{};
    return feedBody(bytes);
  }

 private:
  Step feedBody(std::string_view bytes);
  Step feedLength(std::string_view bytes);
  Step feedChunked(std::string_view bytes);

  bool chunked_;
  bool waitsForContinue_;
  std::int64_t declared_;   // Content-Length, for a body not chunked
  std::int64_t remaining_;  // of it still to come
  ChunkedBodyDecoder decoder_;
};

// How the connection goes on after an exchange.
struct EndingPlan {
  enum class Kind : std::uint8_t {
    KeepOpen,  // wait for the client's next request
    Linger,    // shut the sending side, read and drop what the client still sends, then close
    Close,     // close at once
  };
  Kind kind = Kind::KeepOpen;
  std::size_t lingerBytes = 0;  // for Linger: the most client bytes read before closing anyway
};

// What is known of an exchange as it ends.
struct EndingFacts {
  bool keepOpen = false;    // the answer's plan keeps the connection open
  bool sent = false;        // the answer was sent whole
  bool inputEnded = false;  // no byte of the client's can come any more
  // The client itself asked for the close and its request was read whole (body and all), so by
  // the protocol's rules it sends nothing more.
  bool clientClosed = false;
  bool lengthGiven = false;  // the answer's head gives its length: a cut answer shows
  // No byte of the client's is buffered, and no event since the last read that drained the
  // socket says more came.
  bool nothingUnread = false;
};

// Whether the client asked for the connection to end after this request: HTTP/1.1 with
// Connection: close, HTTP/1.0 without keep-alive.
bool clientAsksToClose(const RequestFacts& req);

// How the connection goes on. Closing while client bytes are unread, or still on their way (an
// undrained body, the rest of a rejected request, a request sent behind a closing one), resets
// the connection, and the reset destroys what of the answer the kernel still holds: so a closing
// answer sent whole is followed by a linger, unless nothing more can come, either because the
// client's stream has ended or because a client that asked for the close has nothing unread and
// its answer gives its length (one breaking the rule still sees a cut answer for what it is).
// Chunked and close-delimited answers always linger. After a failed write there is nobody to
// answer.
EndingPlan planEnding(const EndingFacts& facts);

}  // namespace quillo::http

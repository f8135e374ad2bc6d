/*
 * Decides how much of a request's body to discard and how the connection ends, from counts and
 * flags alone. A length-delimited body is counted down, a chunked one goes through the decoder,
 * and both report in the same Step.
 */
#include "http/core/exchange_plan.h"

#include <algorithm>

#include "http/core/limits.h"

namespace quillo::http {

BodyDiscard::Step BodyDiscard::feedBody(std::string_view bytes) {
  Step step = chunked_ ? feedChunked(bytes) : feedLength(bytes);
  // Reached only when the body is still incomplete: one that came whole with the head ends
  // normally even if the client announced a wait.
  if (step.more && waitsForContinue_) {
    step.more = false;
    step.drain = Drain::Failed;
  }
  return step;
}

BodyDiscard::Step BodyDiscard::feedLength(std::string_view bytes) {
  const auto used = static_cast<std::size_t>(
      std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(bytes.size())));
  remaining_ -= static_cast<std::int64_t>(used);
  // Tests the declared length, not what remains, so the verdict is the same at every feed.
  if (declared_ > MAX_DRAIN_BYTES) return Step{used, false, Drain::TooBig};
  return Step{used, remaining_ > 0, Drain::Done};
}

BodyDiscard::Step BodyDiscard::feedChunked(std::string_view bytes) {
  const auto [status, used] = decoder_.feed(bytes);
  if (status == ChunkedBodyDecoder::Status::Error) return Step{used, false, Drain::Failed};
  if (decoder_.declaredBytes() > MAX_DRAIN_BYTES) return Step{used, false, Drain::TooBig};
  return Step{used, status == ChunkedBodyDecoder::Status::NeedMore, Drain::Done};
}

bool clientAsksToClose(const RequestFacts& req) {
  if (req.http11) return req.connectionClose;
  return req.connectionClose || !req.connectionKeepAlive;
}

EndingPlan planEnding(const EndingFacts& facts) {
  if (!facts.sent) return EndingPlan{EndingPlan::Kind::Close};
  if (facts.keepOpen) return EndingPlan{EndingPlan::Kind::KeepOpen};
  if (facts.inputEnded) return EndingPlan{EndingPlan::Kind::Close};
  // All three must hold; otherwise the connection lingers.
  if (facts.clientClosed && facts.lengthGiven && facts.nothingUnread)
    return EndingPlan{EndingPlan::Kind::Close};
  return EndingPlan{EndingPlan::Kind::Linger, LINGER_BYTES};
}

}  // namespace quillo::http

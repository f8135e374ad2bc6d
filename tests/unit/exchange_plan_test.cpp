// The plans around an answer: how much of a body is read and dropped, fed whole and a byte at a
// time, when more is waited for and when not; how the connection goes on after the answer; and
// which answers get an access record.
#include "http/core/exchange_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/core/limits.h"
#include "http/core/router.h"

namespace quillo::http {
namespace {

struct Body {
  std::int64_t contentLength = 0;
  bool chunked = false;
  bool expectContinue = false;
};

Request requestWith(const Body& body) {
  Request req;
  req.contentLength = body.contentLength;
  req.chunked = body.chunked;
  req.expectContinue = body.expectContinue;
  return req;
}

struct DiscardCase {
  const char* note;
  Body body;
  std::string bytes;  // what has arrived
  std::size_t used;   // of them, the body's
  bool more;          // and whether more is to be read
  Drain drain;        // else how the drain ended
};

const std::string NEXT = "GET / HTTP/1.1\r\n";
const std::int64_t MAX = MAX_DRAIN_BYTES;

const DiscardCase DISCARD_CASES[] = {
    {"no body: nothing taken, nothing read", {}, NEXT, 0, false, Drain::Done},
    {"a whole body, the next request behind it", {5}, "hello" + NEXT, 5, false, Drain::Done},
    {"part of a body: read on", {5}, "hel", 3, true, Drain::Done},
    {"nothing of a body yet: read on", {5}, "", 0, true, Drain::Done},
    {"at the bound: still read and dropped", {MAX}, "ab", 2, true, Drain::Done},
    {"past the bound: what came is taken, nothing waited for",
     {MAX + 1},
     "ab",
     2,
     false,
     Drain::TooBig},
    {"waiting for 100 Continue: never read on", {5, false, true}, "he", 2, false, Drain::Failed},
    {"waiting for 100 Continue, the body there all the same",
     {5, false, true},
     "hello",
     5,
     false,
     Drain::Done},
    {"too big beats waiting for 100 Continue", {MAX + 1, false, true}, "", 0, false, Drain::TooBig},
    {"chunked, whole", {0, true}, "5\r\nhello\r\n0\r\n\r\n" + NEXT, 15, false, Drain::Done},
    {"chunked, in part", {0, true}, "5\r\nhel", 6, true, Drain::Done},
    {"chunked, broken framing", {0, true}, "5\r\nhelloXX", 8, false, Drain::Failed},
    {"chunked, a size past the bound is refused before its data",
     {0, true},
     "40001\r\n",
     7,
     false,
     Drain::TooBig},
    {"chunked, sizes adding up past the bound",
     {0, true},
     "20000\r\n" + std::string(0x20000, 'a') + "\r\n20001\r\n",
     7 + 0x20000 + 2 + 7,
     false,
     Drain::TooBig},
    {"chunked, waiting for 100 Continue", {0, true, true}, "5\r\nhel", 6, false, Drain::Failed},
};

TEST(BodyDiscard, TakesTheBodysShareAndDecidesWhetherToReadOn) {
  for (const DiscardCase& c : DISCARD_CASES) {
    const Request req = requestWith(c.body);
    BodyDiscard whole(req);
    const BodyDiscard::Step step = whole.feed(c.bytes);
    EXPECT_EQ(step.used, c.used) << c.note;
    EXPECT_EQ(step.more, c.more) << c.note;
    if (!c.more) {
      EXPECT_EQ(step.drain, c.drain) << c.note;
    }
  }
}

// The connection feeds whatever each read brought: the verdict must not depend on how the bytes
// were split. A byte at a time, each feed given the bytes not yet taken.
TEST(BodyDiscard, AByteAtATimeEndsAsAllAtOnce) {
  for (const DiscardCase& c : DISCARD_CASES) {
    if (c.body.expectContinue || c.bytes.size() > 4096) continue;  // these never read on
    BodyDiscard discard(requestWith(c.body));
    std::string pending;
    std::size_t used = 0;
    BodyDiscard::Step step{0, true, Drain::Done};
    for (std::size_t i = 0; step.more && i < c.bytes.size(); ++i) {
      pending += c.bytes[i];
      step = discard.feed(pending);
      pending.erase(0, step.used);
      used = i + 1 - pending.size();
    }
    EXPECT_EQ(step.more, c.more) << c.note;
    if (!c.more) {
      EXPECT_EQ(step.drain, c.drain) << c.note;
      // Too long a body is refused at its first byte, so fewer of them are taken.
      if (c.drain != Drain::TooBig) {
        EXPECT_EQ(used, c.used) << c.note;
      }
    }
  }
}

struct EndingCase {
  const char* note;
  EndingFacts facts;
  EndingPlan::Kind kind;
};

// A client that asked for the close, read whole, nothing of it unread, its answer with a length.
constexpr EndingFacts CLIENT_CLOSED{
    .sent = true, .clientClosed = true, .lengthGiven = true, .nothingUnread = true};
constexpr EndingFacts except(EndingFacts f, bool EndingFacts::*field) {
  f.*field = false;
  return f;
}

const EndingCase ENDING_CASES[] = {
    {"kept open and sent", {.keepOpen = true, .sent = true}, EndingPlan::Kind::KeepOpen},
    {"kept open, the client's stream ended: the idle wait finds the end",
     {.keepOpen = true, .sent = true, .inputEnded = true},
     EndingPlan::Kind::KeepOpen},
    {"a closing answer sent: linger", {.sent = true}, EndingPlan::Kind::Linger},
    {"a closing answer, nothing more can come: close",
     {.sent = true, .inputEnded = true},
     EndingPlan::Kind::Close},
    {"a write failed: close", {.keepOpen = true}, EndingPlan::Kind::Close},
    {"a closing answer whose write failed: close", {}, EndingPlan::Kind::Close},
    {"the client asked to close, nothing unread, a length: close", CLIENT_CLOSED,
     EndingPlan::Kind::Close},
    {"the server closes, the client did not ask to: linger",
     except(CLIENT_CLOSED, &EndingFacts::clientClosed), EndingPlan::Kind::Linger},
    {"chunked or close-delimited: linger", except(CLIENT_CLOSED, &EndingFacts::lengthGiven),
     EndingPlan::Kind::Linger},
    {"bytes of the client's buffered or readable: linger",
     except(CLIENT_CLOSED, &EndingFacts::nothingUnread), EndingPlan::Kind::Linger},
    {"the client asked to close, its write failed: close",
     except(CLIENT_CLOSED, &EndingFacts::sent), EndingPlan::Kind::Close},
};

TEST(PlanEnding, LingersOnlyAfterAClosingAnswerThatWasSentWhileTheClientMaySend) {
  for (const EndingCase& c : ENDING_CASES) {
    const EndingPlan plan = planEnding(c.facts);
    EXPECT_EQ(plan.kind, c.kind) << c.note;
    EXPECT_EQ(plan.lingerBytes, c.kind == EndingPlan::Kind::Linger ? LINGER_BYTES : 0) << c.note;
  }
}

TEST(ClientAsksToClose, ByConnectionCloseOrByHttp10WithoutKeepAlive) {
  struct Case {
    RequestFacts req;
    bool closes;
  };
  const Case cases[] = {
      {{.http11 = true}, false},
      {{.http11 = true, .connectionClose = true}, true},
      {{.http11 = true, .connectionKeepAlive = true}, false},
      {{.http11 = false}, true},
      {{.http11 = false, .connectionKeepAlive = true}, false},
      {{.http11 = false, .connectionClose = true, .connectionKeepAlive = true}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientAsksToClose(c.req), c.closes)
        << c.req.http11 << c.req.connectionClose << c.req.connectionKeepAlive;
  }
}

int handlerCalls = 0;
Answer handlerAnswer(const Request&) {
  ++handlerCalls;
  Answer answer;
  answer.status = 200;
  return answer;
}
void noRecord(const Request&, int, std::int64_t) {}

TEST(AnswerRequest, OnlyTheHandlersAnswersAreRecorded) {
  const Handler handler{handlerAnswer, noRecord};
  Request file;
  file.method = "GET";
  file.rawPath = "/index.html";
  Request redirect = file;
  redirect.rawPath = "/a/../b";
  Request asterisk;
  asterisk.method = "OPTIONS";
  asterisk.form = TargetForm::Asterisk;

  handlerCalls = 0;
  const Answer served = answerRequest(file, handler);
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.recorded);
  EXPECT_EQ(handlerCalls, 1);
  for (const Request* routed : {&redirect, &asterisk}) {
    const Answer answer = answerRequest(*routed, handler);
    EXPECT_NE(answer.status, 404) << routed->rawPath;
    EXPECT_FALSE(answer.recorded) << routed->rawPath;
  }
  EXPECT_EQ(handlerCalls, 1);  // the router's answers never reach the handler
}

}  // namespace
}  // namespace quillo::http

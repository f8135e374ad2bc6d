// The framing and persistence rules, row by row: what head, which body and whether the
// connection stays open, for every kind of answer.
#include "http/response_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "http/limits.h"

namespace quillo::http {
namespace {

constexpr std::int64_t HELD = MAX_HELD_BODY;

constexpr RequestFacts GET11{};
constexpr RequestFacts HEAD11{.head = true};
constexpr RequestFacts CLOSE11{.connectionClose = true};
constexpr RequestFacts GET10{.http11 = false};
constexpr RequestFacts KEEP10{.http11 = false, .connectionKeepAlive = true};
constexpr RequestFacts HEAD_KEEP10{.http11 = false, .head = true, .connectionKeepAlive = true};
constexpr RequestFacts TE_KEEP10{
    .http11 = false, .connectionKeepAlive = true, .transferEncoding = true};
constexpr RequestFacts TE11{.transferEncoding = true};
constexpr RequestFacts BOTH11{.connectionClose = true, .connectionKeepAlive = true};
constexpr RequestFacts BOTH10{
    .http11 = false, .connectionClose = true, .connectionKeepAlive = true};

enum class Source { File, NotFound, Redirect, RedirectClosing };

struct Exchange {
  RequestFacts req;
  Source source;
  std::int64_t size = 0;  // the file's length, or the redirect body's
  Drain drain = Drain::Done;
};

// What the plan must say.
struct Expected {
  std::int64_t contentLength = -1;
  bool chunked = false;
  BodyKind body = BodyKind::None;
  ConnectionHeader connection = ConnectionHeader::None;
  bool keepOpen = true;
  std::int64_t reported = 0;  // for a streamed body the connection reports what it sent
};

struct PlanCase {
  const char* note;
  Exchange in;
  Expected out;
};

using enum BodyKind;
using enum Source;
constexpr auto CLOSE = ConnectionHeader::Close;
constexpr auto KEEP_ALIVE = ConnectionHeader::KeepAlive;

const PlanCase CASES[] = {
    // Files and the held-body threshold.
    {"file of 2048 bytes is held",
     {GET11, File, HELD},
     {.contentLength = HELD, .body = Held, .reported = HELD}},
    {"file of 2049 bytes is one chunk",
     {GET11, File, HELD + 1},
     {.chunked = true, .body = Streamed}},
    {"empty file: length 0, nothing else", {GET11, File, 0}, {.contentLength = 0}},
    {"404: length 0", {GET11, NotFound}, {.contentLength = 0}},
    // HEAD: the length only where a GET would announce it, never chunked.
    {"HEAD of a held file", {HEAD11, File, 10}, {.contentLength = 10, .reported = 10}},
    {"HEAD of a long file: no framing headers", {HEAD11, File, HELD + 1}, {.reported = HELD + 1}},
    {"HEAD of an empty file: no length", {HEAD11, File, 0}, {}},
    {"HEAD of a 404: no length", {HEAD11, NotFound}, {}},
    // Redirects the HTTP layer answers itself.
    {"short redirect body", {GET11, Redirect, 100}, {.contentLength = 100, .body = Held}},
    {"long redirect body is one chunk",
     {GET11, Redirect, HELD + 1},
     {.chunked = true, .body = OneChunk}},
    {"long redirect body to 1.0 ends with the close",
     {KEEP10, Redirect, HELD + 1},
     {.body = CloseDelimited, .keepOpen = false}},
    {"redirect without body (HEAD)", {HEAD11, Redirect, 0}, {}},
    {"an answer that closes says so to 1.1",
     {GET11, RedirectClosing, 0},
     {.contentLength = 0, .connection = CLOSE, .keepOpen = false}},
    // Persistence.
    {"1.1 asked to close",
     {CLOSE11, File, 5},
     {.contentLength = 5, .body = Held, .connection = CLOSE, .keepOpen = false, .reported = 5}},
    {"1.0 without keep-alive closes silently",
     {GET10, File, 5},
     {.contentLength = 5, .body = Held, .keepOpen = false, .reported = 5}},
    {"1.0 keep-alive with a length stays",
     {KEEP10, File, 5},
     {.contentLength = 5, .body = Held, .connection = KEEP_ALIVE, .reported = 5}},
    {"1.0 keep-alive 404 stays",
     {KEEP10, NotFound},
     {.contentLength = 0, .connection = KEEP_ALIVE}},
    {"1.0 keep-alive long file: close-delimited",
     {KEEP10, File, HELD + 1},
     {.body = Streamed, .keepOpen = false}},
    {"1.0 keep-alive HEAD of a long file stays",
     {HEAD_KEEP10, File, HELD + 1},
     {.connection = KEEP_ALIVE, .reported = HELD + 1}},
    {"1.1 with keep-alive and close: close wins",
     {BOTH11, File, 5},
     {.contentLength = 5, .body = Held, .connection = CLOSE, .keepOpen = false, .reported = 5}},
    {"1.0 with keep-alive and close: close wins, no keep-alive header",
     {BOTH10, File, 5},
     {.contentLength = 5, .body = Held, .keepOpen = false, .reported = 5}},
    {"1.0 with Transfer-Encoding closes",
     {TE_KEEP10, File, 5},
     {.contentLength = 5, .body = Held, .keepOpen = false, .reported = 5}},
    {"1.1 with Transfer-Encoding stays",
     {TE11, File, 5},
     {.contentLength = 5, .body = Held, .reported = 5}},
    // The body that could not be discarded.
    {"drain too big: Connection: close",
     {GET11, File, 5, Drain::TooBig},
     {.contentLength = 5, .body = Held, .connection = CLOSE, .keepOpen = false, .reported = 5}},
    {"drain too big tells 1.0 too",
     {KEEP10, NotFound, 0, Drain::TooBig},
     {.contentLength = 0, .connection = CLOSE, .keepOpen = false}},
    {"drain failed closes",
     {GET11, NotFound, 0, Drain::Failed},
     {.contentLength = 0, .connection = CLOSE, .keepOpen = false}},
    {"drain failed on 1.0 keep-alive closes without a word",
     {KEEP10, NotFound, 0, Drain::Failed},
     {.contentLength = 0, .keepOpen = false}},
};

ResponsePlan planFor(const Exchange& c, RouteAnswer& route, HandlerAnswer& handled) {
  switch (c.source) {
    case File:
      handled.status = 200;
      handled.size = c.size;
      handled.firstBytes.assign(static_cast<std::size_t>(std::min(c.size, HELD)), 'x');
      return planResponse(c.req, handled, c.drain);
    case NotFound:
      return planResponse(c.req, handled, c.drain);
    case Redirect:
    case RedirectClosing:
      route.status = 301;
      route.location = "/x";
      route.body.assign(static_cast<std::size_t>(c.size), 'b');
      route.connectionClose = c.source == RedirectClosing;
      return planResponse(c.req, route, c.drain);
  }
  return {};
}

TEST(PlanResponse, FramingAndPersistenceRules) {
  for (const PlanCase& c : CASES) {
    RouteAnswer route;
    HandlerAnswer handled;
    const ResponsePlan plan = planFor(c.in, route, handled);
    const Expected& e = c.out;
    EXPECT_EQ(plan.head.http11, c.in.req.http11) << c.note;
    EXPECT_EQ(plan.head.contentLength, e.contentLength) << c.note;
    EXPECT_EQ(plan.head.chunked, e.chunked) << c.note;
    EXPECT_EQ(plan.body, e.body) << c.note;
    EXPECT_EQ(plan.head.connection, e.connection) << c.note;
    EXPECT_EQ(plan.keepOpen, e.keepOpen) << c.note;
    if (e.body == Streamed) {
      EXPECT_EQ(plan.streamBytes, c.in.size) << c.note;
    } else {
      EXPECT_EQ(plan.reportedBytes, e.reported) << c.note;
    }
    if (e.body == Held || e.body == OneChunk || e.body == CloseDelimited) {
      EXPECT_EQ(static_cast<std::int64_t>(plan.bytes.size()), c.in.size) << c.note;
    }
  }
}

TEST(PlanResponse, ContentTypeIsSniffedForNonEmptyFilesOnly) {
  HandlerAnswer page;
  page.status = 200;
  page.firstBytes = "<html>hi";
  page.size = static_cast<std::int64_t>(page.firstBytes.size());
  EXPECT_EQ(planResponse(GET11, page, Drain::Done).head.contentType, "text/html; charset=utf-8");

  HandlerAnswer style;
  style.status = 200;
  style.firstBytes = "body{}";
  style.size = 6;
  style.typeHint = "text/css; charset=utf-8";
  EXPECT_EQ(planResponse(HEAD11, style, Drain::Done).head.contentType, "text/css; charset=utf-8");

  HandlerAnswer empty;
  empty.status = 200;
  empty.typeHint = "text/css; charset=utf-8";
  EXPECT_TRUE(planResponse(GET11, empty, Drain::Done).head.contentType.empty());
  HandlerAnswer missing;
  EXPECT_TRUE(planResponse(GET11, missing, Drain::Done).head.contentType.empty());
}

TEST(PlanResponse, AFileThatShrankIsSentAsRead) {
  HandlerAnswer shrunk;
  shrunk.status = 200;
  shrunk.size = 100;
  shrunk.firstBytes = "only this";
  const ResponsePlan plan = planResponse(GET11, shrunk, Drain::Done);
  EXPECT_EQ(plan.head.contentLength, 9);
  EXPECT_EQ(plan.bytes, "only this");
  EXPECT_EQ(plan.reportedBytes, 9);
}

TEST(PlanResponse, ExpectationFailedThroughTheWriter) {
  for (const RequestFacts& req : {GET11, GET10}) {
    const ResponsePlan plan = planResponse(req, Rejection::ExpectationFailed);
    EXPECT_EQ(plan.head.status, 417);
    EXPECT_EQ(plan.head.http11, req.http11);
    EXPECT_EQ(plan.head.contentLength, 0);
    EXPECT_EQ(plan.head.connection, ConnectionHeader::Close);
    EXPECT_EQ(plan.body, BodyKind::None);
    EXPECT_FALSE(plan.keepOpen);
  }
  EXPECT_TRUE(rejectedThroughWriter(Rejection::ExpectationFailed));
  EXPECT_FALSE(rejectedThroughWriter(Rejection::BadRequest));
}

}  // namespace
}  // namespace quillo::http

// The framing, persistence and record rules, row by row: what head, which body, which writes
// in which order, when the record is written and whether the connection stays open, for every
// kind of answer.
#include "http/core/response_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

#include "http/core/limits.h"
#include "http/core/rejection.h"

namespace quillo::http {
namespace {

// The cases sit on both sides of this limit, so the rows written with HELD follow it by
// themselves. The notes that say 2048 and 2049, and the chunk size "801" in the first-write test
// (2049 in hex), do not, and must be edited if the limit changes.
constexpr std::int64_t HELD = MAX_HELD_BODY;

// Rests on the defaults of RequestFacts: HTTP/1.1, not a HEAD, no Connection options and no
// Transfer-Encoding. The requests below name only what differs from that.
constexpr RequestFacts GET11{};
constexpr RequestFacts HEAD11{.head = true};
constexpr RequestFacts CLOSE11{.connectionClose = true};
constexpr RequestFacts GET10{.http11 = false};
constexpr RequestFacts KEEP10{.http11 = false, .connectionKeepAlive = true};
constexpr RequestFacts HEAD_KEEP10{.http11 = false, .head = true, .connectionKeepAlive = true};
// Paired with TE11: the same header ends a 1.0 connection that asked for keep-alive, but leaves a
// 1.1 connection open.
constexpr RequestFacts TE_KEEP10{
    .http11 = false, .connectionKeepAlive = true, .transferEncoding = true};
constexpr RequestFacts TE11{.transferEncoding = true};
constexpr RequestFacts BOTH11{.connectionClose = true, .connectionKeepAlive = true};
constexpr RequestFacts BOTH10{
    .http11 = false, .connectionClose = true, .connectionKeepAlive = true};

// Who answers: the handler (a file, a 404), the router (a redirect, whose body is in memory) or
// the rejection table.
enum class Source { File, NotFound, Redirect, RedirectClosing, Rejected };

// Filled by position in the tables: request, source, size, drain. NotFound and Rejected take no
// size, so their rows leave it at 0 unless a drain has to follow it.
struct Exchange {
  RequestFacts req;
  Source source;
  std::int64_t size = 0;  // the file's length, or the redirect body's
  Drain drain = Drain::Done;
};

// What the plan must say.
struct Expected {
  // -1 means that no Content-Length is sent, while 0 is an announced length of zero. The
  // difference matters for empty answers: a GET of an empty file expects 0, a HEAD of the same
  // file expects -1.
  std::int64_t contentLength = -1;
  bool chunked = false;
  BodyKind body = BodyKind::None;
  ConnectionHeader connection = ConnectionHeader::None;
  bool keepOpen = true;
  std::int64_t reported = 0;  // for a recorded body not streamed: the file step reports the rest
};

// The note is added to each failed expectation, and is what tells the rows of the loop apart.
struct PlanCase {
  const char* note;
  Exchange in;
  Expected out;
};

using enum BodyKind;
using enum Source;
// ConnectionHeader cannot be opened with using enum next to BodyKind, because both have a None and
// the two would collide in this scope. BodySource is spelled out for the same reason: its File
// would clash with that of Source.
constexpr auto CLOSE = ConnectionHeader::Close;
constexpr auto KEEP_ALIVE = ConnectionHeader::KeepAlive;

// A field left out of the expected part keeps its default and is still compared, so {} demands no
// length, no chunking, no body, no Connection header and an open connection. The exception is
// reported, which is looked at only for recorded answers that are not streamed. Take KEEP10 with a
// file of HELD + 1: it is too long to be held and 1.0 has no chunks, so only the close can mark
// the end of the body, and keepOpen is false although the client asked for keep-alive.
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
    {"HEAD of a long body in memory: no framing headers, like a long file",
     {HEAD11, Redirect, HELD + 1},
     {}},
    {"HEAD of a held body in memory: its length", {HEAD11, Redirect, 100}, {.contentLength = 100}},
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
    // HEAD to 1.0: kept open only where the head gives the length a GET would get.
    {"1.0 keep-alive HEAD of a held file stays",
     {HEAD_KEEP10, File, 10},
     {.contentLength = 10, .connection = KEEP_ALIVE, .reported = 10}},
    {"1.0 keep-alive HEAD of a long file closes: no length",
     {HEAD_KEEP10, File, HELD + 1},
     {.keepOpen = false, .reported = HELD + 1}},
    {"1.0 keep-alive HEAD of an empty file closes: no length",
     {HEAD_KEEP10, File, 0},
     {.keepOpen = false}},
    {"1.0 keep-alive HEAD of a 404 closes: no length",
     {HEAD_KEEP10, NotFound},
     {.keepOpen = false}},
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

// The answer each source gives for the case; a file's descriptor is real, so the file step can
// be checked to name it.
Answer answerFor(const Exchange& c) {
  // NotFound sets nothing but the record flag below, so its rows depend on the status and the
  // absent body that a new Answer starts with.
  Answer answer;
  switch (c.source) {
    case File:
      answer.status = 200;
      answer.recorded = true;
      answer.body = BodySource::File;
      // Only the descriptor's number matters, as the steps test compares it with the one in the
      // file step. The size and first bytes are set by hand, so what /dev/null holds plays no
      // part.
      answer.file.fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      answer.file.size = c.size;
      // At most HELD bytes are filled in, however long the file: size 5 gives 5 bytes, size 2049
      // gives 2048. A held body is taken from these bytes, so for held files they must be as many
      // as the size says, or the length checks fail.
      answer.file.firstBytes.assign(static_cast<std::size_t>(std::min(c.size, HELD)), 'x');
      break;
    case NotFound:
      answer.recorded = true;
      break;
    case Redirect:
    case RedirectClosing:
      answer.status = 301;
      answer.location = "/x";
      // Size 0 stands for a redirect with no body at all, not for one with an empty body in
      // memory.
      answer.body = c.size > 0 ? BodySource::Memory : BodySource::None;
      answer.bytes.assign(static_cast<std::size_t>(c.size), 'b');
      // Here the answer itself asks for the close. The request in that row is a plain 1.1 GET,
      // which would otherwise leave the connection open.
      answer.closes = c.source == RedirectClosing;
      break;
    case Rejected:
      answer = rejectionAnswer(Rejection::MissingHost);
      break;
  }
  return answer;
}

// Plans each row without writing anything, so it checks the decisions alone. The bytes they lead
// to are compared in the tests further down.
TEST(PlanResponse, FramingAndPersistenceRules) {
  for (const PlanCase& c : CASES) {
    const Answer answer = answerFor(c.in);
    const ResponsePlan plan = planResponse(c.in.req, answer, c.in.drain);
    const Expected& e = c.out;
    EXPECT_EQ(plan.head.http11, c.in.req.http11) << c.note;
    EXPECT_EQ(plan.head.contentLength, e.contentLength) << c.note;
    EXPECT_EQ(plan.head.chunked, e.chunked) << c.note;
    EXPECT_EQ(plan.body, e.body) << c.note;
    EXPECT_EQ(plan.head.connection, e.connection) << c.note;
    EXPECT_EQ(plan.keepOpen, e.keepOpen) << c.note;
    // Worked out from the source instead of being a column in the table: the handler's answers are
    // recorded whatever the method, size, version or drain.
    EXPECT_EQ(plan.record, c.in.source == File || c.in.source == NotFound) << c.note;
    // For a streamed file the plan must count the whole file, 2049 for HELD + 1, and not just what
    // lies beyond the first bytes already read.
    if (e.body == Streamed) {
      EXPECT_EQ(plan.streamBytes, c.in.size) << c.note;
    } else if (plan.record) {
      // A HEAD reports the size of the file although no body is sent: 2049 for the long one, whose
      // head has no length either.
      EXPECT_EQ(plan.reportedBytes, e.reported) << c.note;
    }
    if (e.body == Held || e.body == OneChunk || e.body == CloseDelimited) {
      // These are the bare body bytes. For OneChunk the size line and the last chunk are not
      // counted here, so 2049 stays 2049.
      EXPECT_EQ(static_cast<std::int64_t>(plan.bytes.size()), c.in.size) << c.note;
    }
  }
}

// The writes in order, and the step the record is written before: a body in memory is
// recorded before anything is written, a streamed one after the file and before the last
// chunk; the HTTP layer's own answers are never recorded.
constexpr int NO_RECORD = -1;
// The number of letters in steps is also the expected number of writes. recordBefore is an index
// into them: in "BFB" 2 is the last chunk, so the record falls between the file and that chunk,
// while in "BF" 2 is one past the end, so it comes after all the writes.
struct StepsCase {
  const char* note;
  Exchange in;
  std::string_view steps;  // one letter a step: B bytes, F the file, T text
  int recordBefore;
};

const StepsCase STEPS_CASES[] = {
    {"held file: one write, recorded before it", {GET11, File, 5}, "B", 0},
    {"404: recorded before its one write", {GET11, NotFound}, "B", 0},
    {"HEAD of a long file: recorded before the head", {HEAD11, File, HELD + 1}, "B", 0},
    {"long file: head, file, last chunk; recorded after the file",
     {GET11, File, HELD + 1},
     "BFB",
     2},
    {"long file to 1.0: head, file; recorded after the file", {KEEP10, File, HELD + 1}, "BF", 2},
    {"redirect: its text, no record", {GET11, Redirect, 100}, "T", NO_RECORD},
    {"long redirect: head and chunk in its text, no record",
     {GET11, Redirect, HELD + 1},
     "T",
     NO_RECORD},
    {"rejection: one write, no record", {GET11, Rejected}, "B", NO_RECORD},
};

TEST(PlanResponse, WriteStepsAndTheMomentOfTheRecord) {
  for (const StepsCase& c : STEPS_CASES) {
    const Answer answer = answerFor(c.in);
    const ResponsePlan plan = planResponse(c.in.req, answer, c.in.drain);
    // Has to be an ASSERT: it leaves the test before the loop indexes plan.steps by a count the
    // plan does not have. The remaining rows are then skipped as well.
    ASSERT_EQ(plan.stepCount, c.steps.size()) << c.note;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const WriteStep& step = plan.steps[i];
      if (c.steps[i] == 'F') {
        EXPECT_EQ(step.kind, WriteStep::Kind::File) << c.note;
        EXPECT_EQ(step.fd, answer.file.fd.get()) << c.note;
        // The file step covers the file from its first byte to its last. The bytes read earlier
        // for the content type are not sent with the head, or they would go out twice.
        EXPECT_EQ(step.length, c.in.size) << c.note;
      } else {
        EXPECT_EQ(step.kind, c.steps[i] == 'T' ? WriteStep::Kind::Text : WriteStep::Kind::Bytes)
            << c.note;
      }
    }
    if (c.steps == "BFB") {
      // The leading line break closes the chunk that the file step filled. The zero size and the
      // empty line then end the body. The chunk's size line has already left with the head.
      EXPECT_EQ(plan.steps[2].bytes, "\r\n0\r\n\r\n") << c.note;
    }
    // recordBefore is read only where the plan wants a record, so its value in other plans is not
    // tested.
    EXPECT_EQ(plan.record ? plan.recordBefore : NO_RECORD, c.recordBefore) << c.note;
  }
}

// The first write, with the Date "D": the head and the body bytes that leave with it.
std::string firstWrite(const RequestFacts& req, const Answer& answer) {
  ResponsePlan plan = planResponse(req, answer, Drain::Done);
  // The date must be in place before writeHead, which formats the head into the buffer.
  plan.head.date = "D";
  // Bytes already in the buffer show that writeHead appends and does not clear. They are part of
  // the expected text in each caller.
  std::string out = "(kept)";
  writeHead(plan, out);
  // The first step must span the whole buffer, the earlier bytes included, and not just the head
  // that was added.
  EXPECT_EQ(plan.steps[0].bytes, out);
  return out;
}

TEST(PlanResponse, TheFirstWriteCarriesTheBodyBytesThatLeaveWithTheHead) {
  Answer chunk;
  chunk.status = 301;
  chunk.body = BodySource::Memory;
  chunk.bytes.assign(static_cast<std::size_t>(HELD + 1), 'b');
  // The head, the size line, the body and the last chunk all leave in one write: 2049 bytes are
  // announced as 801 in hex. The 1.0 answer below gets the same body with no framing around it.
  EXPECT_EQ(firstWrite(GET11, chunk),
            "(kept)HTTP/1.1 301 Moved Permanently\r\nDate: D\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                chunk.bytes + "\r\n0\r\n\r\n");
  EXPECT_EQ(firstWrite(KEEP10, chunk),
            "(kept)HTTP/1.0 301 Moved Permanently\r\nDate: D\r\n\r\n" + chunk.bytes);

  Answer file;
  file.status = 200;
  file.body = BodySource::File;
  file.file.size = HELD + 1;
  // Zero bytes match no text type, so the sniffed type is application/octet-stream. The expected
  // write stops after the size line, because the file's content goes out in its own step.
  file.file.firstBytes.assign(SNIFF_BYTES, '\0');
  EXPECT_EQ(firstWrite(GET11, file),
            "(kept)HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: application/octet-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n");
}

// All that an answer written as text sends, with the Date "D"; the head's own bytes are `out`.
std::string textWritten(const RequestFacts& req, const Answer& answer, std::string& out) {
  // Unlike firstWrite, this lets the caller see the head buffer afterwards, so the size of that
  // buffer can be checked apart from the text sent.
  ResponsePlan plan = planResponse(req, answer, Drain::Done);
  plan.head.date = "D";
  writeHead(plan, out);
  EXPECT_EQ(plan.stepCount, 1);
  EXPECT_EQ(plan.steps[0].kind, WriteStep::Kind::Text);
  // Only the first textCount pieces of the plan belong to this answer.
  return writtenText(std::span(plan.text.data(), plan.textCount));
}

// A redirect's Location and link body are written from its target as they are sent: the bytes
// are the head's around the Location, then the body in its framing, its length counted first;
// the head's own bytes hold neither.
TEST(PlanResponse, ARedirectIsWrittenFromItsTarget) {
  // The path and query hold characters that the two places treat differently. In the Location the
  // byte E9 becomes %E9, while & and ' stay, and the query is copied as it is. In the link the
  // result is escaped for HTML as well: & turns into &amp;, ' into &#39;, < into &lt; and the
  // quote into &#34;.
  const std::string longPath = "/&'\xE9" + std::string(HELD, 'a');
  const std::string longLocation = "/&'%E9" + std::string(HELD, 'a') + "?q=<\"";
  const std::string longLink = "<a href=\"/&amp;&#39;%E9" + std::string(HELD, 'a') +
                               "?q=&lt;&#34;\">Moved Permanently</a>.\n\n";
  const std::string link = "<a href=\"/a%20b?x\">Moved Permanently</a>.\n\n";
  // With BodySource::Link no body bytes are supplied; the link text has to come from the path, the
  // query and the status. An empty query adds no question mark, as the row without a body shows.
  const auto redirect = [](std::string path, std::string query, BodySource body) {
    Answer answer;
    answer.status = 301;
    answer.contentType = "text/html; charset=utf-8";
    answer.location = std::move(path);
    answer.locationQuery = std::move(query);
    answer.body = body;
    return answer;
  };
  const std::string moved11 = "(kept)HTTP/1.1 301 Moved Permanently\r\nLocation: ";
  const std::string type = "Content-Type: text/html; charset=utf-8\r\n";
  const struct {
    const char* note;
    RequestFacts req;
    Answer answer;
    std::string written;
  } cases[] = {
      {"short: with its length", GET11, redirect("/a b", "x", BodySource::Link),
       moved11 + "/a%20b?x\r\nDate: D\r\nContent-Length: " + std::to_string(link.size()) + "\r\n" +
           type + "\r\n" + link},
      {"long: one chunk of its length, then the last", GET11,
       redirect(longPath, "q=<\"", BodySource::Link),
       moved11 + longLocation + "\r\nDate: D\r\n" + type + "Transfer-Encoding: chunked\r\n\r\n" +
           [&] {
             char size[24];
             // The chunk size is that of the finished link, after percent-encoding and HTML
             // escaping, so it is larger than the path and query it came from. 24 characters hold
             // the 16 hex digits of a 64-bit size and the terminator.
             std::snprintf(size, sizeof size, "%zx", longLink.size());
             return std::string(size);
           }() +
           "\r\n" + longLink + "\r\n0\r\n\r\n"},
      {"long to HTTP/1.0: ended by the close", GET10, redirect(longPath, "q=<\"", BodySource::Link),
       "(kept)HTTP/1.0 301 Moved Permanently\r\nLocation: " + longLocation + "\r\nDate: D\r\n" +
           type + "\r\n" + longLink},
      {"no body", HEAD11, redirect(longPath, "", BodySource::None),
       moved11 + "/&'%E9" + std::string(HELD, 'a') + "\r\nDate: D\r\n" + type + "\r\n"},
      {"a body in memory", CLOSE11,
       [&] {
         // A body already in memory takes the same text route as soon as there is a Location, and
         // goes out unchanged after the head.
         Answer answer = redirect("/", "", BodySource::Memory);
         answer.bytes = "held";
         return answer;
       }(),
       moved11 + "/\r\nDate: D\r\nContent-Length: 4\r\n" + type + "Connection: close\r\n\r\nheld"},
  };
  for (const auto& c : cases) {
    std::string out = "(kept)";
    EXPECT_EQ(textWritten(c.req, c.answer, out), c.written) << c.note;
    // The long rows send a Location of more than 2048 bytes, so a head buffer under 200 bytes
    // proves that neither it nor the body was copied there.
    EXPECT_LT(out.size(), 200u) << c.note;
  }
}

TEST(PlanResponse, ContentTypeIsSniffedForNonEmptyFilesOnly) {
  // The first bytes and the size are given separately, since the plan looks at both: the size
  // tells whether there is a body to describe, the bytes what it is.
  const auto fileOf = [](std::string firstBytes, std::int64_t size, std::string_view hint = "") {
    Answer answer;
    answer.status = 200;
    answer.body = BodySource::File;
    answer.file.firstBytes = std::move(firstBytes);
    answer.file.size = size;
    answer.file.typeHint = hint;
    return answer;
  };
  EXPECT_EQ(planResponse(GET11, fileOf("<html>hi", 8), Drain::Done).head.contentType,
            "text/html; charset=utf-8");
  // A hint wins over the content, and a HEAD gets the same type as a GET would.
  EXPECT_EQ(planResponse(HEAD11, fileOf("body{}", 6, "text/css; charset=utf-8"), Drain::Done)
                .head.contentType,
            "text/css; charset=utf-8");
  // With size 0 even a hint is ignored, and no Content-Type is sent.
  EXPECT_TRUE(planResponse(GET11, fileOf("", 0, "text/css; charset=utf-8"), Drain::Done)
                  .head.contentType.empty());
  const Answer missing;
  EXPECT_TRUE(planResponse(GET11, missing, Drain::Done).head.contentType.empty());
}

// The size says 100 but only 9 bytes could be read. The length, the body and the reported count
// must all follow the 9, because a client told 100 would wait for 91 bytes that never come.
TEST(PlanResponse, AFileThatShrankIsSentAsRead) {
  Answer shrunk;
  shrunk.status = 200;
  shrunk.body = BodySource::File;
  shrunk.file.size = 100;
  shrunk.file.firstBytes = "only this";
  const ResponsePlan plan = planResponse(GET11, shrunk, Drain::Done);
  EXPECT_EQ(plan.head.contentLength, 9);
  EXPECT_EQ(plan.bytes, "only this");
  EXPECT_EQ(plan.reportedBytes, 9);
}

TEST(PlanResponse, ExpectationFailedThroughTheWriter) {
  // This rejection takes the ordinary head, with its Date and length and in the request's own
  // version, where the bare ones have a fixed form.
  const Answer answer = rejectionAnswer(Rejection::ExpectationFailed);
  EXPECT_FALSE(answer.bareHead);
  for (const RequestFacts& req : {GET11, GET10, HEAD11}) {
    const ResponsePlan plan = planResponse(req, answer, Drain::Done);
    EXPECT_EQ(plan.head.status, 417);
    EXPECT_EQ(plan.head.http11, req.http11);
    EXPECT_EQ(plan.head.connection, ConnectionHeader::Close);
    EXPECT_EQ(plan.body, BodyKind::None);
    EXPECT_FALSE(plan.keepOpen);
    EXPECT_FALSE(plan.record);
  }
  EXPECT_EQ(planResponse(GET11, answer, Drain::Done).head.contentLength, 0);
  EXPECT_EQ(planResponse(GET10, answer, Drain::Done).head.contentLength, 0);
  // A rejected request is answered by its version alone: a HEAD gets the length too.
  Request head;
  head.method = "HEAD";
  // ofRejected leaves the method out of the facts, so this HEAD is planned like a GET and gets
  // Content-Length: 0.
  EXPECT_EQ(planResponse(RequestFacts::ofRejected(head), answer, Drain::Done).head.contentLength,
            0);
  EXPECT_TRUE(rejectionAnswer(Rejection::BadRequest).bareHead);
}

// Every other rejection with a bare head, whatever the request's version and method: status
// line, two headers, empty line, body, and nothing else.
TEST(PlanResponse, RejectionsInTheDirectFormExactBytes) {
  // There is neither a Date nor a Content-Length here, so the body ends with the close that the
  // Connection header announces.
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // The status text and the body are separate columns because they are not always equal: the 501
  // row has its own wording in the body.
  const struct {
    Rejection r;
    std::string statusText;
    std::string body;
  } cases[] = {
      {Rejection::HeaderTooLarge, "431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large"},
      {Rejection::MissingHost, "400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {Rejection::MalformedHost, "400 Bad Request: malformed Host header",
       "400 Bad Request: malformed Host header"},
      {Rejection::InvalidHeaderName, "400 Bad Request: invalid header name",
       "400 Bad Request: invalid header name"},
      {Rejection::InvalidHeaderValue, "400 Bad Request: invalid header value",
       "400 Bad Request: invalid header value"},
      {Rejection::UnsupportedVersion,
       "505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {Rejection::UnsupportedTransferEncoding, "501 Not Implemented",
       "Unsupported transfer encoding"},
      {Rejection::BadRequest, "400 Bad Request", "400 Bad Request"},
  };
  // The request least like GET11: a HEAD in HTTP/1.0. The answer must still start with HTTP/1.1
  // and carry its body, so both requests expect identical bytes.
  Request head10;
  head10.method = "HEAD";
  head10.versionMinor = 0;
  for (const auto& c : cases) {
    for (const RequestFacts& req : {GET11, RequestFacts::ofRejected(head10)}) {
      EXPECT_EQ(firstWrite(req, rejectionAnswer(c.r)),
                "(kept)HTTP/1.1 " + c.statusText + headers + c.body);
    }
  }
}

// Every piece of a head at once, the numbers at their longest, after bytes already in the
// buffer; and the least a head can be.
TEST(AppendResponseHead, EveryPieceInOrderAndTheLeast) {
  const std::string longText(300, 'x');
  ResponseHead full;
  // The largest int has no reason phrase, so the expected line has nothing between the space after
  // the number and the colon before the cause.
  full.status = 2147483647;
  full.http11 = false;
  full.cause = longText;
  full.location = "/a%20b/";
  full.contentType = "text/plain; charset=utf-8";
  full.contentLength = 9223372036854775807;
  // A length and chunking together never occur in the planned rows above. appendResponseHead
  // writes whatever fields are set, so keeping the two apart is up to planResponse.
  full.chunked = true;
  full.connection = ConnectionHeader::KeepAlive;
  full.date = "Sun, 20 Dec 2026 10:00:00 GMT";
  std::string out = "(kept)";
  appendResponseHead(out, full);
  EXPECT_EQ(out,
            "(kept)HTTP/1.0 2147483647 : " + longText +
                "\r\nLocation: /a%20b/\r\nDate: Sun, 20 Dec 2026 10:00:00 GMT\r\n"
                "Content-Length: 9223372036854775807\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n");

  ResponseHead least;
  least.status = 404;
  // A bare head leaves out even the Date line. Once bare is false again, the line is there
  // although the date is empty, as the last expectation shows.
  least.bare = true;
  out.clear();
  appendResponseHead(out, least);
  EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\n\r\n");
  least.bare = false;
  least.contentLength = 0;
  least.connection = ConnectionHeader::Close;
  out.clear();
  appendResponseHead(out, least);
  EXPECT_EQ(out,
            "HTTP/1.1 404 Not Found\r\nDate: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace quillo::http

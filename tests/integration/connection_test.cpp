// The connection code driven below the socket: one end of a socket pair is served on an event
// loop of the test's own with a stub handler, the test speaks raw HTTP on the other. This shows
// the rules of one connection (pipelining, discarded bodies, close-delimited ends) without a
// process or a port.
#include "http/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/core/limits.h"
#include "http/event_loop.h"
#include "support/hand_over.h"
#include "support/harness.h"
#include "support/heap_bytes.h"

namespace quillo::http {
namespace {

using testing::Conn;
using testing::HandOver;
using testing::Sender;

// The stub's files by path; every other path is a 404.
const std::string SHORT_BODY = "short body\n";
const std::string LONG_BODY(MAX_HELD_BODY + 1, 'L');
// More than a socket pair's buffers hold, so sending it has to wait for the reader.
const std::string HUGE_BODY(8 << 20, 'H');

std::mutex recordsMutex;
std::vector<std::string> records;  // "METHOD PATH STATUS BYTES", in the order recorded

std::atomic<std::size_t> handled{0};  // requests the stub has been asked for

Answer answerFromMemory(const Request& req) {
  ++handled;
  Answer answer;
  const std::string* body = req.path == "/short"  ? &SHORT_BODY
                            : req.path == "/long" ? &LONG_BODY
                            : req.path == "/huge" ? &HUGE_BODY
                                                  : nullptr;
  if (!body) return answer;
  FileBody& file = answer.file;
  file.fd.reset(::memfd_create("body", MFD_CLOEXEC));
  if (!file.fd.valid() ||
      ::write(file.fd.get(), body->data(), body->size()) != static_cast<ssize_t>(body->size())) {
    return answer;  // 404: the test fails on the status
  }
  answer.status = 200;
  answer.body = BodySource::File;
  file.size = static_cast<std::int64_t>(body->size());
  file.firstBytes = body->substr(0, firstBytesWanted(file.size));
  return answer;
}

void recordInMemory(const Request& req, int status, std::int64_t sentBytes) {
  const std::lock_guard lock(recordsMutex);
  records.push_back(req.method + " " + req.path + " " + std::to_string(status) + " " +
                    std::to_string(sentBytes));
}

std::vector<std::string> takeRecords() {
  const std::lock_guard lock(recordsMutex);
  return std::exchange(records, {});
}

class ConnectionTest : public ::testing::Test {
 protected:
  // A client end whose other end the loop serves.
  Conn connect() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return Conn();
    }
    const int flags = ::fcntl(ends[0], F_GETFL);
    ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
    handOver_.give(ends[0]);
    return Conn(ends[1]);
  }

  void SetUp() override {
    takeRecords();
    ASSERT_TRUE(loop_.valid() && watched_);
  }
  void TearDown() override {
    handOver_.give(-1);
    thread_.join();
  }

  EventLoop loop_;
  HandOver handOver_{loop_, Handler{&answerFromMemory, &recordInMemory}};
  const bool watched_ = handOver_.watched();
  std::thread thread_{[this] {
    loop_.run();
    dropConnections();
  }};
};

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrderWithOneRecordEach) {
  Conn c = connect();
  ASSERT_TRUE(
      c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"
             "HEAD /long HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto first = c.readResponse();
  const auto second = c.readResponse(testing::DEFAULT_TIMEOUT, true);
  const auto third = c.readResponse();
  const auto fourth = c.readResponse();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, SHORT_BODY);
  EXPECT_EQ(second->status, 200);
  EXPECT_FALSE(second->header("Content-Length"));
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(fourth->body, LONG_BODY);
  EXPECT_TRUE(fourth->chunked);
  EXPECT_EQ(takeRecords(), (std::vector<std::string>{"GET /short 200 11", "HEAD /long 200 2049",
                                                     "GET /missing 404 0", "GET /long 200 2049"}));
}

TEST_F(ConnectionTest, ADiscardedBodyIsNotTakenForTheNextRequest) {
  Conn c = connect();
  // The body looks like a request; it must be discarded, not answered.
  const std::string hidden = "GET /long HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(
      c.send("POST /short HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(hidden.size()) +
             "\r\n\r\n" + hidden + "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto first = c.readResponse();
  const auto second = c.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, SHORT_BODY);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(takeRecords(), (std::vector<std::string>{"POST /short 200 11", "GET /missing 404 0"}));
}

TEST_F(ConnectionTest, ALongBodyToHttp10EndsWithTheClose) {
  Conn c = connect();
  ASSERT_TRUE(c.send("GET /long HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const auto response = c.readResponse();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->closeDelimited);
  EXPECT_EQ(response->body, LONG_BODY);
  EXPECT_FALSE(response->header("Connection"));
  EXPECT_EQ(takeRecords(), (std::vector<std::string>{"GET /long 200 2049"}));
}

TEST_F(ConnectionTest, Http10KeepAliveStaysOpenOnlyWithALength) {
  Conn c = connect();
  ASSERT_TRUE(c.send("GET /short HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const auto kept = c.readResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->header("Connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /short HTTP/1.0\r\n\r\n"));
  const auto last = c.readResponse();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->header("Connection"));
  EXPECT_EQ(c.recvUntilClosed(), "");
}

// The next request comes while the answer before it waits for room: the readiness that came
// meanwhile is not lost, and the request is answered once the first answer is out.
TEST_F(ConnectionTest, ARequestThatComesWhileAnAnswerWaitsIsAnswered) {
  Conn c = connect();
  ASSERT_TRUE(c.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto huge = c.readResponse();
  const auto next = c.readResponse();
  ASSERT_TRUE(huge && next);
  EXPECT_EQ(huge->body.size(), HUGE_BODY.size());
  EXPECT_EQ(next->body, SHORT_BODY);
  EXPECT_EQ(takeRecords(),
            (std::vector<std::string>{"GET /huge 200 " + std::to_string(HUGE_BODY.size()),
                                      "GET /short 200 11"}));
}

// However the bytes are split into reads, the same answers and the same records: a head is
// parsed on from where the last read left it, whether it lay in the input or in the read.
TEST_F(ConnectionTest, TheSameAnswersAndRecordsAtEverySplit) {
  const std::string sent =
      "GET /short HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\nHost: x\n\n"
      "GET /short HTTP/1.1 x\r\nHost: x\r\n\r\n";
  const auto answersTo = [&](const std::vector<std::string>& pieces) {
    Conn c = connect();
    for (const std::string& piece : pieces) {
      if (!c.send(piece)) return std::string("(send failed)");
      // Each piece a read of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return testing::withoutDate(c.recvUntilClosed());
  };
  const std::string whole = answersTo({sent});
  EXPECT_NE(whole.find("HTTP/1.1 400 Bad Request"), std::string::npos) << whole;
  const std::vector<std::string> wholeRecords = takeRecords();
  EXPECT_EQ(wholeRecords, (std::vector<std::string>{"GET /short 200 11", "GET /missing 404 0"}));
  for (std::size_t k = 1; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(answersTo({sent.substr(0, k), sent.substr(k)}), whole);
    EXPECT_EQ(takeRecords(), wholeRecords);
  }
  std::vector<std::string> bytes;
  for (const char c : sent) bytes.emplace_back(1, c);
  EXPECT_EQ(answersTo(bytes), whole) << "byte by byte";
  EXPECT_EQ(takeRecords(), wholeRecords);
}

// Reads until `count` answers have come (each holds `mark` once) or the deadline; how many came.
std::size_t countAnswers(Conn& c, std::string_view mark, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::size_t seen = 0;
  std::string tail;
  while (seen < count && std::chrono::steady_clock::now() < deadline) {
    const std::string got = c.recvSome(std::chrono::milliseconds(1000));
    if (got.empty() && c.peerClosed()) break;
    tail += got;
    for (std::size_t at = 0; (at = tail.find(mark, at)) != std::string::npos; at += mark.size()) {
      ++seen;
    }
    // Keep what could be the start of a mark cut by the read.
    tail.erase(0, tail.size() > mark.size() ? tail.size() - mark.size() + 1 : 0);
  }
  return seen;
}

// Requests whose awaits all complete without suspending, one after the other on one connection:
// the machine stack must not grow with them, in an unoptimised build as in an optimised one.
TEST_F(ConnectionTest, AHundredThousandPipelinedRequestsAreAllAnswered) {
  constexpr std::size_t COUNT = 100'000;
  Conn c = connect();
  std::string requests;
  for (std::size_t i = 0; i < COUNT; ++i) requests += "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  const Sender sender(c.fd(), std::move(requests));
  EXPECT_EQ(countAnswers(c, "HTTP/1.1 404 Not Found\r\n", COUNT), COUNT);
  EXPECT_EQ(takeRecords().size(), COUNT);
}

// The same for the reads of one long body that is discarded: a quarter of a million chunks,
// each with a long extension, read as fast as they come.
TEST_F(ConnectionTest, ABodyOfAQuarterMillionChunksIsDiscarded) {
#if defined(__SANITIZE_THREAD__)
  // A gigabyte through ThreadSanitizer's instrumented decoder takes minutes; the stack's bound
  // is a matter of the optimisation level, which the other builds cover.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  constexpr std::size_t CHUNKS = 260'000;
  const std::string chunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
  Conn c = connect();
  std::string request = "POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  request.reserve(request.size() + CHUNKS * chunk.size() + 64);
  for (std::size_t i = 0; i < CHUNKS; ++i) request += chunk;
  request += "0\r\n\r\nGET /short HTTP/1.1\r\nHost: x\r\n\r\n";
  const Sender sender(c.fd(), std::move(request));
  const auto first = c.readResponse(std::chrono::seconds(120));
  const auto second = c.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->body, SHORT_BODY);
  EXPECT_EQ(takeRecords(), (std::vector<std::string>{"POST /missing 404 0", "GET /short 200 11"}));
}

// The request objects a loop reuses are kept only while small: one that held a huge method or
// user name is let go with its connection, not kept for the next request.
TEST_F(ConnectionTest, AHugeRequestLeavesNothingBehind) {
  constexpr std::size_t HUGE_BYTES = 1'000'000;
  constexpr std::size_t HELD_BYTES_MAX = 64 * 1024;
  const std::string rest = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const struct {
    const char* note;
    std::string request;
  } cases[] = {
      {"method", std::string(HUGE_BYTES, 'G') + " /short" + rest},
      {"user name", "GET http://" + std::string(HUGE_BYTES, 'u') + "@x/short" + rest},
  };
  // What the loop makes once, for every connection, is made before the first count.
  Conn warm = connect();
  ASSERT_TRUE(warm.send("GET /short" + rest));
  EXPECT_NE(warm.recvUntilClosed(), "");
  for (const auto& c : cases) {
    const std::size_t before = testing::heapBytesInUse();
    {
      Conn conn = connect();
      ASSERT_TRUE(conn.send(c.request));
      EXPECT_EQ(conn.recvUntilClosed().substr(0, 9), "HTTP/1.1 ") << c.note;
    }
    takeRecords();
    EXPECT_LE(testing::heapBytesInUse(), before + HELD_BYTES_MAX) << c.note;
  }
}

// Many requests of a few kilobytes each held at once (their bodies never come) fill the pools
// when they end; what the pools keep of them is bounded as a whole, not only object by object.
TEST_F(ConnectionTest, ManyLargeRequestsAtOnceLeaveLittleBehind) {
  constexpr std::size_t CLIENTS = 200;
  constexpr std::size_t HELD_BYTES_MAX = 1024 * 1024;  // all of them kept would be 3 MB
  const std::string request =
      "POST /short HTTP/1.1\r\nHost: x\r\nUser-Agent: " + std::string(15'000, 'u') +
      "\r\nContent-Length: 1\r\n\r\n";
  Conn warm = connect();
  ASSERT_TRUE(warm.send("GET /short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(warm.recvUntilClosed(), "");
  takeRecords();
  const std::size_t before = testing::heapBytesInUse();
  const std::size_t handledBefore = handled;
  {
    std::vector<Conn> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
      clients.push_back(connect());
      ASSERT_TRUE(clients.back().send(request));
    }
    // The handler is asked once a head is read; the request is then held while its body is
    // awaited, which never comes.
    for (int i = 0; i < 1000 && handled - handledBefore < CLIENTS; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(handled - handledBefore, CLIENTS);
  }
  // Each client's close ends its exchange, with a record, and its request goes to the pool.
  std::size_t recorded = 0;
  for (int i = 0; i < 1000 && recorded < CLIENTS; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    recorded += takeRecords().size();
  }
  ASSERT_EQ(recorded, CLIENTS);
  EXPECT_LE(testing::heapBytesInUse(), before + HELD_BYTES_MAX);
}

}  // namespace
}  // namespace quillo::http

// How connections end, over real TCP: an end of stream that comes with a request's last bytes,
// an urgent byte between requests, answers that end a connection while the client still has
// bytes on the way (they must arrive whole and end in FIN, not in a reset), and HTTP/1.0 HEAD
// answers without a length. After every test the server holds the descriptors it held before
// it, counted over every event loop's table.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/core/limits.h"
#include "support/harness.h"

namespace {

using namespace quillo::testing;

constexpr std::size_t LONG_SIZE = 1024 * 1024;
// Small enough that most of a long answer is still in the server's kernel when it closes.
constexpr int SLOW_RECEIVE_BUFFER = 64 * 1024;
constexpr auto MAX_DRAIN = static_cast<std::size_t>(quillo::http::MAX_DRAIN_BYTES);
constexpr std::size_t LINGER = quillo::http::LINGER_BYTES;
constexpr Millis PROMPTLY{3000};

std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

const std::string SHORT_BODY = "short body";
const std::string LONG_BODY = patterned(LONG_SIZE);

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

class Endings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.writeFile("short.txt", SHORT_BODY));
    ASSERT_TRUE(dir_.writeFile("long.bin", LONG_BODY));
    ASSERT_TRUE(dir_.writeFile("empty.txt", ""));
    server_ = startServing(dir_);
    ASSERT_TRUE(server_.running());
    before_ = descriptorCount(server_.pid());
  }

  // Once every client has gone, the server holds what it held before the test.
  void TearDown() override {
    if (!server_.running()) return;
    EXPECT_EQ(waitForDescriptorCount(server_.pid(), before_, Millis(5000)), before_)
        << "descriptors over every loop's table, before the test and now";
  }

  Conn connect(int receiveBuffer = 0) {
    return connectTo("127.0.0.1", server_.port(), DEFAULT_TIMEOUT, receiveBuffer);
  }

  // A keep-alive connection that has been answered once, so that it waited for its next request
  // in the loop's epoll set.
  Conn waitedOnce() {
    Conn c = connect();
    EXPECT_TRUE(c.send(get("/short.txt")));
    const auto r = c.readResponse();
    EXPECT_TRUE(r && r->body == SHORT_BODY);
    std::this_thread::sleep_for(Millis(20));
    return c;
  }

  std::string accessLog() const { return dir_.readFile("logs/access.log").value_or(""); }

  TempDir dir_;
  ServerProcess server_;
  std::size_t before_ = 0;
};

// The answer, then the server's end of stream, and that end a FIN: a reset would have destroyed
// what of the answer was still on its way.
void expectAnsweredThenFin(Conn& c, const std::string& body, Millis timeout = PROMPTLY) {
  const auto r = c.readResponse(timeout);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), body.size());
  EXPECT_TRUE(r->body == body) << "the body differs";
  EXPECT_EQ(c.recvUntilClosed(timeout), "");
  EXPECT_FALSE(c.peerReset()) << "the answer ended in a reset";
}

TEST_F(Endings, ARequestThatComesWithTheClientsEndIsAnsweredAndTheConnectionClosed) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Conn c = waitedOnce();
    ASSERT_TRUE(c.send(get("/short.txt")));
    c.shutdownWrite();
    expectAnsweredThenFin(c, SHORT_BODY);
  }
}

// The socket was registered with room to write as well, for an answer that had to wait for it.
TEST_F(Endings, TheClientsEndWithItsLastRequestAfterALongAnswerClosesTheConnection) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Conn c = connect(SLOW_RECEIVE_BUFFER);
    ASSERT_TRUE(c.send(get("/long.bin")));
    const auto first = c.readResponse();
    ASSERT_TRUE(first && first->body == LONG_BODY);
    ASSERT_TRUE(c.send(get("/short.txt")));
    c.shutdownWrite();
    expectAnsweredThenFin(c, SHORT_BODY);
  }
}

// After a rejection the server reads on until the client ends; bytes and end in one go.
TEST_F(Endings, TheClientsEndWithItsLastBytesEndsTheLingerAfterARejection) {
  std::vector<Conn> clients;
  for (int i = 0; i < 20; ++i) {
    Conn c = connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
    const auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(c.recvUntilClosed(PROMPTLY), "");
    EXPECT_FALSE(c.peerReset());
    clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(Millis(20));
  // The clients keep their sockets open: only the server can give its descriptors back.
  for (Conn& c : clients) {
    ASSERT_TRUE(c.send("more bytes"));
    c.shutdownWrite();
  }
  EXPECT_EQ(waitForDescriptorCount(server_.pid(), before_, PROMPTLY), before_);
}

// TCP stops a read at the urgent mark; the bytes behind it are read all the same. The urgent
// byte itself is not part of the stream.
TEST_F(Endings, AnUrgentByteDoesNotStallTheNextRequest) {
  struct Case {
    const char* note;
    Millis beforeSecond;
  };
  for (const Case& k : {Case{"back to back", Millis(0)}, Case{"the second later", Millis(20)}}) {
    SCOPED_TRACE(k.note);
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      Conn c = waitedOnce();
      ASSERT_TRUE(c.send(get("/short.txt", "User-Agent: a\r\n")));
      ASSERT_EQ(::send(c.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
      std::this_thread::sleep_for(k.beforeSecond);
      ASSERT_TRUE(c.send(get("/short.txt", "User-Agent: b\r\n")));
      const auto a = c.readResponse(PROMPTLY);
      const auto b = c.readResponse(PROMPTLY);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->body, SHORT_BODY);
      EXPECT_EQ(b->body, SHORT_BODY);
    }
  }
}

// Ways an answer ends the connection while client bytes are still unread or on their way.
// Each answer arrives whole, ends in FIN, and is recorded with its whole length.
TEST_F(Endings, AnAnswerThatEndsTheConnectionArrivesWholeWhileTheClientStillSends) {
  struct Case {
    const char* note;
    std::string request;
    std::string after;  // bytes the client sends after the request...
    Millis afterDelay;  // ...this much later, from a thread of its own
    bool http10 = false;
  };
  const std::string chunked =
      "POST /long.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string("40001\r\n");
  const std::vector<Case> cases = {
      {"a body too long to drain, sent behind its head",
       "POST /long.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(MAX_DRAIN + 1) +
           "\r\n\r\n",
       std::string(MAX_DRAIN + 1, 'b'), Millis(0)},
      {"a chunk too long to drain", chunked, std::string(MAX_DRAIN + 1, 'c') + "\r\n0\r\n\r\n",
       Millis(0)},
      {"Connection: close, the next request later", get("/long.bin", "Connection: close\r\n"),
       get("/short.txt"), Millis(20)},
      {"Connection: close, the next request with it",
       get("/long.bin", "Connection: close\r\n") + get("/short.txt"), "", Millis(0)},
      {"HTTP/1.0, more bytes later", "GET /long.bin HTTP/1.0\r\n\r\n", "more bytes", Millis(20),
       true},
      {"a body up to the linger's bound",
       "POST /long.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(LINGER) +
           "\r\n\r\n",
       std::string(LINGER, 'd'), Millis(0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.note);
    Conn c = connect(SLOW_RECEIVE_BUFFER);
    ASSERT_TRUE(c.send(k.request));
    std::optional<Sender> sender;
    sender.emplace(c.fd(), k.after, k.afterDelay);
    const auto r = c.readResponse(DEFAULT_TIMEOUT);
    sender.reset();
    ASSERT_TRUE(r) << "the answer was cut";
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == LONG_BODY) << "a body of " << r->body.size() << " bytes";
    EXPECT_EQ(r->closeDelimited, k.http10);
    if (!k.http10) {
      EXPECT_EQ(r->header("Connection"), "close");
    }
    c.shutdownWrite();
    EXPECT_EQ(c.recvUntilClosed(PROMPTLY), "");
    EXPECT_FALSE(c.peerReset()) << "the answer ended in a reset";
  }
  const std::string log = accessLog();
  std::size_t whole = 0;
  for (std::size_t at = 0; (at = log.find(" 200 1048576 ", at)) != std::string::npos; ++at) ++whole;
  EXPECT_EQ(whole, cases.size()) << log;
  EXPECT_EQ(log.find("GET /short.txt"), std::string::npos) << "a request behind a closing one";
}

// A client that asked for the close and then breaks its word and sends more, while its answer
// of known length is on the way or after it. The server may close at once or linger: either
// way the client reads its whole answer or a reset, never a second answer, and nothing behind
// the closing request is answered or recorded.
TEST_F(Endings, BytesAfterTheClientsOwnCloseAreNeverAnswered) {
  struct Case {
    const char* note;
    std::string request;
    int status;
    std::string body;
    Millis afterDelay;
    bool isHead = false;
  };
  const std::string later = get("/empty.txt");
  const std::vector<Case> cases = {
      {"Connection: close, a short file", get("/short.txt", "Connection: close\r\n"), 200,
       SHORT_BODY, Millis(20)},
      {"Connection: close, the next request at once", get("/short.txt", "Connection: close\r\n"),
       200, SHORT_BODY, Millis(0)},
      {"HTTP/1.0, a short file", "GET /short.txt HTTP/1.0\r\n\r\n", 200, SHORT_BODY, Millis(20)},
      {"Connection: close, a 404", get("/missing", "Connection: close\r\n"), 404, "", Millis(20)},
      {"Connection: close, HEAD",
       "HEAD /short.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "", Millis(20),
       true},
      {"Connection: close, a short redirect", get("/a/../short.txt", "Connection: close\r\n"), 301,
       "", Millis(20)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.note);
    Conn c = connect();
    ASSERT_TRUE(c.send(k.request));
    std::optional<Sender> sender;
    sender.emplace(c.fd(), later, k.afterDelay);
    const auto r = c.readResponse(PROMPTLY, k.isHead);
    sender.reset();
    if (r) {
      EXPECT_EQ(r->status, k.status);
      if (k.status != 301) {
        EXPECT_TRUE(r->body == k.body) << "a body of " << r->body.size() << " bytes";
      }
      EXPECT_EQ(c.recvUntilClosed(PROMPTLY), "") << "a second answer";
    } else {
      EXPECT_TRUE(c.peerReset()) << "neither a whole answer nor a reset";
    }
  }
  EXPECT_EQ(waitForDescriptorCount(server_.pid(), before_, PROMPTLY), before_);
  const std::string log = accessLog();
  EXPECT_EQ(log.find("/empty.txt"), std::string::npos) << "a request behind a closing one";
  std::size_t records = 0;
  for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, cases.size() - 1) << log;  // every closing request but the redirect
}

// A client that goes away mid-answer, by a reset or by closing with bytes of the answer unread:
// the server's connection ends too, and the record gives what was sent.
TEST_F(Endings, AClientThatGoesAwayMidAnswerEndsItsConnection) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed with bytes unread");
    Conn c = connect(SLOW_RECEIVE_BUFFER);
    ASSERT_TRUE(c.send(get("/long.bin")));
    ASSERT_FALSE(c.recvSome(PROMPTLY).empty());
    if (reset) {
      const linger hard{1, 0};
      ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }
    c = Conn();
  }
  EXPECT_EQ(waitForDescriptorCount(server_.pid(), before_, PROMPTLY), before_);
}

// An HTTP/1.0 connection stays open only when the answer gives its length; a HEAD answer
// without Content-Length does not.
TEST_F(Endings, Http10HeadStaysOpenOnlyWithALength) {
  struct Case {
    const char* path;
    bool kept;
  };
  for (const Case& k : {Case{"/short.txt", true}, Case{"/long.bin", false},
                        Case{"/empty.txt", false}, Case{"/missing", false}}) {
    SCOPED_TRACE(k.path);
    Conn c = connect();
    ASSERT_TRUE(
        c.send("HEAD " + std::string(k.path) + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto r = c.readResponse(PROMPTLY, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Length").has_value(), k.kept);
    if (k.kept) {
      EXPECT_EQ(r->header("Connection"), "keep-alive");
      ASSERT_TRUE(c.send("HEAD /short.txt HTTP/1.0\r\n\r\n"));
      EXPECT_TRUE(c.readResponse(PROMPTLY, true));
    } else {
      EXPECT_FALSE(r->header("Connection"));
    }
    EXPECT_EQ(c.recvUntilClosed(PROMPTLY), "");
    EXPECT_FALSE(c.peerReset());
  }
}

}  // namespace

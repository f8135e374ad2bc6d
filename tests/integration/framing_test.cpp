// How answers are framed on the wire, seen from a raw socket: Content-Length up to 2048 bytes,
// one chunk or the close beyond, HEAD, HTTP/1.0, keep-alive and close, request bodies that are
// drained or not, pipelining, a large file in little memory, and real clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/core/limits.h"
#include "support/harness.h"

// POSIX leaves this declaration to the program. runTool() hands it to posix_spawnp, which takes
// the child's environment as an argument, so a tool runs with the same variables as the test
// process.
extern char** environ;

namespace {

using namespace quillo::testing;
using Clock = std::chrono::steady_clock;

// The strings at namespace scope are built in the order they are defined here, and later ones are
// made from earlier ones: FOLLOW_UP reads HOST, and FOLLOW_UP_ANSWER reads TEXT and TINY. Moving
// one of them above what it reads would build it from a string that is not yet constructed.
const std::string TEXT = "text/plain; charset=utf-8";
const std::string HOST = "Host: 127.0.0.1\r\n";
constexpr std::size_t HUGE_SIZE = 10 * 1024 * 1024;
// The longest request body the server reads away to keep the connection, 256 KiB or 262144 bytes.
// Rows use this value and one more, and the hex chunk size 40001 used further down is the same one
// byte over, 262145.
constexpr auto MAX_DRAIN = static_cast<std::size_t>(quillo::http::MAX_DRAIN_BYTES);
constexpr auto MAX_HELD = static_cast<std::size_t>(quillo::http::MAX_HELD_BODY);

// Text of `size` bytes.
std::string textOfSize(std::size_t size) {
  // Whole 17-byte lines are added until the size is reached or passed, then the surplus is cut.
  // For 2048 bytes that is 121 lines, 2057 bytes, with the last 9 dropped, so the text may end in
  // the middle of a line. A size of 0 gives an empty string.
  std::string out;
  while (out.size() < size) out += "0123456789abcdef\n";
  out.resize(size);
  return out;
}

// Bytes that no sniffing rule but the last matches, different at every offset.
std::string binaryOfSize(std::size_t size) {
  std::string out(size, '\0');
  // A fixed seed makes the bytes the same in each run, so a failed comparison can be repeated.
  std::uint32_t x = 12345;
  for (char& c : out) {
    // A linear congruential step. The arithmetic is unsigned and wraps at 32 bits, which is well
    // defined. The byte is taken from the top of x because the low bits of such a generator repeat
    // after a short period: the lowest one merely alternates.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  // A control byte that does not occur in text. It settles that the content counts as binary
  // whatever the generator gave for the first byte, and the tests on huge.bin expect
  // application/octet-stream.
  out[0] = '\x02';
  return out;
}

const std::string TINY = "tiny\n";
// SMALL and BIG sit on the two sides of the framing limit. The 2048 bytes of SMALL are the longest
// body sent with Content-Length, and the 2049 of BIG are the shortest sent as a chunk or ended by
// the close.
const std::string SMALL = textOfSize(MAX_HELD);
const std::string BIG = textOfSize(MAX_HELD + 1);

// The fields of a response head, in the order the server writes them.
struct Head {
  // The defaults describe a bare 200 over HTTP/1.1, so bytesOf({}) is a status line and a date
  // alone, which is what HEAD on an empty file expects. Designated initialisers must name the
  // fields in the order declared here.
  std::string statusLine = "HTTP/1.1 200 OK";
  // Not set and zero mean different things: nullopt leaves the field out of the head, while 0
  // writes "Content-Length: 0", as a GET of an empty file expects.
  std::optional<std::size_t> contentLength = std::nullopt;
  std::string contentType = {};
  std::string connection = {};
  bool chunked = false;
};

// The head's bytes as withoutDate() shows them.
std::string bytesOf(const Head& h) {
  // The answers are compared byte for byte, so the order of these lines is part of what is tested.
  // The placeholder must be spelled as withoutDate() writes it; expectFramed() checks the real
  // date on its own.
  std::string out = h.statusLine + "\r\nDate: <date>\r\n";
  if (h.contentLength) out += "Content-Length: " + std::to_string(*h.contentLength) + "\r\n";
  if (!h.contentType.empty()) out += "Content-Type: " + h.contentType + "\r\n";
  if (!h.connection.empty()) out += "Connection: " + h.connection + "\r\n";
  if (h.chunked) out += "Transfer-Encoding: chunked\r\n";
  return out + "\r\n";
}

// The expected answer to a GET of a text file within the limit. Its length and type are both
// written, so it does not fit an empty file, whose answer carries no type; those rows call
// bytesOf() directly.
std::string withLength(const std::string& body, const std::string& statusLine = "HTTP/1.1 200 OK",
                       const std::string& connection = "") {
  return bytesOf({.statusLine = statusLine,
                  .contentLength = body.size(),
                  .contentType = TEXT,
                  .connection = connection}) +
         body;
}

// One chunk of the whole body, then the last chunk.
std::string asOneChunk(const std::string& body, const std::string& connection = "") {
  // Chunk sizes are written in hexadecimal. BIG gives "801", CRLF, its 2049 bytes, CRLF, then "0"
  // and two line ends. Since the whole text is compared, an answer that split the body into two
  // chunks would fail.
  std::ostringstream size;
  size << std::hex << body.size();
  return bytesOf({.contentType = TEXT, .connection = connection, .chunked = true}) + size.str() +
         "\r\n" + body + "\r\n0\r\n\r\n";
}

const std::string NOT_FOUND = bytesOf({.statusLine = "HTTP/1.1 404 Not Found", .contentLength = 0});

// The blank line that ends the head is added here, so `more` must hold complete fields, each with
// its own CRLF. A field without one would run into the blank line and leave the head open. The
// body is appended as it is, and a row that wants a Content-Length puts it in `more`.
std::string request(const std::string& line, const std::string& more = "",
                    const std::string& body = "") {
  return line + "\r\n" + HOST + more + "\r\n" + body;
}

// Sent behind requests that keep the connection open; answered exactly like this.
const std::string FOLLOW_UP = request("GET /tiny.txt HTTP/1.1");
// The follow-up is an HTTP/1.1 request, so its answer starts with HTTP/1.1 and names no Connection
// even on a connection where the request before it was HTTP/1.0.
const std::string FOLLOW_UP_ANSWER = withLength(TINY);

// A field of /proc/PID/status in KiB, such as VmRSS; -1 when it cannot be read.
long statusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer one that starts with the same letters. What
    // follows it is blanks, the number and a unit; stol skips the blanks and stops at the unit.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

bool installed(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  // Empty entries, as in "/bin::/usr/bin", are passed over; a shell would take them as the current
  // directory.
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// exitCode is the exit status, or 128 plus the signal number if a signal ended the program: 139
// for SIGSEGV, which is 11 on Linux.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program found on PATH with its output in files; killed by its PID at the deadline.
std::optional<ToolRun> runTool(const std::vector<std::string>& args, Millis timeout) {
  // The folder lives until the function returns, so the output has to be read into the ToolRun
  // before then. Because the output goes to files, a tool that writes a lot cannot block on a full
  // pipe while the loop below merely waits for it to end.
  TempDir outputs;
  const std::string outPath = outputs.path("stdout");
  const std::string errPath = outputs.path("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // argv needs writable, null-terminated strings and a null pointer at its end. The copies in
  // `store` provide them, and `store` is not changed once the pointers have been taken, as a
  // reallocation would leave them dangling.
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so strerror gets that value and not errno.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  pid_t ended = 0;
  // With WNOHANG waitpid returns 0 while the child still runs and its PID once it has ended. The
  // child is polled before the clock is looked at, so one that ends just before the deadline is
  // still taken as finished.
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(10));
  }
  if (ended != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The second waitpid, without WNOHANG, has reaped the killed child by now, so no zombie stays
    // behind and nothing is still writing into the folder that is about to go.
    ADD_FAILURE() << args[0] << " did not finish within " << timeout.count() << " ms";
    return std::nullopt;
  }
  ToolRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = outputs.readFile("stdout").value_or("");
  run.err = outputs.readFile("stderr").value_or("");
  return run;
}

// The served folder is base/root; the logs go to base/logs, outside the served tree.
class Framing : public ::testing::Test {
 protected:
  // The 10 MiB are generated once for the suite and then only read, while SetUp() writes them to a
  // new folder for each test.
  static void SetUpTestSuite() { huge_ = new std::string(binaryOfSize(HUGE_SIZE)); }
  static void TearDownTestSuite() {
    delete huge_;
    huge_ = nullptr;
  }

  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"root/tiny.txt", TINY}, {"root/small.txt", SMALL}, {"root/big.txt", BIG},
        {"root/empty.txt", ""},  {"root/huge.bin", *huge_},
    };
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so a test does not run
    // against a folder that is missing one of its files.
    for (const auto& [path, bytes] : files) ASSERT_TRUE(base_.writeFile(path, bytes));
    server_ = startServingIn(base_.path("root"), {"-l", base_.path("logs")});
    // ASSERT macros end just the function they stand in. This check turns a failure recorded
    // during the start into an end of the setup, before the port is used.
    ASSERT_FALSE(HasFailure());
    port_ = server_.port();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // One request and its answer, then either the close or, on the same connection, the answer
  // to FOLLOW_UP, which went out in the same write unless `followUp` is false.
  struct Row {
    // The flags are given by position after the expected bytes: a lone `true` marks a HEAD row,
    // `false, true` a row that closes, and `false, true, false` one that closes and sends nothing
    // behind its request.
    const char* note;
    std::string request;
    std::string expected;
    bool isHead = false;
    bool closes = false;
    bool followUp = true;
  };

  // Each row has a connection of its own, so one that closes or breaks its framing cannot disturb
  // the next. With the follow-up in the same write, a wrongly measured body shows at once: bytes
  // left over or eaten would spoil the second answer.
  void expectFramed(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.note) + ": " + printable(row.request.substr(0, 300)));
      Conn conn = connectTo("127.0.0.1", port_);
      ASSERT_TRUE(conn.valid());
      ASSERT_TRUE(conn.send(row.followUp ? row.request + FOLLOW_UP : row.request));
      // The reader has to be told about HEAD, because such an answer may give a Content-Length
      // with no body behind it, and a reader that trusted the length would wait for bytes that do
      // not come.
      const std::optional<Response> r = conn.readResponse(DEFAULT_TIMEOUT, row.isHead);
      ASSERT_TRUE(r);
      EXPECT_EQ(printable(withoutDate(r->raw)), printable(row.expected));
      EXPECT_TRUE(isImfFixdate(r->header("Date").value_or(""))) << printable(r->raw);
      if (row.closes) {
        // For a closing row that sent a follow-up, the empty rest also proves that the request
        // behind the closing one was not answered.
        EXPECT_EQ(printable(conn.recvUntilClosed()), "") << "closed right after the answer";
        continue;
      }
      if (!row.followUp) {
        ASSERT_TRUE(conn.send(FOLLOW_UP));
      }
      const std::optional<Response> next = conn.readResponse();
      ASSERT_TRUE(next) << "the connection stays open";
      EXPECT_EQ(withoutDate(next->raw), FOLLOW_UP_ANSWER);
    }
  }

  static std::string* huge_;
  // Members are destroyed in reverse order, so server_ goes before the folder it serves from and
  // logs to. Keep base_ declared first.
  TempDir base_;
  ServerProcess server_;
  int port_ = 0;
};

std::string* Framing::huge_ = nullptr;

// The rows pair the sizes around the limit with both versions, GET with HEAD, and the Connection
// tokens. Persistence is the default in HTTP/1.1, so there just "close" is named in an answer; in
// HTTP/1.0 it is the other way round, so just "keep-alive" is. An HTTP/1.0 answer of 2049 bytes
// has neither length nor chunks, so its end can be told by the close alone, even if the client
// asked for keep-alive.
TEST_F(Framing, LengthsChunksVersionsAndPersistence) {
  const std::string keepAlive = "Connection: keep-alive\r\n";
  const std::string close = "Connection: close\r\n";
  expectFramed({
      {"2048 bytes with Content-Length", request("GET /small.txt HTTP/1.1"), withLength(SMALL)},
      {"2049 bytes as exactly one chunk", request("GET /big.txt HTTP/1.1"), asOneChunk(BIG)},
      {"an empty file: length 0, no type", request("GET /empty.txt HTTP/1.1"),
       bytesOf({.contentLength = 0})},
      {"404: length 0, no type", request("GET /missing.txt HTTP/1.1"), NOT_FOUND},
      {"HTTP/1.1 keep-alive is not echoed", request("GET /tiny.txt HTTP/1.1", keepAlive),
       withLength(TINY)},
      {"HTTP/1.1 Connection: close", request("GET /tiny.txt HTTP/1.1", close),
       withLength(TINY, "HTTP/1.1 200 OK", "close"), false, true},
      {"the close token in any case", request("GET /tiny.txt HTTP/1.1", "Connection: Close\r\n"),
       withLength(TINY, "HTTP/1.1 200 OK", "close"), false, true},
      {"Connection: close on a chunked answer", request("GET /big.txt HTTP/1.1", close),
       asOneChunk(BIG, "close"), false, true},
      {"HTTP/1.0 closes after a small file", request("GET /tiny.txt HTTP/1.0"),
       withLength(TINY, "HTTP/1.0 200 OK"), false, true},
      {"HTTP/1.0: 2049 bytes without length, then the close", request("GET /big.txt HTTP/1.0"),
       bytesOf({.statusLine = "HTTP/1.0 200 OK", .contentType = TEXT}) + BIG, false, true},
      {"HTTP/1.0 empty file", request("GET /empty.txt HTTP/1.0"),
       bytesOf({.statusLine = "HTTP/1.0 200 OK", .contentLength = 0}), false, true},
      {"HTTP/1.0 keep-alive with a length stays open", request("GET /tiny.txt HTTP/1.0", keepAlive),
       withLength(TINY, "HTTP/1.0 200 OK", "keep-alive")},
      {"HTTP/1.0 keep-alive at 2048 bytes", request("GET /small.txt HTTP/1.0", keepAlive),
       withLength(SMALL, "HTTP/1.0 200 OK", "keep-alive")},
      {"HTTP/1.0 keep-alive 404", request("GET /missing.txt HTTP/1.0", keepAlive),
       bytesOf({.statusLine = "HTTP/1.0 404 Not Found",
                .contentLength = 0,
                .connection = "keep-alive"})},
      // RFC 9112 section 9.6: a server that receives "close" closes after the response.
      {"HTTP/1.0 with keep-alive and close closes",
       request("GET /tiny.txt HTTP/1.0", "Connection: keep-alive, close\r\n"),
       withLength(TINY, "HTTP/1.0 200 OK"), false, true},
      {"HTTP/1.1 with keep-alive and close closes",
       request("GET /tiny.txt HTTP/1.1", "Connection: keep-alive\r\nConnection: close\r\n"),
       withLength(TINY, "HTTP/1.1 200 OK", "close"), false, true},
      {"HTTP/1.0 keep-alive without a length closes", request("GET /big.txt HTTP/1.0", keepAlive),
       bytesOf({.statusLine = "HTTP/1.0 200 OK", .contentType = TEXT}) + BIG, false, true},
      {"HEAD small: length and type, no body", request("HEAD /tiny.txt HTTP/1.1"),
       bytesOf({.contentLength = 5, .contentType = TEXT}), true},
      {"HEAD at 2048 bytes", request("HEAD /small.txt HTTP/1.1"),
       bytesOf({.contentLength = MAX_HELD, .contentType = TEXT}), true},
      {"HEAD large: type, neither length nor chunking", request("HEAD /big.txt HTTP/1.1"),
       bytesOf({.contentType = TEXT}), true},
      {"HEAD 10 MiB", request("HEAD /huge.bin HTTP/1.1"),
       bytesOf({.contentType = "application/octet-stream"}), true},
      {"HEAD empty file: no length, no type", request("HEAD /empty.txt HTTP/1.1"), bytesOf({}),
       true},
      {"HEAD 404: no length", request("HEAD /missing.txt HTTP/1.1"),
       bytesOf({.statusLine = "HTTP/1.1 404 Not Found"}), true},
      {"HEAD over HTTP/1.0 keep-alive", request("HEAD /tiny.txt HTTP/1.0", keepAlive),
       bytesOf({.statusLine = "HTTP/1.0 200 OK",
                .contentLength = 5,
                .contentType = TEXT,
                .connection = "keep-alive"}),
       true},
  });
}

// The limit is inclusive: 262144 bytes are drained and the connection stays, 262145 close it. The
// unfinished chunked row announces 493e0, which is 300000 bytes, but sends 262145, so the answer
// has to come while the body is incomplete. Rows that stop inside a body send no follow-up, since
// its bytes would count as more of that body.
TEST_F(Framing, RequestBodiesAreDrainedOrTheConnectionClosed) {
  // Gives a complete field with its CRLF, ready to be passed as `more` or joined to other fields.
  const auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string closing = withLength(TINY, "HTTP/1.1 200 OK", "close");
  expectFramed({
      {"POST: the body is ignored", request("POST /tiny.txt HTTP/1.1", length(11), "hello world"),
       withLength(TINY)},
      {"DELETE with a body", request("DELETE /tiny.txt HTTP/1.1", length(3), "abc"),
       withLength(TINY)},
      {"GET with a body", request("GET /tiny.txt HTTP/1.1", length(3), "abc"), withLength(TINY)},
      {"a body that looks like a request",
       request("POST /tiny.txt HTTP/1.1", length(FOLLOW_UP.size()), FOLLOW_UP), withLength(TINY)},
      {"a body for a missing file", request("POST /missing.txt HTTP/1.1", length(3), "abc"),
       NOT_FOUND},
      {"a chunked body",
       request("POST /tiny.txt HTTP/1.1", chunked, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"),
       withLength(TINY)},
      {"a chunked body with extensions and trailers",
       request("POST /tiny.txt HTTP/1.1", chunked, "5;x=y\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"),
       withLength(TINY)},
      {"HTTP/1.0 keep-alive with a body",
       request("POST /tiny.txt HTTP/1.0", "Connection: keep-alive\r\n" + length(3), "abc"),
       withLength(TINY, "HTTP/1.0 200 OK", "keep-alive")},
      {"a body of exactly 256 KiB is drained",
       request("POST /tiny.txt HTTP/1.1", length(MAX_DRAIN), std::string(MAX_DRAIN, 'b')),
       withLength(TINY)},
      {"one byte more: Connection: close",
       request("POST /tiny.txt HTTP/1.1", length(MAX_DRAIN + 1), std::string(MAX_DRAIN + 1, 'b')),
       closing, false, true},
      {"a chunked body over 256 KiB, not yet complete",
       request("POST /tiny.txt HTTP/1.1", chunked, "493e0\r\n" + std::string(MAX_DRAIN + 1, 'b')),
       closing, false, true, false},
      {"100-continue with the body already sent",
       request("POST /tiny.txt HTTP/1.1", expect + length(5), "hello"), withLength(TINY)},
      {"100-continue without the body: no 100 Continue, then closed",
       request("POST /tiny.txt HTTP/1.1", expect + length(10)), closing, false, true, false},
      {"the same with a chunked body", request("POST /tiny.txt HTTP/1.1", expect + chunked),
       closing, false, true, false},
  });
}

// HTTP/1.0 knows no 100 Continue, so its expectation is ignored: the server waits for the body
// as for any body, sends no interim answer and keeps the connection as the client asked.
TEST_F(Framing, AnHttp10ExpectationIsIgnoredAndItsBodyRead) {
  // The head goes out alone and the five body bytes follow 300 ms later. An HTTP/1.1 request in
  // the same state is answered at once with a close, so a keep-alive answer here shows that the
  // server waited. The follow-up travels with the body and shows that exactly five bytes were
  // taken from it.
  Conn conn = connectTo("127.0.0.1", port_);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(conn.send(request("POST /tiny.txt HTTP/1.0",
                                "Connection: keep-alive\r\nExpect: 100-continue\r\n"
                                "Content-Length: 5\r\n")));
  // Declared after conn and so destroyed before it, while the descriptor it was given is still
  // open.
  const Sender later(conn.fd(), "hello" + FOLLOW_UP, Millis(300));
  const std::optional<Response> r = conn.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(printable(withoutDate(r->raw)),
            printable(withLength(TINY, "HTTP/1.0 200 OK", "keep-alive")));
  const std::optional<Response> next = conn.readResponse();
  ASSERT_TRUE(next) << "the connection stays open";
  EXPECT_EQ(withoutDate(next->raw), FOLLOW_UP_ANSWER);
}

// A body over the limit closes the connection even when all of it has already arrived, so the
// outcome does not depend on how the bytes were split into reads; and as soon as the chunk
// sizes say so, before the data has come.
TEST_F(Framing, AChunkedBodyOverTheLimitClosesHoweverFastItArrives) {
  // 40001 is 262145, one byte over, and comes with no data at all. In the last row 20000 and 20001
  // are 131072 and 131073, again 262145 together, though each is well within the limit; just two
  // bytes of the second chunk are sent, so the decision must come from the sum of the announced
  // sizes.
  expectFramed({
      {"a whole chunked body over 256 KiB in one write",
       request("POST /tiny.txt HTTP/1.1", "Transfer-Encoding: chunked\r\n",
               "493e0\r\n" + std::string(300000, 'b') + "\r\n0\r\n\r\n"),
       withLength(TINY, "HTTP/1.1 200 OK", "close"), false, true},
      {"a chunk size over 256 KiB is decided before its data",
       request("POST /tiny.txt HTTP/1.1", "Transfer-Encoding: chunked\r\n", "40001\r\n"),
       withLength(TINY, "HTTP/1.1 200 OK", "close"), false, true, false},
      {"so is a sum of chunk sizes over it",
       request("POST /tiny.txt HTTP/1.1", "Transfer-Encoding: chunked\r\n",
               "20000\r\n" + std::string(0x20000, 'b') + "\r\n20001\r\nbb"),
       withLength(TINY, "HTTP/1.1 200 OK", "close"), false, true, false},
  });
}

// A chunked body that breaks the framing is answered as chosen, then the connection is closed:
// a front end that reads the body differently must not get the bytes after it served as a
// request (FOLLOW_UP, sent behind each).
TEST_F(Framing, AChunkedFramingErrorClosesAfterTheAnswer) {
  // The status stays that of the file, 200 or 404, and is not turned into a 400; what the broken
  // body changes is the "Connection: close" and the end after the answer.
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string closing = withLength(TINY, "HTTP/1.1 200 OK", "close");
  const auto post = [&](const std::string& body) {
    return request("POST /tiny.txt HTTP/1.1", chunked, body);
  };
  expectFramed({
      {"bare LF line ends throughout", post("5\nhello\n0\n\n"), closing, false, true},
      {"a bare LF after the data", post("5\r\nhello\n0\r\n\r\n"), closing, false, true},
      {"a bare LF ending a trailer", post("0\r\nX: 1\n\r\n"), closing, false, true},
      // A front end that ends the body at the last chunk reads the next line as a request.
      {"a request where trailers belong", post("0\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"),
       closing, false, true},
      {"a trailer without a colon", post("0\r\nX-T 1\r\n\r\n"), closing, false, true},
      {"a folded trailer", post("0\r\nX: 1\r\n 2\r\n\r\n"), closing, false, true},
      {"a blank with no extension after it", post("5 \r\nhello\r\n0\r\n\r\n"), closing, false,
       true},
      {"an extension without a name", post("5;\r\nhello\r\n0\r\n\r\n"), closing, false, true},
      {"a 404 is answered the same way", request("POST /missing.txt HTTP/1.1", chunked, "0\n\n"),
       bytesOf({.statusLine = "HTTP/1.1 404 Not Found", .contentLength = 0, .connection = "close"}),
       false, true},
  });
}

// Transfer-Encoding in an HTTP/1.0 request is faulty framing: even with keep-alive the answer
// does not offer to persist and the connection closes after it.
TEST_F(Framing, HttpTenWithTransferEncodingClosesAfterTheAnswer) {
  // Both bodies are well-formed chunked bodies, so the close comes from the pairing of the field
  // with HTTP/1.0 and not from a decoding error. The expected answer names no Connection, which in
  // HTTP/1.0 means that it closes.
  const std::string more = "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n";
  const std::string answer = withLength(TINY, "HTTP/1.0 200 OK");
  expectFramed({
      {"an empty chunked body", request("POST /tiny.txt HTTP/1.0", more, "0\r\n\r\n"), answer,
       false, true},
      {"a chunked body with data",
       request("POST /tiny.txt HTTP/1.0", more, "3\r\nabc\r\n0\r\n\r\n"), answer, false, true},
  });
}

TEST_F(Framing, PipelinedRequestsAreAnsweredInOrder) {
  // The kinds of answer are mixed on purpose of order: each differs from its neighbours, so two
  // that were swapped would not match. The POST carries a body in the middle of the run, and its
  // three bytes must be gone before the last GET is parsed.
  const std::string requests = request("GET /tiny.txt HTTP/1.1") +
                               request("HEAD /big.txt HTTP/1.1") +
                               request("GET /missing.txt HTTP/1.1") +
                               request("POST /small.txt HTTP/1.1", "Content-Length: 3\r\n", "abc") +
                               request("GET /big.txt HTTP/1.1");
  const std::vector<std::string> answers = {withLength(TINY), bytesOf({.contentType = TEXT}),
                                            NOT_FOUND, withLength(SMALL), asOneChunk(BIG)};
  for (const bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte ? "sent one byte at a time" : "sent in one write");
    Conn conn = connectTo("127.0.0.1", port_);
    ASSERT_TRUE(conn.valid());
    if (byteByByte) {
      // Without TCP_NODELAY the kernel may gather small writes into one segment, and the server
      // would then see larger pieces than single bytes.
      const int on = 1;
      ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      for (const char c : requests) ASSERT_TRUE(conn.send(std::string_view(&c, 1)));
    } else {
      ASSERT_TRUE(conn.send(requests));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // Index 1 is the HEAD request; its answer ends with its head.
      const std::optional<Response> r = conn.readResponse(DEFAULT_TIMEOUT, i == 1);
      ASSERT_TRUE(r) << "answer " << i + 1;
      EXPECT_EQ(printable(withoutDate(r->raw)), printable(answers[i])) << "answer " << i + 1;
    }
  }
}

// Eight connections fetch the 10 MiB file three times each; the server streams it, so its
// memory grows by far less than one copy of the file.
TEST_F(Framing, ALargeFileArrivesWholeWithoutBeingHeldInMemory) {
  const std::string head = bytesOf({.contentType = "application/octet-stream", .chunked = true});
  // One small request first, so that memory the server sets aside when it first answers is part of
  // the idle figures and not counted as growth.
  ASSERT_EQ(withoutDate(quillo::testing::exchange(port_, request("GET /tiny.txt HTTP/1.1")).raw),
            FOLLOW_UP_ANSWER);
  const pid_t pid = server_.pid();
  const long idleRss = statusKib(pid, "VmRSS");
  const long idlePeak = statusKib(pid, "VmHWM");
  // statusKib() gives -1 if the field cannot be read, and a growth worked out from that would mean
  // nothing.
  ASSERT_GT(idleRss, 0);

  constexpr int CONNECTIONS = 8;
  constexpr int FETCHES = 3;
  // Each thread writes just its own element, and the main thread reads them after the joins, so no
  // lock is needed. A client that fails returns early and leaves a count below 3, which the main
  // thread reports.
  std::vector<int> whole(CONNECTIONS, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < CONNECTIONS; ++c) {
    // `c` is copied into the thread because the loop goes on changing it; the rest is shared by
    // reference and outlives the joins.
    clients.emplace_back([&, c] {
      Conn conn = connectTo("127.0.0.1", port_);
      if (!conn.valid()) return;
      for (int f = 0; f < FETCHES; ++f) {
        if (!conn.send(request("GET /huge.bin HTTP/1.1"))) return;
        const std::optional<Response> r = conn.readResponse(Millis(60'000));
        if (!r) return;
        const std::size_t bodyAt = r->raw.find("\r\n\r\n") + 4;
        // 10 MiB is 10485760 bytes, a00000 in hexadecimal, in either case of the letter. That size
        // right behind the head and the last chunk at the very end, together with the equal body,
        // show a single chunk.
        const bool framed = withoutDate(r->raw.substr(0, bodyAt)) == head &&
                            (r->raw.compare(bodyAt, 8, "a00000\r\n") == 0 ||
                             r->raw.compare(bodyAt, 8, "A00000\r\n") == 0) &&
                            r->raw.ends_with("\r\n0\r\n\r\n");
        if (framed && r->body == *huge_) ++whole[c];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int c = 0; c < CONNECTIONS; ++c) {
    EXPECT_EQ(whole[c], FETCHES) << "connection " << c << ": fetches with one chunk of "
                                 << HUGE_SIZE << " identical bytes";
  }
  const long rssGrowth = statusKib(pid, "VmRSS") - idleRss;
  const long peakGrowth = statusKib(pid, "VmHWM") - idlePeak;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow memory grows with every byte the server touches; the bound is
  // about our buffers, and is checked by the other builds.
  std::cout << "[ figures  ] RSS growth " << rssGrowth << " KiB, peak growth " << peakGrowth
            << " KiB (not bounded under ThreadSanitizer)\n";
  return;
#endif
  // The eight connections move 240 MiB in all, and a single copy of the file held in memory would
  // add 10 MiB, well over this bound of 4 MiB. The peak is checked as well, since memory taken and
  // given back during the transfers would not show in the final resident size.
  EXPECT_LT(rssGrowth, 4 * 1024) << "KiB of resident memory gained, idle " << idleRss << " KiB";
  EXPECT_LT(peakGrowth, 4 * 1024) << "KiB of peak resident memory gained, idle peak " << idlePeak
                                  << " KiB";
}

TEST_F(Framing, CurlFetchesSeveralFilesOverOneConnection) {
  if (!installed("curl")) {
    GTEST_SKIP() << "curl is not installed";
  }
  // No shell is involved, so the star reaches curl as it is and turns off any proxy set in the
  // environment. The bodies come out on stdout in the order of the URLs, while -v writes the
  // connection notes to stderr.
  const std::optional<ToolRun> run = runTool(
      {"curl", "-sv", "--noproxy", "*", url("/tiny.txt"), url("/small.txt"), url("/big.txt")},
      Millis(30'000));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 0) << run->err;
  EXPECT_TRUE(run->out == TINY + SMALL + BIG) << "stdout: " << run->out.size() << " bytes";
  // The wording of the note differs between curl versions, so either spelling is accepted.
  EXPECT_TRUE(run->err.find("Re-using existing connection") != std::string::npos ||
              run->err.find("Reusing existing connection") != std::string::npos)
      << run->err;
}

TEST_F(Framing, ApacheBenchKeepsEveryRequestAlive) {
  if (!installed("ab")) {
    GTEST_SKIP() << "ab (apache2-utils) is not installed";
  }
  // ab speaks HTTP/1.0, so its connections persist through an explicit keep-alive and a
  // Content-Length, the case of the HTTP/1.0 rows above. With 2000 requests over 16 connections, a
  // kept-alive count of 2000 means that no answer gave up its connection.
  const std::optional<ToolRun> run =
      runTool({"ab", "-k", "-n", "2000", "-c", "16", url("/tiny.txt")}, Millis(120'000));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 0) << run->err;
  // The lines are matched with ab's own column spacing and the line end, so 2000 cannot match the
  // start of a longer number.
  for (const char* line : {"Complete requests:      2000\n", "Failed requests:        0\n",
                           "Keep-Alive requests:    2000\n"}) {
    EXPECT_NE(run->out.find(line), std::string::npos) << "wanted " << line << "in:\n" << run->out;
  }
}

}  // namespace

// What is served, seen from a raw socket: files and their types, directory indexes, the 404
// shape and the failure lines in error.log, paths that try to climb out of the served folder,
// the router's own answers and the rejections of malformed requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/core/limits.h"
#include "support/harness.h"
#include "text/ascii.h"

namespace {

using namespace quillo::testing;

// Content types are compared byte for byte as part of the whole head, so the case of "utf-8" and
// the single space after the semicolon count.
const std::string TEXT = "text/plain; charset=utf-8";
const std::string HTML = "text/html; charset=utf-8";
// This is the content of both files that lie beside the served folder. It differs from "inside
// secret\n" in root/secret.txt, so a body alone tells which of the two same-named files was read.
const std::string OUTSIDE_SECRET = "OUTSIDE SECRET\n";
// The value carries its own CRLF: header lines are appended straight after it, and one more "\r\n"
// then ends the head. It has to stay above FOLLOW_UP, which is built from it when the program
// starts, because globals of one file are initialised in the order they are defined.
const std::string HOST = "Host: 127.0.0.1\r\n";
// Sent behind requests that keep the connection open; answered exactly like this.
const std::string FOLLOW_UP = "GET /notes.txt HTTP/1.1\r\n" + HOST + "\r\n";

// The target goes into the request line as it stands, with nothing encoded. Callers therefore
// write their own escapes, as in "/a%20b.txt", and can also send raw bytes that a URL should not
// hold.
std::string get(const std::string& target, const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\n" + HOST + "\r\n";
}

// The fields of a response head, in the order the server writes them.
struct Head {
  // An empty string means that the line is absent from the head, so an initialiser names just the
  // fields a response carries. Designated initialisers must follow the declaration order, so
  // moving a field here breaks the places that build a Head.
  std::string statusLine = {};
  std::string location = {};
  // This is optional rather than a plain number because 0 is a real answer: a 404 says
  // "Content-Length: 0", while a redirect to a HEAD has no such line at all.
  std::optional<std::size_t> contentLength = std::nullopt;
  std::string contentType = {};
  std::string connection = {};
};

// The head's bytes as withoutDate() shows them.
std::string bytesOf(const Head& h) {
  std::string out = h.statusLine + "\r\n";
  if (!h.location.empty()) out += "Location: " + h.location + "\r\n";
  // The Date line is written unconditionally, with the placeholder in place of the time, so an
  // expectation built here cannot match an answer that lacks a Date. Rejections without one are
  // built by rejected() instead.
  out += "Date: <date>\r\n";
  if (h.contentLength) out += "Content-Length: " + std::to_string(*h.contentLength) + "\r\n";
  if (!h.contentType.empty()) out += "Content-Type: " + h.contentType + "\r\n";
  if (!h.connection.empty()) out += "Connection: " + h.connection + "\r\n";
  return out + "\r\n";
}

// An empty type leaves the Content-Type line out, which is what an empty file is expected to give:
// a 200 with "Content-Length: 0", no type and no body.
std::string ok(const std::string& body, const std::string& type) {
  return bytesOf(
             {.statusLine = "HTTP/1.1 200 OK", .contentLength = body.size(), .contentType = type}) +
         body;
}

// A failed lookup does not tell the client its cause: a missing file, a directory and a pipe share
// this one answer. The difference shows in error.log, which is why expectServed() compares the log
// as well.
const std::string NOT_FOUND = bytesOf({.statusLine = "HTTP/1.1 404 Not Found", .contentLength = 0});

// A 301 to a GET: `href` is the Location as it stands inside the HTML link.
std::string movedForGet(const std::string& location, const std::string& href,
                        const std::string& version = "HTTP/1.1") {
  // The length is that of the body with the escaped `href`, not of the Location. With "/b" the
  // fixed text of 35 bytes gives 37; for "/q?x=<&>" the location has 8 bytes but its escaped form
  // 18, so the length is 53.
  const std::string body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  return bytesOf({.statusLine = version + " 301 Moved Permanently",
                  .location = location,
                  .contentLength = body.size(),
                  .contentType = HTML}) +
         body;
}

// A rejection with a bare head: no Date, no Content-Length.
std::string rejected(const std::string& statusLine, const std::string& body) {
  // The version is fixed at HTTP/1.1, also for a request that named HTTP/2.0 or HTTP/0.9. With no
  // length in the head, the body ends where the connection closes, so the caller has to read until
  // then.
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// Counts line feeds, so a last line that has not been ended is not counted and an empty text gives
// 0.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// "\xHH" escapes with lower-case digits, so either case of the digits compares equal.
std::string lowerEscapes(std::string text) {
  // The search goes on two bytes after each match, past the "\x" itself. The bound on the inner
  // loop covers an escape cut off by the end of the text. For example "x\x0Ay" has its escape at
  // 1, the digits at 3 and 4 are lowered, and "x\x0ay" results.
  for (std::size_t at = text.find("\\x"); at != std::string::npos; at = text.find("\\x", at + 2)) {
    for (std::size_t i = at + 2; i < std::min(at + 4, text.size()); ++i) {
      text[i] = quillo::text::lowerAscii(text[i]);
    }
  }
  return text;
}

// The served folder is base/root, with files beside it that no request may reach; the logs go
// to base/logs, outside the served tree.
class Serving : public ::testing::Test {
 protected:
  // Runs before each test on a fixture of its own, so a test may unlink or add files without
  // putting them back for the next one.
  void SetUp() override {
    // Contents with zero bytes are given an explicit length: without the 5, blob.bin would end at
    // its zero byte and hold just "ab". Several rows set name against content on purpose, such as
    // fake.css, which starts like a PDF, and page.html, which has no markup. The tests repeat
    // these bytes as expected bodies, so both have to change together.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"root/index.html", "<html><body>home</body></html>\n"},
        {"root/docs/index.html", "<!DOCTYPE HTML>\n<title>docs</title>\n"},
        {"root/notes.txt", "plain notes\n"},
        {"root/a b.txt", "spaced name\n"},
        {"root/a", "just a\n"},
        {"root/empty.txt", ""},
        {"root/paper.pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"},
        {"root/blob.bin", std::string("ab\0cd", 5)},
        {"root/pixel.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"root/style.css", "body { color: red }\n"},
        {"root/app.js", "export const x = 1;\n"},
        {"root/logo.svg", "<?xml version=\"1.0\"?><svg/>\n"},
        {"root/data.json", "{\"a\": 1}\n"},
        {"root/page.html", "hello, plain\n"},
        {"root/fake.css", "%PDF-1.7\n"},
        {"root/drawn.svg", "<!-- drawn by hand -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
        {"root/old.css", "<!--\nbody { color: red }\n-->\n"},
        {"root/secret.txt", "inside secret\n"},
        {"root/etc/passwd", "inside passwd\n"},
        {"secret.txt", OUTSIDE_SECRET},
        {"outside.txt", OUTSIDE_SECRET},
    };
    // A failed ASSERT leaves SetUp at once, and GoogleTest then does not run the test body, so no
    // test works on half a tree.
    for (const auto& [path, bytes] : files) ASSERT_TRUE(base_.writeFile(path, bytes));
    // A directory stands where the index file would be, so the index name exists but cannot be
    // read. The failure is then a "read" one rather than a "stat" or "open" one.
    ASSERT_TRUE(base_.mkdir("root/nested/index.html"));
    server_ = startServingIn(base_.path("root"), {"-l", base_.path("logs")});
    // An ASSERT inside a helper leaves just that helper. HasFailure() also sees failures recorded
    // there, and stops here before the port of a server that did not start is used.
    ASSERT_FALSE(HasFailure());
    port_ = server_.port();
  }

  // A log that cannot be read counts as empty, which covers one that does not exist yet. The
  // checks read it right after the answer arrives, without waiting, so they rely on the server
  // having written its line by then.
  std::string errorLog() const { return base_.readFile("logs/error.log").value_or(""); }
  std::string accessLog() const { return base_.readFile("logs/access.log").value_or(""); }

  // One row answered by the file handler.
  struct Served {
    // Rows are filled by position: note, request, body, type, errorLine. A row that expects a
    // failure has to pass "" for body and type to reach errorLine; both are then ignored.
    const char* note;
    std::string request;
    std::string body = {};       // expected with 200 when errorLine is empty
    std::string type = {};       // its Content-Type; empty for none
    std::string errorLine = {};  // expected in error.log with a 404; empty for a 200
  };

  void expectServed(const std::vector<Served>& rows) {
    for (const Served& row : rows) {
      SCOPED_TRACE(std::string(row.note) + ": " + printable(row.request));
      // Both logs are measured before the request goes out, and rows run one after another, so
      // whatever has been added afterwards belongs to this row.
      const std::string errorsBefore = errorLog();
      const std::size_t recordsBefore = lineCount(accessLog());
      const Response r = quillo::testing::exchange(port_, row.request);
      // The error line alone chooses the expected answer: when it is empty the row wants a 200
      // with its body and type, otherwise the shared 404.
      const std::string expected = row.errorLine.empty() ? ok(row.body, row.type) : NOT_FOUND;
      EXPECT_EQ(withoutDate(r.raw), expected) << printable(r.raw);
      // The comparison above no longer sees the time itself, so its format is checked on the
      // header. A missing Date becomes an empty string here.
      EXPECT_TRUE(isImfFixdate(r.header("Date").value_or(""))) << printable(r.raw);
      EXPECT_EQ(r.raw.find(OUTSIDE_SECRET), std::string::npos);
      const std::string errors = errorLog();
      // substr() throws when its start lies beyond the end, so a log that has shrunk must stop the
      // helper before the next check. This ASSERT leaves expectServed(), not the test that called
      // it.
      ASSERT_GE(errors.size(), errorsBefore.size());
      // The comparison is exact in both directions: a 200 must add nothing to the log, and a 404
      // exactly one line. Just the server's text is lowered, so the rows have to write their
      // escapes in lower case, as in "\x0ay".
      EXPECT_EQ(lowerEscapes(errors.substr(errorsBefore.size())),
                row.errorLine.empty() ? "" : row.errorLine + "\n");
      EXPECT_EQ(lineCount(accessLog()), recordsBefore + 1) << "one access record per exchange";
    }
  }

  // One row answered with a length: the bytes, then either the close or an answer to
  // FOLLOW_UP, which was sent in the same write.
  struct Answered {
    // Rows are filled by position here too, so one that sets `closes` has to state `isHead` before
    // it: "false, true" at the end of a row means a normal body, then the close.
    const char* note;
    std::string request;
    std::string expected;
    bool isHead = false;
    bool closes = false;
  };

  // Rows the HTTP layer answers itself: they never reach the handler, so no log line.
  void expectAnsweredByHttpLayer(const std::vector<Answered>& rows) {
    for (const Answered& row : rows) {
      SCOPED_TRACE(std::string(row.note) + ": " + printable(row.request));
      const std::string errorsBefore = errorLog();
      const std::size_t recordsBefore = lineCount(accessLog());
      Conn conn = connectTo("127.0.0.1", port_);
      ASSERT_TRUE(conn.valid());
      // The second request in the same write shows where the server believes the first one ends.
      // If the five bytes of a body "hello" were left unread, the next request line would begin
      // with "helloGET" and the follow-up could not get its usual answer.
      ASSERT_TRUE(conn.send(row.request + FOLLOW_UP));
      // An answer to HEAD may describe a body that does not come, so the reader must be told not
      // to wait for one. What it took wrongly here would be missing from the follow-up's answer.
      const std::optional<Response> r = conn.readResponse(DEFAULT_TIMEOUT, row.isHead);
      ASSERT_TRUE(r);
      EXPECT_EQ(withoutDate(r->raw), row.expected) << printable(r->raw);
      EXPECT_TRUE(isImfFixdate(r->header("Date").value_or(""))) << printable(r->raw);
      if (row.closes) {
        // The follow-up has already been sent at this point, so an empty rest means that it was
        // left unanswered, not just that the server had nothing more to say.
        EXPECT_EQ(printable(conn.recvUntilClosed()), "") << "nothing after the answer";
      } else {
        const std::optional<Response> next = conn.readResponse();
        ASSERT_TRUE(next) << "the connection stays open";
        EXPECT_EQ(withoutDate(next->raw), ok("plain notes\n", TEXT));
      }
      EXPECT_EQ(errorLog(), errorsBefore);
      // The follow-up is a plain file request, so it adds one record when the connection stays
      // open and none when it closes. The row's own request must add nothing in either case.
      EXPECT_EQ(lineCount(accessLog()), recordsBefore + (row.closes ? 0 : 1))
          << "only the follow-up leaves a record";
    }
  }

  // Members are destroyed in reverse order, so declaring the folder before server_ makes it
  // outlive the server object that works inside it.
  TempDir base_;
  ServerProcess server_;
  int port_ = 0;
};

TEST_F(Serving, FilesAreServedWholeWithTheirSniffedTypes) {
  const std::string home = "<html><body>home</body></html>\n";
  const std::string docs = "<!DOCTYPE HTML>\n<title>docs</title>\n";
  // A relative link target is resolved from the directory the link lies in, so "notes.txt" means
  // root/notes.txt although the link's own path starts at the base folder.
  ASSERT_TRUE(base_.symlink("notes.txt", "root/link.txt"));
  // The rows fix an order of precedence for types. A signature in the content wins, so fake.css is
  // application/pdf. Plain text takes its type from the name, so page.html is HTML without holding
  // any markup. A zero byte with no known signature gives application/octet-stream. A directory is
  // answered with its index directly, with or without the final slash.
  expectServed({
      {"the root through its index.html", get("/"), home, HTML},
      {"a directory without a slash, no redirect", get("/docs"), docs, HTML},
      {"a directory with a slash", get("/docs/"), docs, HTML},
      {"a plain text file", get("/notes.txt"), "plain notes\n", TEXT},
      {"a decoded name", get("/a%20b.txt"), "spaced name\n", TEXT},
      {"an escaped letter", get("/not%65s.txt"), "plain notes\n", TEXT},
      {"a symbolic link is followed", get("/link.txt"), "plain notes\n", TEXT},
      {"a query string is ignored", get("/notes.txt?x=1&y=../index.html"), "plain notes\n", TEXT},
      {"a query on a directory", get("/docs/?q"), docs, HTML},
      {"an empty file: length 0, no type", get("/empty.txt"), "", ""},
      {"a PDF signature", get("/paper.pdf"), "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "application/pdf"},
      {"a zero byte and no signature", get("/blob.bin"), std::string("ab\0cd", 5),
       "application/octet-stream"},
      {"a PNG signature", get("/pixel.png"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "image/png"},
      {"plain text named .css", get("/style.css"), "body { color: red }\n",
       "text/css; charset=utf-8"},
      {"plain text named .js", get("/app.js"), "export const x = 1;\n",
       "text/javascript; charset=utf-8"},
      {"XML named .svg", get("/logo.svg"), "<?xml version=\"1.0\"?><svg/>\n", "image/svg+xml"},
      {"plain text named .json", get("/data.json"), "{\"a\": 1}\n", "application/json"},
      {"plain text named .html", get("/page.html"), "hello, plain\n", HTML},
      {"a signature wins over the name", get("/fake.css"), "%PDF-1.7\n", "application/pdf"},
      {"an svg that opens with a comment", get("/drawn.svg"),
       "<!-- drawn by hand -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n", "image/svg+xml"},
      {"a css that opens with a comment", get("/old.css"), "<!--\nbody { color: red }\n-->\n",
       "text/css; charset=utf-8"},
      {"any Host value", "GET /notes.txt HTTP/1.1\r\nHost: other.example:99\r\n\r\n",
       "plain notes\n", TEXT},
      {"POST is served like GET", "POST /notes.txt HTTP/1.1\r\n" + HOST + "\r\n", "plain notes\n",
       TEXT},
      {"DELETE is served like GET", "DELETE /notes.txt HTTP/1.1\r\n" + HOST + "\r\n",
       "plain notes\n", TEXT},
      {"OPTIONS with a path", "OPTIONS /notes.txt HTTP/1.1\r\n" + HOST + "\r\n", "plain notes\n",
       TEXT},
      {"any method token", "BREW /notes.txt HTTP/1.1\r\n" + HOST + "\r\n", "plain notes\n", TEXT},
      {"an absolute URL", "GET http://127.0.0.1/notes.txt HTTP/1.1\r\n" + HOST + "\r\n",
       "plain notes\n", TEXT},
  });
}

TEST_F(Serving, FailedLookupsAnswer404AndLogTheirFailureText) {
  // The logged name is the decoded path without its first slash, and the verb tells which step
  // failed. An index is named by adding "/index.html" to the directory as requested, so "/nested/"
  // gives "nested//index.html" with two slashes. The request "/a%00b" has a real file named "a"
  // beside it: a name cut at the NUL byte would be served with 200 and the row would fail.
  expectServed({
      {"a missing file", get("/missing.txt"), "", "",
       "stat missing.txt: no such file or directory"},
      {"the query is not part of the name", get("/missing.txt?x=1"), "", "",
       "stat missing.txt: no such file or directory"},
      {"a missing directory on the way", get("/docs/missing/deeper"), "", "",
       "stat docs/missing/deeper: no such file or directory"},
      {"a file used as a directory", get("/notes.txt/"), "", "",
       "stat notes.txt/: not a directory"},
      {"a path through a file", get("/notes.txt/x"), "", "", "stat notes.txt/x: not a directory"},
      {"an index that is a directory", get("/nested"), "", "",
       "read nested/index.html: is a directory"},
      {"the same with a slash", get("/nested/"), "", "", "read nested//index.html: is a directory"},
      {"a name too long", get("/" + std::string(300, 'n')), "", "",
       "stat " + std::string(300, 'n') + ": file name too long"},
      {"a NUL byte names no file, not even the part before it", get("/a%00b"), "", "",
       "stat a\\x00b: invalid argument"},
      {"a NUL byte at the end", get("/a%00"), "", "", "stat a\\x00: invalid argument"},
      {"a NUL byte inside a directory path", get("/docs%00/index.html"), "", "",
       "stat docs\\x00/index.html: invalid argument"},
      {"a line feed stays inside one log line", get("/x%0Ay"), "", "",
       "stat x\\x0ay: no such file or directory"},
  });
}

TEST_F(Serving, MissingIndexesGiveTheOpenOrReadFailure) {
  ASSERT_EQ(::unlink(base_.path("root/index.html").c_str()), 0);
  ASSERT_EQ(::unlink(base_.path("root/docs/index.html").c_str()), 0);
  // The directories still exist, so their status is found and the failure moves on to "open"; a
  // missing directory would fail at "stat". The number of slashes shows whether a trailing one
  // survived decoding and cleaning: "/docs/%2e" ends up as docs, with one slash before the index,
  // while "/docs/%2e/" keeps its own and gives two.
  expectServed({
      {"the root without an index", get("/"), "", "",
       "open ./index.html: no such file or directory"},
      {"a directory without a slash", get("/docs"), "", "",
       "open docs/index.html: no such file or directory"},
      {"a directory with a slash", get("/docs/"), "", "",
       "open docs//index.html: no such file or directory"},
      {"a final encoded dot adds no slash", get("/docs/%2e"), "", "",
       "open docs/index.html: no such file or directory"},
      {"a final encoded dot-dot adds no slash", get("/docs/x/%2E%2E"), "", "",
       "open docs/index.html: no such file or directory"},
      {"an encoded dot before the slash keeps it", get("/docs/%2e/"), "", "",
       "open docs//index.html: no such file or directory"},
  });
  // The name is free for a directory because the index file was removed at the top of the test.
  // The same request as before now finds something it can open but not read, so the logged verb
  // changes from "open" to "read".
  ASSERT_TRUE(base_.mkdir("root/docs/index.html"));
  expectServed({
      {"an index that is a directory", get("/docs"), "", "",
       "read docs/index.html: is a directory"},
  });
}

// Opening a pipe or a device could hold an exchange forever; they are answered at once.
TEST_F(Serving, OnlyRegularFilesAreServed) {
  ASSERT_EQ(::mkfifo(base_.path("root/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(base_.symlink("fifo", "root/fifo-link"));
  // Reading /dev/zero never reaches an end, so serving it like a file would not finish. The type
  // that counts is that of the link's target, while the log names the link that was requested.
  ASSERT_TRUE(base_.symlink("/dev/zero", "root/zero"));
  // The last row is an ordinary file, asked for after the refusals, so it fails if one of them has
  // left the server stuck.
  expectServed({
      {"a named pipe", get("/fifo"), "", "", "open fifo: not a regular file"},
      {"a link to a named pipe", get("/fifo-link"), "", "", "open fifo-link: not a regular file"},
      {"a link to an endless device", get("/zero"), "", "", "open zero: not a regular file"},
      {"the server still answers", get("/notes.txt"), "plain notes\n", TEXT},
  });
}

// A local process blocked opening a named pipe for writing: any open for reading releases it,
// and it ends at once. Killed and reaped by its PID on destruction.
class BlockedWriter {
 public:
  explicit BlockedWriter(const std::string& fifo) {
    const char* path = fifo.c_str();
    // If the fork fails, pid_ is -1: waitUntilBlocked() then returns false without looping and the
    // destructor does nothing.
    pid_ = ::fork();
    // The child makes just two system calls. Ending with _exit keeps it from running the exit
    // handlers and flushing the buffered output it copied from the test process.
    if (pid_ == 0) {
      ::open(path, O_WRONLY);
      ::_exit(0);
    }
  }
  ~BlockedWriter() {
    // Both conditions protect other processes. kill() with -1 signals everything the caller may
    // signal, and with 0 its whole process group. Once the child has been reaped its PID may
    // belong to another process, so it must not be signalled any more.
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would hold the same PID, and both objects would then try to kill and reap one child.
  BlockedWriter(const BlockedWriter&) = delete;
  BlockedWriter& operator=(const BlockedWriter&) = delete;

  // Until the writer waits inside its open, as its system-call file shows.
  bool waitUntilBlocked() {
    const std::string file = "/proc/" + std::to_string(pid_) + "/syscall";
    // The kernel's line starts with the number of the system call the process is blocked in. On
    // x86-64 openat is 257, so the line has to start with "257 "; the space keeps a longer number
    // with the same first digits from matching.
    const std::string waiting = std::to_string(SYS_openat) + " ";
    // 500 rounds of 10 ms give the child about five seconds to reach its open. A file that cannot
    // be read yields an empty line, which does not match, so that case ends in false as well.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::ifstream in(file);
      std::string line;
      std::getline(in, line);
      if (line.rfind(waiting, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Whether the writer's open returned within `timeout`.
  bool releasedWithin(Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG the call returns 0 while the child still runs and its PID once it has ended,
      // which also reaps it. Storing the result in ended_ ends the loop and keeps a later call or
      // the destructor from using that PID again.
      ended_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  // True once the child has been reaped; from then on pid_ must not be used for a signal or a
  // wait.
  bool ended_ = false;
};

// The status of a path is known before it is opened, so a pipe is never opened: a writer
// waiting for a reader stays waiting. (An open for reading would release it, and its first
// write would then meet a closed pipe.)
TEST_F(Serving, APipeIsRefusedWithoutBeingOpened) {
  ASSERT_TRUE(base_.mkdir("root/piped"));
  // `fifo` is where the pipe is made below root/, `target` is what is requested. They differ for
  // the index row, where the request names just the directory.
  struct Row {
    const char* note;
    const char* fifo;
    const char* target;
    const char* errorLine;
  };
  const Row rows[] = {
      {"a named pipe", "pipe", "/pipe", "open pipe: not a regular file"},
      {"an index that is a named pipe", "piped/index.html", "/piped/",
       "open piped//index.html: not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    const std::string fifo = base_.path(std::string("root/") + row.fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    BlockedWriter writer(fifo);
    // The order matters: the writer must already be waiting when the request is sent. A server
    // that opened and closed the pipe before the writer arrived would release nobody, and the test
    // would pass although the pipe had been opened. If this fails, the destructor still removes
    // the child.
    ASSERT_TRUE(writer.waitUntilBlocked());
    expectServed({{row.note, get(row.target), "", "", row.errorLine}});
    // The expected outcome is that nothing happens, so a passing row waits out the full half
    // second.
    EXPECT_FALSE(writer.releasedWithin(Millis{500})) << "the server opened the pipe";
  }
}

// Beside the served folder lie secret.txt and outside.txt; inside it lie other files of the
// same names, so a request that is mapped inside is told apart from one that climbed out.
TEST_F(Serving, EncodedClimbingStaysInsideTheServedFolder) {
  const std::string inside = "inside secret\n";
  const std::string home = "<html><body>home</body></html>\n";
  // Encoded dots are not redirected as plain ones are: the path is decoded, cleaned and served at
  // once. Steps above the root are dropped, so "/docs/%2e%2e/%2e%2e/%2e%2e/secret.txt" becomes
  // /secret.txt inside the served folder. outside.txt exists just beside that folder, so its rows
  // must end in a 404 that logs the name without any dots.
  expectServed({
      {"encoded dots", get("/%2e%2e/secret.txt"), inside, TEXT},
      {"encoded dots in capitals", get("/%2E%2E/%2e%2e/secret.txt"), inside, TEXT},
      {"encoded dots and slash", get("/%2e%2e%2fsecret.txt"), inside, TEXT},
      {"plain dots, encoded slash", get("/..%2f..%2fsecret.txt"), inside, TEXT},
      {"down and further up", get("/docs/%2e%2e/%2e%2e/%2e%2e/secret.txt"), inside, TEXT},
      {"an encoded second slash", get("/%2fetc/passwd"), "inside passwd\n", TEXT},
      {"an encoded slash, then dots", get("/%2f%2e%2e%2f%2e%2e%2fetc/passwd"), "inside passwd\n",
       TEXT},
      {"dots alone name the root", get("/%2e%2e"), home, HTML},
      {"one encoded dot", get("/%2e"), home, HTML},
      {"a name only outside", get("/%2e%2e/outside.txt"), "", "",
       "stat outside.txt: no such file or directory"},
      {"deeper, only outside", get("/%2e%2e%2f%2e%2e%2foutside.txt"), "", "",
       "stat outside.txt: no such file or directory"},
      {"CONNECT with a path is not cleaned by the router",
       "CONNECT /%2e%2e/secret.txt HTTP/1.1\r\n" + HOST + "\r\n", inside, TEXT},
      {"CONNECT with plain dots", "CONNECT /../outside.txt HTTP/1.1\r\n" + HOST + "\r\n", "", "",
       "stat outside.txt: no such file or directory"},
  });
}

TEST_F(Serving, TheRouterAnswersUncleanPathsAndAsteriskItself) {
  // Covers the redirects that carry no link. An answer to HEAD has a type but no length; the other
  // methods have a length of 0 and no type. The 0 is wrapped in an optional so that both branches
  // of the conditional can share one type with nullopt.
  const auto moved = [](const std::string& location, const std::string& method) {
    return bytesOf(
        {.statusLine = "HTTP/1.1 301 Moved Permanently",
         .location = location,
         .contentLength = method == "HEAD" ? std::nullopt : std::optional<std::size_t>(0),
         .contentType = method == "HEAD" ? HTML : ""});
  };
  // `more` follows the Host line and has to bring its own CRLF for each header. The empty line
  // that ends the head is added here, so a request body must be appended to the result.
  const auto request = [](const std::string& line, const std::string& more = "") {
    return line + "\r\n" + HOST + more + "\r\n";
  };
  // Location holds the cleaned path, with unsuitable bytes encoded and existing escapes kept,
  // followed by the query untouched. Cleaning works on the path as sent: in "//%2f../outside.txt"
  // the segment "%2f.." is not "..", so just the doubled slash goes. CONNECT to a host and port
  // has no path and is sent to "/". The HTTP/1.0 rows set `closes`, so their follow-up must stay
  // unanswered.
  expectAnsweredByHttpLayer({
      {"a '..' segment", get("/a/../b"), movedForGet("/b", "/b")},
      {"the raw query follows the cleaned path", get("/a/../b?x=1"),
       movedForGet("/b?x=1", "/b?x=1")},
      {"the request's escapes stay as sent", get("/x/./a%20b"),
       movedForGet("/x/a%20b", "/x/a%20b")},
      {"a doubled slash", get("//notes.txt"), movedForGet("/notes.txt", "/notes.txt")},
      {"a doubled slash inside", get("/docs//index.html"),
       movedForGet("/docs/index.html", "/docs/index.html")},
      {"a '..' last segment", get("/docs/.."), movedForGet("/", "/")},
      {"a final '.' adds no slash", get("/docs/."), movedForGet("/docs", "/docs")},
      {"a final '..' adds no slash", get("/docs/x/.."), movedForGet("/docs", "/docs")},
      {"a '.' segment before the trailing slash", get("/docs/./"), movedForGet("/docs/", "/docs/")},
      {"the trailing slash is kept", get("/a/b/../c/"), movedForGet("/a/c/", "/a/c/")},
      {"never above the root", get("/../../notes.txt"), movedForGet("/notes.txt", "/notes.txt")},
      {"a doubled slash before an encoded one", get("//%2f../outside.txt"),
       movedForGet("/%2f../outside.txt", "/%2f../outside.txt")},
      {"the link escapes & < >", get("/a/../q?x=<&>"),
       movedForGet("/q?x=<&>", "/q?x=&lt;&amp;&gt;")},
      {"the apostrophe is escaped in the link, the quote encoded", get("/a/../'\""),
       movedForGet("/'%22", "/&#39;%22")},
      {"a backslash cannot turn Location into another host", get("/\\evil.example/."),
       movedForGet("/%5Cevil.example", "/%5Cevil.example")},
      {"bytes >= 0x80 and < > encoded, the query raw", get("/a/../\xC3\xA9<x>?\xC3\xA9"),
       movedForGet("/%C3%A9%3Cx%3E?\xC3\xA9", "/%C3%A9%3Cx%3E?\xC3\xA9")},
      {"HEAD: the type, no length, no body", request("HEAD /a/../b HTTP/1.1"), moved("/b", "HEAD"),
       true},
      {"POST: no type, length 0", request("POST /a/../b HTTP/1.1", "Content-Length: 0\r\n"),
       moved("/b", "POST")},
      {"POST with a body, which is drained",
       request("POST /a/../b HTTP/1.1", "Content-Length: 5\r\n") + "hello", moved("/b", "POST")},
      {"DELETE: no type", request("DELETE //x HTTP/1.1"), moved("/x", "DELETE")},
      {"HTTP/1.0 closes after it", "GET /a/../b HTTP/1.0\r\n\r\n",
       movedForGet("/b", "/b", "HTTP/1.0"), false, true},
      {"CONNECT to a host and port", request("CONNECT 127.0.0.1:443 HTTP/1.1"),
       moved("/", "CONNECT")},
      {"CONNECT needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", moved("/", "CONNECT")},
      {"OPTIONS *", request("OPTIONS * HTTP/1.1"),
       bytesOf({.statusLine = "HTTP/1.1 200 OK", .contentLength = 0})},
      {"OPTIONS * over HTTP/1.0", "OPTIONS * HTTP/1.0\r\n\r\n",
       bytesOf({.statusLine = "HTTP/1.0 200 OK", .contentLength = 0}), false, true},
      {"another method with *", request("GET * HTTP/1.1"),
       bytesOf(
           {.statusLine = "HTTP/1.1 400 Bad Request", .contentLength = 0, .connection = "close"}),
       false, true},
      {"the same over HTTP/1.0, without Connection", "GET * HTTP/1.0\r\n\r\n",
       bytesOf({.statusLine = "HTTP/1.0 400 Bad Request", .contentLength = 0}), false, true},
  });
}

// A path's bytes as a URL path may hold them, by the plain rule: %XX in upper-case hex for
// bytes >= 0x7F, control bytes, space and " < > \ ^ ` { | }.
std::string percentEncoded(std::string_view path) {
  std::string out;
  for (const char c : path) {
    // The conversion is needed because char may be signed: 0xE9 would be negative and index before
    // the start of the digit table. As an unsigned byte it splits into 14 and 9 and gives "%E9".
    const auto byte = static_cast<unsigned char>(c);
    // The percent sign is not among the encoded bytes, so an escape already in the path, such as
    // "%20", passes through unchanged and is not encoded twice.
    if (byte <= 0x20 || byte >= 0x7F ||
        std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      static constexpr char HEX[] = "0123456789ABCDEF";
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Each input byte is looked at once, so the ampersand of an inserted entity is not escaped again:
// "&<" gives "&amp;&lt;". The argument is a location that has been percent-encoded already, so
// quotes and angle brackets can reach this function just through the query, which stays raw.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Where two long texts first differ, for a failure message that does not print them.
std::string firstDifference(const std::string& got, const std::string& wanted) {
  // Equal texts give an empty string, so the caller compares the result with "" and a failure
  // prints one short line instead of megabytes.
  if (got == wanted) return "";
  // The search stops at the shorter length, since mismatch() would otherwise read past the end of
  // `wanted`. If one text is the start of the other, the position is that shorter length: "abc"
  // against "abcd" gives 3, and the excerpt of the first is empty.
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(),
                    got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), wanted.size())),
                    wanted.begin())
          .first -
      got.begin());
  return "got " + std::to_string(got.size()) + " bytes, wanted " + std::to_string(wanted.size()) +
         ", first difference at " + std::to_string(at) + ": " + printable(got.substr(at, 40)) +
         " instead of " + printable(wanted.substr(at, 40));
}

// Redirects to targets of about a megabyte, whose Location and link are several times longer,
// read through a 4 KiB receive buffer: every byte as a plain writing of the redirect gives it,
// the one chunk's size counted before its first byte, then the request sent behind it.
TEST_F(Serving, LongRedirectsAreSentWholeAsTheClientReads) {
  // The growth differs by byte: an ampersand or apostrophe takes five bytes in the link, so
  // 1,040,000 become 5,200,000, and 0xE9 takes three in the Location as well. The request head has
  // to stay within MAX_HEAD_BYTES, or the answer would be a 431 instead of a redirect.
  constexpr std::size_t LONG = 1'040'000;
  const std::string ampersands(LONG, '&');
  const std::string apostrophes(LONG, '\'');
  const std::string high(LONG, '\xE9');
  std::string mixed;
  // A quarter as many rounds of four bytes give the same length as the other targets. Used as a
  // query, the text stays raw in the Location, while in the link each group of 4 bytes grows to
  // 19.
  for (std::size_t i = 0; i < LONG / 4; ++i) mixed += "&\"'<";
  const struct {
    std::string method;
    std::string path;   // after "//"
    std::string query;  // after "?", when not empty
    std::string version = "HTTP/1.1";
  } rows[] = {
      {"GET", ampersands, ""},
      {"HEAD", ampersands, ""},
      {"POST", ampersands, ""},
      {"GET", apostrophes, ""},
      {"HEAD", apostrophes, ""},
      {"POST", apostrophes, ""},
      {"GET", high, ""},
      {"HEAD", high, ""},
      {"POST", high, ""},
      {"GET", "", mixed},
      {"HEAD", "", mixed},
      {"POST", "", mixed},
      {"GET", ampersands, "", "HTTP/1.0"},
  };
  for (const auto& row : rows) {
    // The doubled slash is what causes the redirect: the cleaned path starts with one, and the
    // rest of the target needs no cleaning.
    const std::string target = "//" + row.path + (row.query.empty() ? "" : "?" + row.query);
    SCOPED_TRACE(row.method + " " + printable(target.substr(0, 12)) + "... " + row.version);
    const std::string location =
        "/" + percentEncoded(row.path) + (row.query.empty() ? "" : "?" + row.query);
    // The order of the two encodings matters: the link holds the finished Location, escaped for
    // HTML. Escaping first would let the percent-encoding work on the entities instead of on the
    // path.
    const std::string link = "<a href=\"" + htmlEscaped(location) + "\">Moved Permanently</a>.\n\n";
    const bool http11 = row.version == "HTTP/1.1";
    std::string wanted =
        row.version + " 301 Moved Permanently\r\nLocation: " + location + "\r\nDate: <date>\r\n";
    if (row.method == "POST") {
      wanted += "Content-Length: 0\r\n\r\n";
    } else {
      wanted += "Content-Type: " + HTML + "\r\n";
      // Unlike the short redirects, which carry a Content-Length, this one is expected as a single
      // chunk whose size in lower-case hex is that of the whole link. For the ampersands it is 35
      // fixed bytes, one slash and 5,200,000 more: 5,200,036, written 4f58a4.
      if (row.method == "GET" && http11) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx", link.size());
        wanted += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + link +
                  "\r\n0\r\n\r\n";
      } else {
        // An HTTP/1.0 client cannot read chunks, so the body follows the head with neither length
        // nor framing and ends with the connection. HEAD gets the same head without a body, on
        // either version of the protocol.
        wanted += "\r\n" + (row.method == "GET" ? link : "");
      }
    }
    Conn conn = connectTo("127.0.0.1", port_, DEFAULT_TIMEOUT, 4096);
    ASSERT_TRUE(conn.valid());
    // The follow-up is added for HTTP/1.1 alone, because the HTTP/1.0 connection closes after the
    // redirect.
    ASSERT_TRUE(conn.send(row.method + " " + target + " " + row.version + "\r\n" + HOST + "\r\n" +
                          (http11 ? FOLLOW_UP : "")));
    std::string got;
    if (http11) {
      const std::optional<Response> r = conn.readResponse(Millis(30'000), row.method == "HEAD");
      ASSERT_TRUE(r);
      // The raw bytes still contain the chunk size line and the closing zero chunk, as `wanted`
      // does, so the framing is compared along with the link.
      got = r->raw;
    } else {
      got = conn.recvUntilClosed(Millis(30'000));
    }
    EXPECT_EQ(firstDifference(withoutDate(got), wanted), "");
    if (http11) {
      const std::optional<Response> next = conn.readResponse();
      ASSERT_TRUE(next) << "the connection stays open";
      EXPECT_EQ(withoutDate(next->raw), ok("plain notes\n", TEXT));
    }
  }
}

// A head whose end lies exactly `size` bytes after its start.
std::string headOfSize(std::size_t size) {
  // The size counts everything up to and including the empty line. The fixed parts take 53 bytes,
  // so a size of 100 is filled with 47 letters. The size must be at least 53, because the
  // subtraction is unsigned and would wrap to a huge count.
  const std::string start = "GET /notes.txt HTTP/1.1\r\n" + HOST + "X-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// The limit comes from the server's own header, so the two tests at the boundary follow it when it
// changes.
constexpr std::size_t MAX_HEAD = quillo::http::MAX_HEAD_BYTES;

TEST_F(Serving, MalformedRequestsAreRejectedAndTheConnectionClosed) {
  // In contrast to the helper in the router test, no Host line is added here, so a row can leave
  // it out, spoil it or send it twice.
  const auto request = [](const std::string& line, const std::string& more = "") {
    return line + "\r\n" + more + "\r\n";
  };
  const std::string badRequest = rejected("400 Bad Request", "400 Bad Request");
  const std::string invalidName =
      rejected("400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
  const std::string invalidValue =
      rejected("400 Bad Request: invalid header value", "400 Bad Request: invalid header value");
  const std::string unsupportedVersion =
      rejected("505 HTTP Version Not Supported: unsupported protocol version",
               "505 HTTP Version Not Supported: unsupported protocol version");
  const std::string notImplemented =
      rejected("501 Not Implemented", "Unsupported transfer encoding");
  const std::string malformedHost =
      rejected("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
  // Most rejections are bare heads from rejected(), but a refused Expect is an ordinary response
  // with a Date and a length, hence bytesOf(). Rows that test something other than Host have to
  // include a valid one, or they could be refused for the missing Host instead.
  const struct {
    const char* note;
    std::string request;
    std::string expected;
  } rows[] = {
      {"a head one byte over the limit", headOfSize(MAX_HEAD + 1),
       rejected("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"HTTP/1.1 without Host", request("GET /notes.txt HTTP/1.1"),
       rejected("400 Bad Request: missing required Host header",
                "400 Bad Request: missing required Host header")},
      {"a slash in Host", request("GET /notes.txt HTTP/1.1", "Host: bad/host\r\n"), malformedHost},
      {"a space in Host", request("GET /notes.txt HTTP/1.1", "Host: a b\r\n"), malformedHost},
      {"a space in a header name", request("GET / HTTP/1.1", HOST + "Bad Name: x\r\n"),
       invalidName},
      {"an empty header name", request("GET / HTTP/1.1", HOST + ": x\r\n"), invalidName},
      {"a '@' in a header name", request("GET / HTTP/1.1", HOST + "X@Y: x\r\n"), invalidName},
      {"a control byte in a value", request("GET / HTTP/1.1", HOST + "X-Test: a\x01z\r\n"),
       invalidValue},
      {"DEL in a value", request("GET / HTTP/1.1", HOST + "X-Test: a\x7fz\r\n"), invalidValue},
      {"NUL in a value", request("GET / HTTP/1.1", HOST + std::string("X-Test: a\0z\r\n", 13)),
       invalidValue},
      {"HTTP/2.0", request("GET / HTTP/2.0", HOST), unsupportedVersion},
      {"HTTP/0.9", request("GET / HTTP/0.9", HOST), unsupportedVersion},
      {"Transfer-Encoding gzip", request("POST / HTTP/1.1", HOST + "Transfer-Encoding: gzip\r\n"),
       notImplemented},
      {"gzip before chunked",
       request("POST / HTTP/1.1", HOST + "Transfer-Encoding: gzip, chunked\r\n"), notImplemented},
      {"chunked twice",
       request("POST / HTTP/1.1",
               HOST + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       notImplemented},
      {"Expect other than 100-continue",
       request("GET /notes.txt HTTP/1.1", HOST + "Expect: foo\r\n"),
       bytesOf({.statusLine = "HTTP/1.1 417 Expectation Failed",
                .contentLength = 0,
                .connection = "close"})},
      {"the same over HTTP/1.0", request("GET /notes.txt HTTP/1.0", "Expect: foo\r\n"),
       bytesOf({.statusLine = "HTTP/1.0 417 Expectation Failed",
                .contentLength = 0,
                .connection = "close"})},
      {"a request line without version", request("GET /notes.txt", HOST), badRequest},
      {"two spaces in the request line", request("GET  /notes.txt HTTP/1.1", HOST), badRequest},
      {"a version with a letter", request("GET /notes.txt HTTP/1.x", HOST), badRequest},
      {"text after the version", request("GET /notes.txt HTTP/1.1 x", HOST), badRequest},
      {"a method that is no token", request("G(T /notes.txt HTTP/1.1", HOST), badRequest},
      {"a target without a slash", request("GET notes.txt HTTP/1.1", HOST), badRequest},
      {"a bad percent escape", request("GET /%zz HTTP/1.1", HOST), badRequest},
      {"a cut percent escape", request("GET /a%4 HTTP/1.1", HOST), badRequest},
      {"two Host headers", request("GET / HTTP/1.1", HOST + HOST), badRequest},
      {"a Content-Length that is no number",
       request("POST / HTTP/1.1", HOST + "Content-Length: abc\r\n"), badRequest},
      {"a negative Content-Length", request("POST / HTTP/1.1", HOST + "Content-Length: -1\r\n"),
       badRequest},
      {"two different lengths", request("POST / HTTP/1.1", HOST + "Content-Length: 1, 2\r\n"),
       badRequest},
      {"Content-Length with Transfer-Encoding",
       request("POST / HTTP/1.1", HOST + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       badRequest},
      {"a folded header line", request("GET / HTTP/1.1", HOST + "X-Test: a\r\n b\r\n"), badRequest},
      {"a header line without colon", request("GET / HTTP/1.1", HOST + "X-Test\r\n"), badRequest},
      {"a bare carriage return in a header value",
       request("GET / HTTP/1.1", HOST + "X-Test: a\rb\r\n"), invalidValue},
      {"a bare carriage return in a header name",
       request("GET / HTTP/1.1", HOST + "X\rTest: a\r\n"), invalidName},
      {"a bare carriage return in the request line", request("GET /\r HTTP/1.1", HOST), badRequest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.note) + ": " + printable(row.request.substr(0, 200)));
    const std::string errorsBefore = errorLog();
    const std::string recordsBefore = accessLog();
    Conn conn = connectTo("127.0.0.1", port_);
    ASSERT_TRUE(conn.valid());
    // The server may stop reading early; what it answers is all that counts.
    conn.send(row.request + FOLLOW_UP);
    // Reading to the close checks two things at once: the rejection is the entire output, and the
    // valid request sent behind it was not answered.
    const std::string got = conn.recvUntilClosed();
    EXPECT_EQ(printable(withoutDate(got)), printable(row.expected)) << "and closed after it";
    // The placeholder in the expected text marks the rows whose answer has a Date, which are the
    // two for Expect; for the bare heads there is no time to check.
    if (row.expected.find("Date: <date>") != std::string::npos) {
      // The match starts at the CRLF before the header and is 8 bytes long, so the value begins at
      // at + 8. The search for its end starts at at + 2 to skip that first CRLF. A date of 29
      // bytes ends at at + 37, and 37 - 8 gives the 29 again.
      const std::size_t at = got.find("\r\nDate: ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_TRUE(isImfFixdate(got.substr(at + 8, got.find("\r\n", at + 2) - at - 8)));
    }
    EXPECT_EQ(errorLog(), errorsBefore);
    EXPECT_EQ(accessLog(), recordsBefore);
  }
}

// A line that decides the answer is answered once it is complete, with the rest of the head
// still to come: the connection is neither left open nor waiting for an empty line.
TEST_F(Serving, AHeadIsAnsweredAsSoonAsALineDecidesIt) {
  const std::string badRequest = rejected("400 Bad Request", "400 Bad Request");
  // None of these byte strings contains the empty line that ends a head, and nothing is sent after
  // them. A server that waited for the whole head would leave the client without an answer.
  const struct {
    const char* note;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"text after the version", "GET /notes.txt HTTP/1.1 x\r\n", badRequest},
      {"a line of a lone CR before the end", "GET /notes.txt HTTP/1.1\r\n" + HOST + "\r\r\n",
       badRequest},
      {"a faulty header name", "GET /notes.txt HTTP/1.1\r\n" + HOST + "Bad Name: x\r\n",
       rejected("400 Bad Request: invalid header name", "400 Bad Request: invalid header name")},
      {"an unsupported version", "GET /notes.txt HTTP/2.0\r\n",
       rejected("505 HTTP Version Not Supported: unsupported protocol version",
                "505 HTTP Version Not Supported: unsupported protocol version")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.note) + ": " + printable(row.bytes));
    Conn conn = connectTo("127.0.0.1", port_);
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(conn.send(row.bytes));
    // Rejections carry no Date, so the bytes are compared as received. The limit of three seconds
    // applies to the answer and the close together.
    EXPECT_EQ(printable(conn.recvUntilClosed(Millis(3000))), printable(row.expected));
  }
}

TEST_F(Serving, AHeadAtTheSizeLimitIsServed) {
  // This is the other side of the row with MAX_HEAD + 1: a head of exactly the limit is served,
  // and one byte more gives a 431.
  const Response r = quillo::testing::exchange(port_, headOfSize(MAX_HEAD));
  EXPECT_EQ(withoutDate(r.raw), ok("plain notes\n", TEXT));
}

// New connections reach the server once their first bytes have come; one that stays silent is
// handed over later by the system, and must be served as any other when it speaks.
TEST_F(Serving, AClientSilentAfterConnectingIsServedWhenItSpeaks) {
  Conn silent = connectTo("127.0.0.1", port_);
  ASSERT_TRUE(silent.valid());
  // The pause has to come before the first byte. Without it the request would follow the
  // connection directly, as in the other tests, and the late handover would not be exercised.
  std::this_thread::sleep_for(Millis(1500));
  ASSERT_TRUE(silent.send("GET /notes.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  // One second is allowed from the moment the request is sent, so the time spent silent must not
  // delay the answer.
  const std::optional<Response> r = silent.readResponse(Millis(1000));
  ASSERT_TRUE(r);
  EXPECT_EQ(withoutDate(r->raw), ok("plain notes\n", TEXT));
}

}  // namespace

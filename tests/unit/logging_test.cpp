/*
 * Checks the formatting helpers by their exact text, and the loggers by what they leave in files
 * and on standard error. A record goes to access.log or error.log below _logFolder; when that file
 * cannot be opened or written, one stamped line on standard error takes its place, which
 * captureStderr() collects and expectLoggerLine() compares. The file tests change state of the
 * whole process: the working directory, the umask, _logFolder and, for a while, descriptor 2. The
 * fixture or the helper puts each back, so these tests must not run side by side in one process.
 */
#include "logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillo {
namespace {

using namespace std::string_literals;

// At most one slash is taken off before one is added, so "logs//" loses one, gains one and stays
// as it was. The empty text becomes "/", the root directory and not the current one.
TEST(EnsureSlashSuffix, RemovesOneTrailingSlashThenAppendsOne) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"logs", "logs/"}, {"logs/", "logs/"}, {"logs//", "logs//"}, {"", "/"},
      {"/", "/"},        {"//", "//"},       {"a/b", "a/b/"},      {"/var/log", "/var/log/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ensureSlashSuffix(c.in), c.want) << "input: " << c.in;
}

// A lone space is not empty and passes through. A value that is itself "-" comes out the same as a
// missing one.
TEST(GetOrDash, DashOnlyForTheEmptyText) {
  EXPECT_EQ(getOrDash(""), "-");
  EXPECT_EQ(getOrDash("alice"), "alice");
  EXPECT_EQ(getOrDash("-"), "-");
  EXPECT_EQ(getOrDash(" "), " ");
}

TEST(GetHttpVersionString, MajorDotMinor) {
  EXPECT_EQ(getHttpVersionString(1, 1), "HTTP/1.1");
  EXPECT_EQ(getHttpVersionString(1, 0), "HTTP/1.0");
  EXPECT_EQ(getHttpVersionString(2, 0), "HTTP/2.0");
  EXPECT_EQ(getHttpVersionString(0, 9), "HTTP/0.9");
}

// A complete record from which a case changes just the fields it is about. The members stand in
// the order of formatAccessRecord()'s arguments; since all are strings, two of them swapped in the
// call would still compile.
struct RecordFields {
  std::string remoteAddr = "192.0.2.7";
  std::string identifier = "-";
  std::string authuser = "-";
  std::string timestamp = "07/Mar/2025:14:05:09 +0100";
  std::string request = "GET /docs/ HTTP/1.1";
  std::string status = "200";
  std::string bytesSent = "5120";
  std::string referer;
  std::string userAgent = "agent/1.0";

  std::string format() const {
    return formatAccessRecord(remoteAddr, identifier, authuser, timestamp, request, status,
                              bytesSent, referer, userAgent);
  }
};

TEST(FormatAccessRecord, CombinedFormat) {
  struct Case {
    const char* note;
    // Applied to a fresh RecordFields for each case, so no edit carries over to the next.
    std::function<void(RecordFields&)> edit;
    std::string want;
  };
  // The default record before and after its quoted request. A case can use these only while it
  // leaves the fields inside them alone, so one that changes the referer or the user agent spells
  // out its own ending.
  const std::string tail = " 200 5120 \"\" \"agent/1.0\"\n";
  const std::string head = "192.0.2.7 - - [07/Mar/2025:14:05:09 +0100] ";
  const Case cases[] = {
      {"the example record", [](RecordFields&) {},
       "192.0.2.7 - - [07/Mar/2025:14:05:09 +0100] \"GET /docs/ HTTP/1.1\" 200 5120 \"\" "
       "\"agent/1.0\"\n"},
      {"no referer and no user agent", [](RecordFields& f) { f.userAgent.clear(); },
       head + "\"GET /docs/ HTTP/1.1\" 200 5120 \"\" \"\"\n"},
      {"every field in its place",
       [](RecordFields& f) {
         // Nine different values, so that any two fields changing places would show in the line.
         f = {"::1",
              "-",
              "alice",
              "01/Jan/2000:00:00:00 +0000",
              "HEAD /a b.txt HTTP/1.0",
              "404",
              "0",
              "http://r/",
              "ua"};
       },
       "::1 - alice [01/Jan/2000:00:00:00 +0000] \"HEAD /a b.txt HTTP/1.0\" 404 0 \"http://r/\" "
       "\"ua\"\n"},
      {"quote and backslash in the user agent", [](RecordFields& f) { f.userAgent = R"(a"b\c)"; },
       head + "\"GET /docs/ HTTP/1.1\" 200 5120 \"\" \"a\\\"b\\\\c\"\n"},
      {"quote in the referer cannot close the field early",
       [](RecordFields& f) { f.referer = R"(x" "y)"; },
       head + "\"GET /docs/ HTTP/1.1\" 200 5120 \"x\\\" \\\"y\" \"agent/1.0\"\n"},
      {"control bytes in the path stay on one line",
       [](RecordFields& f) { f.request = "GET /a\nb\rc"s + '\0' + "d\x7f\x1f\t HTTP/1.1"; },
       head + "\"GET /a\\x0Ab\\x0Dc\\x00d\\x7F\\x1F\\x09 HTTP/1.1\"" + tail},
      {"a forged second record is one field",
       [](RecordFields& f) {
         // Written as it is, this request would close its quoted field, finish the record and
         // begin a second one under another address. With each quote turned into \" and the line
         // feed into \x0A it remains a single field.
         f.request = "GET /\" 200 1 \"\" \"\"\n1.2.3.4 - - [x] \"GET / HTTP/1.1";
       },
       head + "\"GET /\\\" 200 1 \\\"\\\" \\\"\\\"\\x0A1.2.3.4 - - [x] \\\"GET / HTTP/1.1\"" +
           tail},
      {"space and brackets in the user name cannot shift or forge fields",
       [](RecordFields& f) { f.authuser = "- [01/Jan/2000:00:00:00 +0000]"; },
       "192.0.2.7 - -\\x20\\x5B01/Jan/2000:00:00:00\\x20+0000\\x5D [07/Mar/2025:14:05:09 +0100] "
       "\"GET /docs/ HTTP/1.1\"" +
           tail},
      {"quote and backslash in the user name", [](RecordFields& f) { f.authuser = R"(a"b\c)"; },
       "192.0.2.7 - a\\\"b\\\\c [07/Mar/2025:14:05:09 +0100] \"GET /docs/ HTTP/1.1\"" + tail},
      {"bytes above 0x7F and other punctuation unchanged",
       [](RecordFields& f) { f.request = "GET /caf\xc3\xa9/\xff'%[]{} HTTP/1.1"; },
       head + "\"GET /caf\xc3\xa9/\xff'%[]{} HTTP/1.1\"" + tail},
  };
  for (const Case& c : cases) {
    RecordFields fields;
    c.edit(fields);
    const std::string line = fields.format();
    EXPECT_EQ(line, c.want) << c.note;
    // The first line feed found is also the last byte, so none is left inside the record.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.note << ": one line";
  }
}

// Works out the expected escape of each of the 256 byte values by a simple rule of its own and
// compares it at every listed place, once in a quoted field and once in the user name, which has
// no quotes around it and so needs more escapes.
TEST(FormatAccessRecord, EveryByteOfAQuotedFieldAndOfTheUserName) {
  static const char HEX[] = "0123456789ABCDEF";
  // Alone; at every place of texts of 2 to 9 bytes; and among 18 plain bytes at the start, the
  // end and either side of a word boundary: the escape check reads words of eight, short
  // texts and the bytes after the last whole word each in their own way.
  const struct {
    std::size_t before, after;
  } places[] = {{0, 0},  {1, 0},  {0, 1},  {1, 1}, {2, 0},  {0, 2},  {3, 0}, {1, 2},
                {2, 3},  {4, 1},  {3, 3},  {6, 0}, {0, 7},  {4, 3},  {7, 0}, {8, 0},
                {0, 18}, {7, 11}, {8, 10}, {9, 9}, {15, 3}, {16, 2}, {18, 0}};
  // An int, so that 0x80 to 0xFF compare as large numbers; in a signed char they would be negative
  // and pass for control bytes below 0x20.
  for (int b = 0; b < 0x100; ++b) {
    const std::string byte(1, static_cast<char>(b));
    // The high half of the byte picks the first digit and the low half the second: 0x1F gives
    // \x1F. The s suffix matters, since adding a char to a plain literal would move a pointer
    // instead of joining text.
    const std::string hex = "\\x"s + HEX[b >> 4] + HEX[b & 0xF];
    const bool control = b < 0x20 || b == 0x7F;
    const bool quoteOrBackslash = b == '"' || b == '\\';
    // In the user name a space would end the field and a bracket could pass for the start or end
    // of the time, so they are written in hex there: [ becomes \x5B, while in the request it stays
    // as it is.
    const bool shifts = b == ' ' || b == '[' || b == ']';
    const std::string quoted = control ? hex : quoteOrBackslash ? "\\"s + byte : byte;
    const std::string unquoted = control || shifts ? hex : quoted;
    for (const auto& at : places) {
      const std::string field = std::string(at.before, 'a') + byte + std::string(at.after, 'z');
      // Sets the escape between the same plain neighbours as the raw byte, so that a neighbour
      // lost, repeated or moved by the escaping shows as well.
      const auto around = [&](const std::string& escaped) {
        return std::string(at.before, 'a') + escaped + std::string(at.after, 'z');
      };
      const std::string line = formatAccessRecord("", "", "", "", field, "", "", "", "");
      // The other eight fields are empty: `   [] "` before the request field, 10 bytes after.
      EXPECT_EQ(line.substr(7, line.size() - 17), around(quoted))
          << "byte " << b << " after " << at.before;

      const std::string userLine = formatAccessRecord("", "", field, "", "", "", "", "", "");
      // Two spaces before the user name, the other 15 bytes of punctuation after it.
      EXPECT_EQ(userLine.substr(2, userLine.size() - 17), around(unquoted))
          << "user name byte " << b << " after " << at.before;
    }
  }
}

// Runs the test in a fresh temporary working directory under umask 022.
class LogFiles : public ::testing::Test {
 protected:
  // The old directory is noted before it is left, because the tests name their files relative to
  // the new one. The umask is fixed since the modes checked later depend on it.
  void SetUp() override {
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    char tmpl[] = "/tmp/quillo-logging-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    oldMask_ = umask(022);
    oldFolder_ = _logFolder;
    _logFolder = "logs";
  }

  // The folder and the umask go back first, as a failed ASSERT returns from here at once. The
  // temporary directory is left before it is removed.
  void TearDown() override {
    _logFolder = oldFolder_;
    umask(oldMask_);
    ASSERT_EQ(chdir(oldCwd_), 0);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // What `f` writes to standard error.
  static std::string captureStderr(const std::function<void()>& f) {
    char tmpl[] = "/tmp/quillo-stderr-XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    // With its name gone the file lives on through the descriptor alone and disappears at the last
    // close.
    unlink(tmpl);
    // A copy of the real standard error, kept so that it can be put back. The exchange is made on
    // the descriptor itself, so it catches whatever writes to descriptor 2, by whichever library
    // call.
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    f();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // Reads from an explicit offset, because descriptor 2 shared this file's position while `f`
    // ran and left it behind the last byte written.
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    close(fd);
    return out;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    // lstat() does not follow links, so a link that leads nowhere still counts as existing.
    return lstat(path.c_str(), &st) == 0;
  }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Keeps the permission and special bits and drops the file type.
    return st.st_mode & 07777;
  }

  // Checks `err` is exactly one standard-logger line holding `message`.
  static void expectLoggerLine(const std::string& err, const std::string& message) {
    static const std::regex STAMP("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    EXPECT_TRUE(std::regex_search(err, STAMP)) << err;
    // The stamp is 20 bytes: a date of 10, a space, a time of 8 and a space. Without this check
    // substr(20) would throw on a shorter text. The rest is compared to its end, so a second line
    // fails too.
    ASSERT_GE(err.size(), 20U) << err;
    EXPECT_EQ(err.substr(20), message + "\n");
  }

  static void logOneAccess(std::string_view request) {
    logAccess("127.0.0.1", "-", "-", "07/Mar/2025:14:05:09 +0100", request, "200", "3", "", "");
  }

  char oldCwd_[PATH_MAX]{};
  std::string dir_;
  std::string oldFolder_;
  mode_t oldMask_ = 0;
};

TEST_F(LogFiles, NoFailureTouchesNothing) {
  // A default Error stands for no failure: the call answers false and does not even create the
  // folder.
  std::string err = captureStderr([] { EXPECT_FALSE(logIfError(sys::Error{})); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(exists("logs"));
}

TEST_F(LogFiles, FailureCreatesFolderAndFile) {
  struct Case {
    const char* folder;
    const char* file;
  };
  // With and without the trailing slash, the same file must result.
  const Case cases[] = {{"logs", "logs/error.log"}, {"logs/", "logs/error.log"}};
  for (const Case& c : cases) {
    _logFolder = c.folder;
    const sys::Error failure = sys::Error::fromErrno("stat", "nope.txt", ENOENT);
    const std::string err = captureStderr([&] { EXPECT_TRUE(logIfError(failure)); });
    EXPECT_EQ(err, "") << c.folder;
    // The modes as they stand after umask 022; the log file is expected to have its execute bits,
    // like the folder.
    EXPECT_EQ(modeOf("logs"), 0755U) << c.folder;
    EXPECT_EQ(modeOf(c.file), 0755U) << c.folder;
    EXPECT_EQ(readFile(c.file), "stat nope.txt: no such file or directory\n") << c.folder;
    // The next case must create both anew; otherwise its line would be appended to this one's.
    ASSERT_EQ(std::system("rm -rf logs"), 0);
  }
}

// Unlike an access record, an error line has no quoted fields, so a double quote stays as it is.
// Backslashes are doubled, which keeps an escape written by the logger distinct from the same
// characters in the message.
TEST_F(LogFiles, ErrorLineEscapesControlBytesAndBackslashes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"stat a\nb: no such file or directory", "stat a\\x0Ab: no such file or directory\n"},
      {"x\r\t"s + '\0' + "\x7f\x01", "x\\x0D\\x09\\x00\\x7F\\x01\n"},
      // in the second word of eight, and in the bytes after the last whole word
      {"open 123\x1b"
       "4567890 abcdefgh\x7f",
       "open 123\\x1B4567890 abcdefgh\\x7F\n"},
      {R"(quote " unchanged, backslash \ doubled)", R"(quote " unchanged, backslash \\ doubled)"
                                                    "\n"},
      // a backslash before "x0A" cannot pass for the escape of a line feed
      {R"(stat a\x0Ab)", R"(stat a\\x0Ab)"
                         "\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    logError(c.text);
    EXPECT_EQ(readFile("logs/error.log"), c.want);
    // Each case reads the whole file, so the line before it has to be gone.
    ASSERT_EQ(unlink("logs/error.log"), 0);
  }
}

TEST_F(LogFiles, AppendsAndKeepsEarlierLines) {
  logOneAccess("GET /one HTTP/1.1");
  logOneAccess("GET /two HTTP/1.1");
  // A long escaped record, then a short one written over it in the thread's buffer.
  logOneAccess("GET /\n\n\n\n\n\n\n\n HTTP/1.1");
  logOneAccess("GET / HTTP/1.1");
  EXPECT_EQ(readFile("logs/access.log"),
            "127.0.0.1 - - [07/Mar/2025:14:05:09 +0100] \"GET /one HTTP/1.1\" 200 3 \"\" \"\"\n"
            "127.0.0.1 - - [07/Mar/2025:14:05:09 +0100] \"GET /two HTTP/1.1\" 200 3 \"\" \"\"\n"
            "127.0.0.1 - - [07/Mar/2025:14:05:09 +0100] \"GET /"
            "\\x0A\\x0A\\x0A\\x0A\\x0A\\x0A\\x0A\\x0A HTTP/1.1\" 200 3 \"\" \"\"\n"
            "127.0.0.1 - - [07/Mar/2025:14:05:09 +0100] \"GET / HTTP/1.1\" 200 3 \"\" \"\"\n");
  logError("first");
  logError("second");
  EXPECT_EQ(readFile("logs/error.log"), "first\nsecond\n");
}

// The folder disappears between two records, so nothing remembered from the first, such as an open
// file, can serve the second. The new file holds the second line alone.
TEST_F(LogFiles, RemovedFolderIsCreatedAgain) {
  logOneAccess("GET /one HTTP/1.1");
  ASSERT_EQ(std::system("rm -rf logs"), 0);
  const std::string err = captureStderr([] { logOneAccess("GET /two HTTP/1.1"); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(modeOf("logs"), 0755U);
  EXPECT_EQ(readFile("logs/access.log"),
            "127.0.0.1 - - [07/Mar/2025:14:05:09 +0100] \"GET /two HTTP/1.1\" 200 3 \"\" \"\"\n");
}

// A folder whose own path fits the system's limit while its file's path does not: the open
// fails with "file name too long", and the folder is still made, as before any open.
TEST_F(LogFiles, FolderIsMadeWhenOnlyItsFilePathIsTooLong) {
  // Linux allows a path of 4095 bytes before its closing zero. The folder's 4086 fit, but
  // "/access.log" adds 11 and makes 4097.
  constexpr std::size_t FOLDER_BYTES = 4086;
  std::string parent;
  // Built from names of 200 bytes, as a single name may have at most 255. The parent grows to 200,
  // 401, 602 and so on, and stops at 4019, where 67 bytes remain: a slash and a last name of 66.
  // That last folder is left for the logger to make.
  while (FOLDER_BYTES - parent.size() > 250) {
    parent += (parent.empty() ? "" : "/") + std::string(200, 'd');
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0) << parent.size();
  }
  const std::string folder = parent + "/" + std::string(FOLDER_BYTES - parent.size() - 1, 'l');
  ASSERT_EQ(folder.size(), FOLDER_BYTES);
  ASSERT_LT(FOLDER_BYTES - parent.size(), 256U);
  _logFolder = folder;
  const std::string err = captureStderr([] { logOneAccess("GET / HTTP/1.1"); });
  expectLoggerLine(err, "couldn't open log access file at " + folder + "/access.log");
  EXPECT_EQ(modeOf(folder), 0755U);
}

TEST_F(LogFiles, OpenFailureGivesOneFallbackLinePerRecord) {
  ASSERT_EQ(std::system("echo x > plain"), 0);
  struct Case {
    const char* note;
    const char* folder;
    bool access;
    const char* message;
  };
  // Just the last folder of the path is ever created: with "a" missing, "a/b" fails and "a" is not
  // made either. The message names the path with a single slash, whether or not the folder was
  // given with one.
  const Case cases[] = {
      {"missing parent, error log", "a/b", false, "couldn't open log error file at a/b/error.log"},
      {"missing parent, access log", "a/b/", true,
       "couldn't open log access file at a/b/access.log"},
      {"folder names a regular file", "plain", false,
       "couldn't open log error file at plain/error.log"},
      {"folder below a regular file", "plain/logs", true,
       "couldn't open log access file at plain/logs/access.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    _logFolder = c.folder;
    const std::string err = captureStderr([&] {
      if (c.access) {
        logOneAccess("GET / HTTP/1.1");
      } else {
        // The answer stays true though the line could not be stored: it tells that there was a
        // failure, not that it was logged.
        EXPECT_TRUE(logIfError(sys::Error::fromErrno("stat", "x", EACCES)));
      }
    });
    expectLoggerLine(err, c.message);
  }
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(readFile("plain"), "x\n");
}

TEST_F(LogFiles, WriteFailureIsReported) {
  ASSERT_EQ(mkdir("logs", 0755), 0);
  // On Linux /dev/full opens normally and refuses every write as a full disk would, so these cases
  // get past the open and reach the other message.
  ASSERT_EQ(symlink("/dev/full", "logs/access.log"), 0);
  ASSERT_EQ(symlink("/dev/full", "logs/error.log"), 0);
  expectLoggerLine(captureStderr([] { logOneAccess("GET / HTTP/1.1"); }),
                   "couldn't write log access file at logs/access.log");
  expectLoggerLine(captureStderr([] { logError("lost"); }),
                   "couldn't write log error file at logs/error.log");
}

// Each thread repeats a letter of its own, so a line mixed from two records matches none of the
// eight expected ones. The count, 8 times 100, then shows that none was lost or split.
TEST_F(LogFiles, ConcurrentRecordsLandWhole) {
  constexpr int THREADS = 8;
  constexpr int RECORDS = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      const std::string request =
          "GET /" + std::string(200, static_cast<char>('a' + t)) + " HTTP/1.1";
      for (int i = 0; i < RECORDS; ++i) logOneAccess(request);
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> wholeLines;
  for (int t = 0; t < THREADS; ++t) {
    wholeLines.insert("127.0.0.1 - - [07/Mar/2025:14:05:09 +0100] \"GET /" +
                      std::string(200, static_cast<char>('a' + t)) + " HTTP/1.1\" 200 3 \"\" \"\"");
  }
  std::istringstream in(readFile("logs/access.log"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(wholeLines.count(line), 1U) << line;
    ++count;
  }
  EXPECT_EQ(count, THREADS * RECORDS);
}

// Several threads write records of every length, 1 MiB included, to a log file that is a pipe
// (standard output, in a container): a write above PIPE_BUF bytes is not atomic there, and the
// records must still arrive whole, each on a line of its own.
TEST_F(LogFiles, ConcurrentRecordsReachAPipeWholeHoweverLong) {
  constexpr int THREADS = 4;
  // Everything around the letters takes 72 bytes, line feed included, so 4000 letters make 4072,
  // just below Linux's PIPE_BUF of 4096, and 5000 go past it. The two longest exceed the usual 64
  // KiB a pipe holds, so their writers depend on the reader making room.
  constexpr std::array<std::size_t, 5> LENGTHS = {10, 4000, 5000, 200000, 1 << 20};
  ASSERT_EQ(mkdir("logs", 0755), 0);
  ASSERT_EQ(mkfifo("logs/access.log", 0644), 0);
  // Both ends held open by the test, so that the writers' opens never wait and the reader sees
  // no end of file between their lines.
  const int reader = open("logs/access.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Opened second: opening a FIFO for writing waits until it has a reader, while the non-blocking
  // open for reading returns at once.
  const int keeper = open("logs/access.log", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  const auto request = [](int t, std::size_t length) {
    return "GET /" + std::string(length, static_cast<char>('a' + t)) + " HTTP/1.1";
  };
  std::set<std::string> wholeLines;
  // With the keeper open no end of file arrives, so the exact number of bytes is what tells the
  // reader to stop.
  std::size_t expected = 0;
  for (int t = 0; t < THREADS; ++t) {
    for (const std::size_t length : LENGTHS) {
      const std::string line = "127.0.0.1 - - [07/Mar/2025:14:05:09 +0100] \"" +
                               request(t, length) + "\" 200 3 \"\" \"\"";
      wholeLines.insert(line);
      expected += line.size() + 1;
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &request, &LENGTHS] {
      for (const std::size_t length : LENGTHS) logOneAccess(request(t, length));
    });
  }
  std::string got;
  char buf[65536];
  // Drains the pipe while the writers run. Joining them first would hang, as they wait for room
  // once the pipe is full. The turn count bounds the loop as well.
  for (int turn = 0; turn < 100000 && got.size() < expected; ++turn) {
    pollfd p{reader, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;  // ten seconds without a byte: the writers are stuck
    const ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  for (std::thread& th : threads) th.join();
  // Closed after the joins: a writer that lost its only reader would get SIGPIPE or a failed
  // write.
  close(keeper);
  close(reader);
  ASSERT_EQ(got.size(), expected);
  std::istringstream in(got);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    EXPECT_EQ(wholeLines.count(line), 1U) << "a mixed line of " << line.size() << " bytes";
    // Each pair of thread and length is written once, so a line seen again was duplicated.
    // Together with the final size check, each of the 20 records arrived exactly once.
    EXPECT_TRUE(seen.insert(line).second) << "twice: a line of " << line.size() << " bytes";
  }
  EXPECT_EQ(seen.size(), wholeLines.size());
}

}  // namespace
}  // namespace quillo

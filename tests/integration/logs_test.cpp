// The two log files seen from outside: the folder and files made on demand, the error-log lines,
// the access records' fields, the fallback lines on standard error, and whole records from many
// connections at once. Every log is read right after the response: the record must already be
// there when a client holds a complete response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/core/limits.h"
#include "support/harness.h"

namespace {

using namespace quillo::testing;
namespace fs = std::filesystem;

// Creation mask for tests that don't choose their own. Folder and files are created with mode 0777
// less the mask, so 022 leads to the 0755 that the tests below expect.
constexpr mode_t COMMON_MASK = 022;
// How far a record's time may be from the test's clock reading after the response.
constexpr long MAX_SKEW_SECONDS = 5;

// Puts a backslash before each regex metacharacter, so a path can be pasted into a pattern and
// match literally: `logs/access.log` becomes `logs/access\.log`, whose dots no longer stand for
// any character.
std::string regexQuote(const std::string& text) {
  static const std::regex SPECIAL(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement text `$&` is the matched character and the backslash before it is plain
  // text, so one `.` turns into the two characters `\.`.
  return std::regex_replace(text, SPECIAL, R"(\$&)");
}

// Starts `quillo -p PORT extraArgs...` in `dir` under creation mask `mask`, with `env` added to
// its environment, and waits until it accepts.
ServerProcess serve(const TempDir& dir, const std::vector<std::string>& extraArgs = {},
                    const std::vector<std::string>& env = {}, mode_t mask = COMMON_MASK) {
  ::umask(mask);  // inherited by the forked server
  // The mask is process-wide and stays set after this call, so it also governs files the test
  // itself creates later, until the next call of serve changes it.
  return startServingIn(dir.path(), extraArgs, env);
}

// `target` goes into the request line unchanged, so absolute URLs and escapes can be passed.
// `headers` holds complete lines, each with its own CRLF, because the blank line that ends the
// head follows directly.
std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// The permission bits of `path`, or -1 when it does not exist.
int modeOf(const std::string& path) {
  // Follows symbolic links, unlike exists() below. The mask 07777 drops the file-type bits, which
  // leaves a value that can be compared with an octal literal such as 0755.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The whole file at `path`, or nothing when it cannot be read.
std::optional<std::string> readAll(const std::string& path) {
  // An empty file gives an empty string and not nullopt: inserting an empty buffer sets a fail bit
  // on `text`, but str() still returns "". Only a failed open counts as unreadable here.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing. Any lstat
// error, not just a missing path, gives false.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What one log file gained since the previous call.
class LogTail {
 public:
  // Starts at offset 0, so the first call of next() returns whatever the file already holds. The
  // file need not exist yet, which lets tests build the tail before the first request.
  LogTail(const TempDir& dir, std::string relPath) : dir_(dir), relPath_(std::move(relPath)) {}

  // Rereads the whole file and returns what lies behind the remembered offset. With "ab\n" already
  // seen and "cd\n" appended, `seen_` is 3, the result is "cd\n" and `seen_` becomes 6. A missing
  // file reads as empty.
  std::string next() {
    const std::string all = dir_.readFile(relPath_).value_or("");
    // A file that got shorter was truncated, replaced or removed. The marker text equals no
    // expected log line, so the caller's comparison fails, and resetting the offset lets later
    // calls go on from the new end.
    if (all.size() < seen_) {
      seen_ = all.size();
      return "<" + relPath_ + " shrank>";
    }
    std::string added = all.substr(seen_);
    seen_ = all.size();
    return added;
  }
  // The one line added since the previous call, without its newline; a test failure when
  // anything else was added.
  std::string nextLine() {
    // The first newline must also be the last character. "a\n" passes; "a\nb\n" fails because its
    // first newline is at 1 and not 3; "a" fails for want of a newline, and so does an empty gain.
    const std::string added = next();
    if (added.empty() || added.back() != '\n' || added.find('\n') != added.size() - 1) {
      // The failure is not fatal and an empty string is returned. parseRecord() rejects that
      // string, so callers stop at their own check of the parsed record.
      ADD_FAILURE() << relPath_ << " gained \"" << printable(added) << "\", not one line";
      return "";
    }
    return added.substr(0, added.size() - 1);
  }

 private:
  // A reference, not a copy: the TempDir must outlive the tail.
  const TempDir& dir_;
  std::string relPath_;
  // Bytes of the file already handed out by next().
  std::size_t seen_ = 0;
};

// One access-log record, its fields as written (escapes left in).
struct AccessRecord {
  // The order matches capture groups 1 to 9 of RECORD, because parseRecord() fills the struct by
  // position. Reordering the members or adding a group to the pattern shifts the fields.
  std::string addr, ident, user, stamp, request, status, bytes, referer, agent;
};

// A quoted field: no raw control byte, `"` and `\` only behind a backslash.
const std::string QUOTED = R"re("((?:[^"\\\x00-\x1F\x7F]|\\.)*)")re";
const std::regex RECORD(
    R"(^([0-9a-f.:%]+) (-) ([^ \x00-\x1F\x7F]+) )"
    R"(\[(\d\d/(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] )" +
    QUOTED + R"( (200|404) (\d+) )" + QUOTED + " " + QUOTED + "$");

// The line must come without its newline, since the whole text has to match. The fields are copied
// out of the match, so the record stays valid after `line` is gone.
std::optional<AccessRecord> parseRecord(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, RECORD)) return std::nullopt;
  return AccessRecord{m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9]};
}

// Seconds between the stamp, read back through its own offset, and now; nothing when the
// stamp cannot be read.
std::optional<long> stampSkew(const std::string& stamp) {
  // Groups 1 to 6 are day, month name, year, hour, minute and second; group 7 is the sign of the
  // offset, 8 and 9 its hours and minutes.
  static const std::regex STAMP(
      R"(^(\d\d)/(\w{3})/(\d{4}):(\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d)$)");
  static const std::string MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::smatch m;
  if (!std::regex_match(stamp, m, STAMP)) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = std::stoi(m[1]);
  // Each name takes three letters, so position divided by three is the zero-based month that tm
  // wants: "Mar" is found at 6 and gives 2. The stamp must carry one of the twelve names, which
  // RECORD has already checked for stamps taken from a parsed record.
  tm.tm_mon = static_cast<int>(MONTHS.find(m[2].str()) / 3);
  tm.tm_year = std::stoi(m[3]) - 1900;
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // Seconds east of UTC, with the sign covering hours and minutes alike: +0530 gives 19800, -0230
  // gives -9000.
  const long offset = (m[7] == "-" ? -1 : 1) * (std::stol(m[8]) * 3600 + std::stol(m[9]) * 60);
  // timegm reads the fields as if they were UTC, whatever zone the test runs in. Taking the offset
  // away then gives the true instant: 12:00:00 +0530 becomes 06:30:00 UTC.
  const long utc = static_cast<long>(::timegm(&tm)) - offset;
  // The absolute value makes a stamp ahead of the test's clock count as much as one behind it.
  return std::labs(static_cast<long>(std::time(nullptr)) - utc);
}

// The lines on standard error after the start-up line.
std::vector<std::string> diagnostics(const ServerProcess& server) {
  // The result covers the server's output so far and not just the lines since the last call, so
  // tests compare it with a running total. The start-up line is dropped only when it comes first.
  std::vector<std::string> all = lines(server.stderrText());
  if (!all.empty() && all.front().find("Server started on port") != std::string::npos) {
    all.erase(all.begin());
  }
  return all;
}

// The diagnostics without the later lines of a file that keeps failing, the ones that end in
// "; N more records lost": those come at most once a second, so how many a test sees depends on
// its pace. Each such line must repeat a failure's text; the counts are added to `*lost`.
std::vector<std::string> firstReports(const ServerProcess& server, std::uint64_t* lost = nullptr) {
  static const std::regex LATER("^(" + LOG_STAMP +
                                "couldn't (?:open|write) log (?:error|access) file at .+); "
                                "([1-9][0-9]*) more records lost$");
  std::vector<std::string> first;
  for (const std::string& line : diagnostics(server)) {
    std::smatch m;
    if (!std::regex_match(line, m, LATER)) {
      first.push_back(line);
    } else if (lost != nullptr) {
      *lost += std::stoull(m[2]);
    }
  }
  return first;
}

// ---- folder and files ----

struct FolderCase {
  std::vector<std::string> args;
  const char* folder;  // where the files must appear
  const char* parent;  // an existing folder to make first, or nullptr
  mode_t mask;
  // Checked for the folder and for both log files. It is 0777 without the bits of `mask`: 022
  // gives 0755 and 027 gives 0750.
  int expectedMode;
  const char* note;
};

// `folder` is written without a trailing slash even where the option has one, because the test
// appends "/access.log" and "/error.log" to it. The nested case needs `parent`, as the server
// makes just the last level.
const FolderCase FOLDER_CASES[] = {
    {{}, "logs", nullptr, 022, 0755, "the default folder"},
    {{"-l", "logs"}, "logs", nullptr, 022, 0755, "named with -l"},
    {{"-l", "logs/"}, "logs", nullptr, 022, 0755, "a trailing slash: logs/error.log, one slash"},
    {{"--logs-folder", "var/trace"}, "var/trace", "var", 022, 0755, "one level below a folder"},
    {{"-l", "logs"}, "logs", nullptr, 027, 0750, "another creation mask"},
};

// Each case gets a fresh directory and server, since the point is what appears at which moment:
// nothing at start, folder and access.log with the first answer, error.log with the first failed
// lookup.
TEST(LogFolder, IsMadeOnDemandWithTheCreationMask) {
  for (const FolderCase& c : FOLDER_CASES) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
    if (c.parent != nullptr) {
      ASSERT_TRUE(dir.mkdir(c.parent));
    }
    ServerProcess server = serve(dir, c.args, {}, c.mask);
    ASSERT_TRUE(server.running());
    const std::string folder = dir.path(c.folder);
    // Has to come before the first exchange, which creates the folder.
    EXPECT_FALSE(exists(folder)) << "made before the first request";

    Response r = exchange(server.port(), get("/hello.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(modeOf(folder), c.expectedMode);
    EXPECT_EQ(modeOf(folder + "/access.log"), c.expectedMode);
    // The successful request must leave error.log absent, not empty; the 404 below then brings it
    // into being.
    EXPECT_FALSE(exists(folder + "/error.log")) << "made without a failed lookup";

    r = exchange(server.port(), get("/missing.txt"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(modeOf(folder + "/error.log"), c.expectedMode);
    EXPECT_EQ(dir.readFile(std::string(c.folder) + "/error.log"),
              "stat missing.txt: no such file or directory\n");
    const std::vector<std::string> records =
        lines(dir.readFile(std::string(c.folder) + "/access.log").value_or(""));
    EXPECT_EQ(records.size(), 2u);

    // Listing the folder catches stray files, such as a temporary or a misnamed log, that the
    // checks by name would miss.
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.insert(e.path().filename());
    EXPECT_EQ(entries, (std::set<std::string>{"access.log", "error.log"}));
    EXPECT_EQ(diagnostics(server), std::vector<std::string>{});
  }
}

// Settings under which no log file can be opened: every append gives one fallback line.
struct FallbackCase {
  // The value given to -l. It differs from `folderPath` where no trailing slash was typed, as the
  // messages show exactly one slash before the file name.
  const char* setting;
  const char* plainFile;   // a regular file to make first, or nullptr
  const char* folderPath;  // as the fallback lines show it, before the file name
  const char* note;
};

const FallbackCase FALLBACK_CASES[] = {
    {"a/b", nullptr, "a/b/", "parent missing: creation is not recursive"},
    {"a/b/", nullptr, "a/b/", "parent missing, trailing slash: one slash in the path"},
    {"plain", "plain", "plain/", "a regular file"},
    {"plain/", "plain", "plain/", "a regular file, trailing slash"},
};

TEST(LogFolder, UnusableFolderGivesFallbackLinesAndSameAnswers) {
  TempDir reference;
  ASSERT_TRUE(reference.writeFile("hello.txt", "hello\n"));
  ServerProcess referenceServer = serve(reference);
  ASSERT_TRUE(referenceServer.running());
  const std::vector<std::string> requests = {get("/hello.txt"), get("/missing.txt"),
                                             get("/hello.txt", "Connection: close\r\n")};

  for (const FallbackCase& c : FALLBACK_CASES) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
    if (c.plainFile != nullptr) {
      ASSERT_TRUE(dir.writeFile(c.plainFile, "not a folder\n"));
    }
    ServerProcess server = serve(dir, {"-l", c.setting});
    ASSERT_TRUE(server.running());

    // The first failure of each file is reported at once; the next ones of the same file come
    // within a second and are counted in a later line, if any.
    std::vector<std::string> expected;
    std::set<std::string> failed;
    const auto expect = [&](const char* kind, const char* file) {
      if (!failed.insert(kind).second) return;
      expected.push_back(
          "^" + LOG_STAMP +
          regexQuote(std::string("couldn't open log ") + kind + " file at " + c.folderPath + file) +
          "$");
    };
    for (const std::string& request : requests) {
      SCOPED_TRACE(printable(request));
      const Response got = exchange(server.port(), request);
      const Response want = exchange(referenceServer.port(), request);
      EXPECT_EQ(withoutDate(got.raw), withoutDate(want.raw));
      if (want.status == 404) expect("error", "error.log");
      expect("access", "access.log");
      // Checked right away: the fallback line is written before the response completes.
      const std::vector<std::string> diag = firstReports(server);
      ASSERT_EQ(diag.size(), expected.size()) << printable(server.stderrText());
      for (std::size_t i = 0; i < diag.size(); ++i) {
        EXPECT_TRUE(std::regex_match(diag[i], std::regex(expected[i]))) << diag[i];
      }
    }
    if (c.plainFile == nullptr) {
      EXPECT_FALSE(exists(dir.path("a"))) << "a folder was made";
    } else {
      EXPECT_EQ(dir.readFile(c.plainFile), "not a folder\n");
    }
  }
}

// Deletes the folder after each exchange and expects the next one to rebuild it. A server that
// kept its log files open would go on writing to the deleted ones, and the paths would stay
// missing.
TEST(LogFolder, RemovedWhileServingIsMadeAgainByTheNextRecord) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Rounds 0 and 2 ask for the missing file, round 1 for the existing one. Round 1 therefore
    // also shows that error.log does not come back until a lookup fails.
    const Response r = exchange(server.port(), get(round % 2 == 0 ? "/missing.txt" : "/hello.txt"));
    EXPECT_EQ(r.status, round % 2 == 0 ? 404 : 200);
    EXPECT_EQ(modeOf(dir.path("logs")), 0755);
    // One line, not a growing number, since the previous round's file was removed with the folder.
    EXPECT_EQ(lines(dir.readFile("logs/access.log").value_or("")).size(), 1u);
    EXPECT_EQ(dir.readFile("logs/error.log"),
              round % 2 == 0 ? std::optional<std::string>("stat missing.txt: no such file or "
                                                          "directory\n")
                             : std::nullopt);
    // The overload with an error code reports a failed removal as a test failure with a message
    // instead of throwing out of the test.
    std::error_code ec;
    fs::remove_all(dir.path("logs"), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(diagnostics(server), std::vector<std::string>{});
}

// A log that keeps failing is reported, not flooded: its first failure at once, then at most a
// line a second with the count of records lost since the previous line; nothing when it works
// again, and a failure after that is again reported at once.
TEST(LogFolder, AFailingLogIsReportedOnceASecondWithTheCountLost) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  constexpr int BURST = 20;
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ASSERT_TRUE(dir.symlink("/dev/full", "logs/access.log"));
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());
  const std::string text = "couldn't write log access file at logs/access.log";
  const std::regex firstLine("^" + LOG_STAMP + regexQuote(text) + "$");
  const auto request = [&](const char* note) {
    SCOPED_TRACE(note);
    const Response r = exchange(server.port(), get("/hello.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
  };

  const auto burstStart = std::chrono::steady_clock::now();
  for (int i = 0; i < BURST; ++i) request("burst");
  const auto burstTime = std::chrono::steady_clock::now() - burstStart;
  std::uint64_t lost = 0;
  std::vector<std::string> first = firstReports(server, &lost);
  ASSERT_EQ(first.size(), 1u) << printable(server.stderrText());
  EXPECT_TRUE(std::regex_match(first[0], firstLine)) << first[0];
  // Each later line comes a second or more after the one before it.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(burstTime).count();
  EXPECT_LE(diagnostics(server).size(), 1u + static_cast<std::size_t>(seconds))
      << printable(server.stderrText());

  // A second after the last line, the next failure is told with the count since that line.
  std::this_thread::sleep_for(Millis(1100));
  const std::size_t linesBefore = diagnostics(server).size();
  request("a second later");
  const std::vector<std::string> diag = diagnostics(server);
  ASSERT_EQ(diag.size(), linesBefore + 1) << printable(server.stderrText());
  EXPECT_TRUE(std::regex_match(diag.back(), std::regex("^" + LOG_STAMP + regexQuote(text) +
                                                       "; [1-9][0-9]* more records lost$")))
      << diag.back();
  lost = 0;
  first = firstReports(server, &lost);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(1 + lost, static_cast<std::uint64_t>(BURST + 1)) << "every lost record is counted";

  // Working again: no line. Failing again: told at once, alone.
  ASSERT_EQ(::unlink(dir.path("logs/access.log").c_str()), 0);
  request("working again");
  EXPECT_EQ(diagnostics(server).size(), diag.size()) << printable(server.stderrText());
  EXPECT_EQ(lines(dir.readFile("logs/access.log").value_or("")).size(), 1u);
  ASSERT_EQ(::unlink(dir.path("logs/access.log").c_str()), 0);
  ASSERT_TRUE(dir.symlink("/dev/full", "logs/access.log"));
  request("failing again");
  const std::vector<std::string> after = diagnostics(server);
  ASSERT_EQ(after.size(), diag.size() + 1) << printable(server.stderrText());
  EXPECT_TRUE(std::regex_match(after.back(), firstLine)) << after.back();
}

// The log folder on a full file system: a 64 KiB tmpfs mounted on it in a mount namespace of
// the server's own, so the mount ends with the server. The test reaches the files through
// /proc/PID/root, which sees that namespace's mounts. A record longer than the free room ends
// its write short; it must not stay behind as a fragment that the next record glues onto.
TEST(LogFolder, ARecordThatOnlyPartlyFitsLeavesNoFragment) {
  const std::string unshare = "/usr/bin/unshare";
  if (!exists(unshare)) GTEST_SKIP() << "no " << unshare;
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("root/hello.txt", "hello\n"));
  ASSERT_TRUE(dir.mkdir("logs"));
  const std::string logs = dir.path("logs");
  const std::string mountLogs = "mount -t tmpfs -o size=64k tmpfs '" + logs + "'";
  {
    // The mount alone, in a namespace that ends with it: may this machine do it at all?
    ServerProcess probe;
    probe.setLauncher({unshare, "-m", "/bin/sh", "-c", mountLogs});
    ASSERT_TRUE(probe.start({}, dir.path()));
    const std::optional<int> code = probe.waitExit();
    if (code != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted in a mount namespace of its own here: "
                   << printable(probe.stderrText());
    }
  }
  // The shell mounts and then becomes the server ($0 its path, $@ its arguments).
  ServerProcess server;
  server.setLauncher({unshare, "-m", "/bin/sh", "-c", mountLogs + " && exec \"$0\" \"$@\""});
  const int port = freePort();
  ASSERT_TRUE(server.start({"-p", std::to_string(port), "-l", logs}, dir.path("root")));
  ASSERT_TRUE(server.waitForPort(port)) << printable(server.stderrText());
  const std::string inside = "/proc/" + std::to_string(server.pid()) + "/root" + logs;

  // Sends one request with `agent` as its User-Agent; true when its record could be written,
  // seen as the log growing (a failure is not told for every record).
  std::vector<std::string> written;
  const auto logSize = [&] { return readAll(inside + "/access.log").value_or("").size(); };
  const auto sendWith = [&](const std::string& agent) {
    const std::size_t sizeBefore = logSize();
    const Response r =
        quillo::testing::exchange(port, get("/hello.txt", "User-Agent: " + agent + "\r\n"));
    EXPECT_EQ(r.status, 200);
    const bool ok = logSize() > sizeBefore;
    if (ok) written.push_back(agent);
    return ok;
  };
  // Longer than a page, so it cannot fit into what is left of access.log's last page.
  const std::string longAgent(6000, 'u');

  ASSERT_TRUE(sendWith("before"));
  // Every other page goes to a filler file.
  const std::string filler = inside + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << filler;
  const std::string block(4096, 'f');
  int writeErrno = 0;
  for (int i = 0; i < 64 && writeErrno == 0; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) writeErrno = errno;
  }
  ::close(fd);
  ASSERT_EQ(writeErrno, ENOSPC) << "the file system is full";

  EXPECT_FALSE(sendWith(longAgent)) << "a record that only partly fits";
  EXPECT_FALSE(sendWith(longAgent)) << "again";
  EXPECT_TRUE(sendWith("short while full")) << "a record that fits in the room left";
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(sendWith(longAgent)) << "the long record once there is room";
  EXPECT_TRUE(sendWith("after"));

  const std::optional<std::string> log = readAll(inside + "/access.log");
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(!log->empty() && log->back() == '\n') << "the log ends with a whole line";
  std::vector<std::string> agents;
  for (const std::string& line : lines(*log)) {
    const std::optional<AccessRecord> rec = parseRecord(line);
    ASSERT_TRUE(rec.has_value()) << "not one whole record (" << line.size()
                                 << " bytes): " << printable(line.substr(0, 100)) << " ... "
                                 << printable(line.substr(line.size() -
                                                          std::min<std::size_t>(line.size(), 180)));
    agents.push_back(rec->agent);
  }
  EXPECT_EQ(agents, written);
  const std::vector<std::string> diag = diagnostics(server);
  EXPECT_FALSE(diag.empty()) << "the failures are reported";
  for (const std::string& line : diag) {
    EXPECT_TRUE(std::regex_match(
        line, std::regex("^" + LOG_STAMP + "couldn't write log access file at " + regexQuote(logs) +
                         "/access.log(; [1-9][0-9]* more records lost)?$")))
        << line;
  }
}

// A directory in the place of error.log makes opening that file fail while the folder itself stays
// usable. The 404 writes to both logs, so one request shows the failure of one and the success of
// the other.
TEST(LogFolder, OneUnopenableFileLeavesTheOtherWorking) {
  TempDir dir;
  ASSERT_TRUE(dir.mkdir("logs/error.log"));
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());
  const Response r = exchange(server.port(), get("/missing.txt"));
  EXPECT_EQ(r.status, 404);
  const std::vector<std::string> diag = diagnostics(server);
  ASSERT_EQ(diag.size(), 1u) << printable(server.stderrText());
  EXPECT_TRUE(std::regex_match(
      diag[0], std::regex("^" + LOG_STAMP + "couldn't open log error file at logs/error.log$")))
      << diag[0];
  // The temporary tail starts at offset 0, so this demands that the whole access.log is a single
  // line.
  const std::optional<AccessRecord> rec = parseRecord(LogTail(dir, "logs/access.log").nextLine());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->request, "GET /missing.txt HTTP/1.1");
  EXPECT_EQ(rec->status, "404");
}

// A file-size limit that an append starts at: the kernel would end the process with SIGXFSZ,
// which the server ignores, so the write fails (EFBIG) and is reported like any other. Each
// error line here is 35 bytes, so the third starts at the 70-byte limit; every access record is
// longer than the limit and is cut off again. Standard error is a pipe, which the limit does
// not cover.
TEST(LogFolder, AnAppendAtTheFileSizeLimitFailsAndServingGoesOn) {
  constexpr std::uint64_t LIMIT = 70;
  TempDir dir;
  ServerProcess server;
  server.setMaxFileSize(LIMIT);
  const int port = freePort();
  ASSERT_TRUE(server.startWithStderrPipe({"-p", std::to_string(port)}, dir.path()));
  ASSERT_TRUE(server.waitForPort(port));
  const std::vector<std::string> targets = {"/m1", "/m2", "/m3", "/m4"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(quillo::testing::exchange(port, get(target)).status, 404);
    ASSERT_TRUE(server.running()) << "ended with " << server.waitExit(Millis(0)).value_or(-1);
  }
  const std::string errorLine = "stat m1: no such file or directory\n";
  ASSERT_EQ(errorLine.size() * 2, LIMIT);
  EXPECT_EQ(dir.readFile("logs/error.log"), errorLine + "stat m2: no such file or directory\n");
  EXPECT_EQ(dir.readFile("logs/access.log"), "") << "every record was cut off again";
  const std::optional<std::string> diag =
      server.readStderrUntil("couldn't write log error file at logs/error.log", DEFAULT_TIMEOUT);
  ASSERT_TRUE(diag.has_value());
  EXPECT_NE(diag->find("couldn't write log access file at logs/access.log"), std::string::npos)
      << printable(*diag);
}

// ---- error log ----

struct ErrorLineCase {
  const char* target;
  int status;
  // Takes the decoded path without its leading slash. Control bytes appear as \xNN with capital
  // digits, and quotes and backslashes stay as they are, unlike in `requestField`.
  const char* errorLine;     // the line added to error.log, without its newline; "" for none
  const char* requestField;  // field 5 of the access record as written
  const char* note;
};

const ErrorLineCase ERROR_LINE_CASES[] = {
    {"/missing.txt", 404, "stat missing.txt: no such file or directory",
     "GET /missing.txt HTTP/1.1", "a missing file"},
    {"/", 404, "open ./index.html: no such file or directory", "GET / HTTP/1.1",
     "the root without index.html"},
    {"/bare", 404, "open bare/index.html: no such file or directory", "GET /bare HTTP/1.1",
     "a folder without index.html"},
    {"/bare/", 404, "open bare//index.html: no such file or directory", "GET /bare/ HTTP/1.1",
     "the same folder with a trailing slash"},
    {"/docs", 200, "", "GET /docs HTTP/1.1", "a folder with index.html, no redirect"},
    {"/docs/", 200, "", "GET /docs/ HTTP/1.1", "the same with a trailing slash"},
    {"/notes.txt/", 404, "stat notes.txt/: not a directory", "GET /notes.txt/ HTTP/1.1",
     "a plain file used as a folder"},
    {"/odd", 404, "read odd/index.html: is a directory", "GET /odd HTTP/1.1",
     "an index.html that is a folder"},
    {"/a%0ab", 404, R"(stat a\x0Ab: no such file or directory)", R"(GET /a\x0Ab HTTP/1.1)",
     "a line feed stays inside the line"},
    {"/a%0d%0a%1b%7fb", 404, R"(stat a\x0D\x0A\x1B\x7Fb: no such file or directory)",
     R"(GET /a\x0D\x0A\x1B\x7Fb HTTP/1.1)", "other control bytes"},
    {"/a%00b", 404, R"(stat a\x00b: invalid argument)", R"(GET /a\x00b HTTP/1.1)",
     "a NUL byte: the whole path is looked up"},
    {"/q%22b%5cc", 404, R"(stat q"b\\c: no such file or directory)", R"(GET /q\"b\\c HTTP/1.1)",
     "a quote unchanged in error.log, escaped in access.log; a backslash escaped in both"},
    {"/a%5Cx0Ab", 404, R"(stat a\\x0Ab: no such file or directory)", R"(GET /a\\x0Ab HTTP/1.1)",
     "a backslash and x0A are not a line feed's escape"},
};

// One server and two tails serve the whole table, so each case also checks that the previous one
// left nothing behind.
TEST(ErrorLog, HoldsTheFailureTextOfEachFailedLookup) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("notes.txt", "notes\n"));
  ASSERT_TRUE(dir.writeFile("docs/index.html", "<p>docs</p>\n"));
  ASSERT_TRUE(dir.mkdir("bare"));
  ASSERT_TRUE(dir.mkdir("odd/index.html"));
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());
  LogTail errorLog(dir, "logs/error.log");
  LogTail accessLog(dir, "logs/access.log");

  for (const ErrorLineCase& c : ERROR_LINE_CASES) {
    SCOPED_TRACE(c.note);
    const Response r = exchange(server.port(), get(c.target));
    EXPECT_EQ(r.status, c.status);
    // An empty entry means that error.log gains nothing at all; any other entry gets the newline
    // that ends a log line. That is why next() is used here and not nextLine(), which insists on a
    // line.
    const std::string expectedError = *c.errorLine == '\0' ? "" : std::string(c.errorLine) + "\n";
    EXPECT_EQ(errorLog.next(), expectedError);
    const std::optional<AccessRecord> rec = parseRecord(accessLog.nextLine());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->request, c.requestField);
    EXPECT_EQ(rec->status, std::to_string(c.status));
  }
}

// ---- access log ----

struct RecordCase {
  std::string request;
  // True for exactly the HEAD requests, whose responses announce a length but carry no body.
  bool head;
  const char* user;
  const char* requestField;
  // Status and byte count are kept as text and compared with the fields as written, so a leading
  // zero or another change of format would show.
  const char* status;
  const char* bytes;
  const char* referer;
  const char* agent;
  const char* note;
};

// Its length appears as "5000" in the three big.bin cases below, so the two have to change
// together.
const std::string BIG(5000, 'b');

// In the user field a space and the square brackets become \x20, \x5B and \x5D, since they would
// otherwise look like the field separator or the frame of the time stamp; slash, colon and plus
// stay. Example: `al%69ce:pw` decodes %69 to `i`, loses the password and is logged as `alice`.
const RecordCase RECORD_CASES[] = {
    {get("/hello.txt"), false, "-", "GET /hello.txt HTTP/1.1", "200", "6", "", "",
     "a file: its size; no Referer or User-Agent gives \"\" \"\""},
    {get("/missing.txt"), false, "-", "GET /missing.txt HTTP/1.1", "404", "0", "", "",
     "a failed lookup: 404 and 0"},
    {get("/empty.txt"), false, "-", "GET /empty.txt HTTP/1.1", "200", "0", "", "",
     "an empty file: 200 and 0"},
    {"HEAD /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", true, "-", "HEAD /hello.txt HTTP/1.1",
     "200", "6", "", "", "HEAD logs the full length"},
    {"HEAD /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n", true, "-", "HEAD /big.bin HTTP/1.1",
     "200", "5000", "", "", "HEAD of a long file"},
    {get("/big.bin"), false, "-", "GET /big.bin HTTP/1.1", "200", "5000", "", "",
     "a chunked body: recorded before the last chunk"},
    {"GET /hello.txt HTTP/1.0\r\n\r\n", false, "-", "GET /hello.txt HTTP/1.0", "200", "6", "", "",
     "HTTP/1.0"},
    {"GET /big.bin HTTP/1.0\r\n\r\n", false, "-", "GET /big.bin HTTP/1.0", "200", "5000", "", "",
     "HTTP/1.0, a body up to the close"},
    {get("/a%20b.txt?x=1"), false, "-", "GET /a b.txt HTTP/1.1", "200", "2", "", "",
     "decoded path, no query"},
    {get("http://alice@localhost/hello.txt"), false, "alice", "GET /hello.txt HTTP/1.1", "200", "6",
     "", "", "the user name of an absolute URL"},
    {get("http://al%69ce:pw@localhost/hello.txt"), false, "alice", "GET /hello.txt HTTP/1.1", "200",
     "6", "", "", "percent-decoded, without the password"},
    {get("http://a%20b@localhost/hello.txt"), false, R"(a\x20b)", "GET /hello.txt HTTP/1.1", "200",
     "6", "", "", "a space in the user name cannot shift the fields"},
    {get("http://-%20%5b01%2fJan%2f2000%3a00%3a00%3a00%20%2b0000@localhost/hello.txt"), false,
     R"(-\x20\x5B01/Jan/2000:00:00:00\x20+0000)", "GET /hello.txt HTTP/1.1", "200", "6", "", "",
     "a user name cannot forge the time stamp"},
    {get("http://localhost/hello.txt"), false, "-", "GET /hello.txt HTTP/1.1", "200", "6", "", "",
     "an absolute URL without user name"},
    {get("/hello.txt", "Authorization: Basic YWxpY2U6cHc=\r\n"), false, "-",
     "GET /hello.txt HTTP/1.1", "200", "6", "", "", "the Authorization header is not used"},
    {get("/hello.txt", "Referer: http://example.test/from\r\nUser-Agent: agent/1.0\r\n"), false,
     "-", "GET /hello.txt HTTP/1.1", "200", "6", "http://example.test/from", "agent/1.0",
     "Referer and User-Agent"},
    {get("/hello.txt", "User-Agent: first\r\nReferer: r1\r\nUser-Agent: second\r\nReferer: r2\r\n"),
     false, "-", "GET /hello.txt HTTP/1.1", "200", "6", "r1", "first",
     "sent twice: the first value"},
    {get("/hello.txt", "referer: lower\r\nUSER-AGENT: upper\r\n"), false, "-",
     "GET /hello.txt HTTP/1.1", "200", "6", "lower", "upper", "names without case"},
    {get("/hello.txt", "User-Agent: say \"hi\" \\o/\r\n"), false, "-", "GET /hello.txt HTTP/1.1",
     "200", "6", "", R"(say \"hi\" \\o/)", "quote and backslash escaped"},
    {get("/hello.txt", "User-Agent: tab\there\r\n"), false, "-", "GET /hello.txt HTTP/1.1", "200",
     "6", "", R"(tab\x09here)", "a tab as \\x09"},
    {"POST /hello.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", false, "-",
     "POST /hello.txt HTTP/1.1", "200", "6", "", "", "POST answered like GET"},
    {"BREW /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", false, "-", "BREW /hello.txt HTTP/1.1",
     "200", "6", "", "", "any method token"},
};

TEST(AccessLog, RecordsEveryFieldOfAnExchange) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ASSERT_TRUE(dir.writeFile("empty.txt", ""));
  ASSERT_TRUE(dir.writeFile("a b.txt", "ab"));
  ASSERT_TRUE(dir.writeFile("big.bin", BIG));
  // Fixes the zone, so the " +0000" check below does not depend on the machine's setting.
  ServerProcess server = serve(dir, {}, {"TZ=UTC"});
  ASSERT_TRUE(server.running());
  LogTail accessLog(dir, "logs/access.log");

  for (const RecordCase& c : RECORD_CASES) {
    SCOPED_TRACE(c.note);
    const Response r = exchange(server.port(), c.request, c.head);
    EXPECT_EQ(std::to_string(r.status), c.status);
    const std::string line = accessLog.nextLine();
    const std::optional<AccessRecord> rec = parseRecord(line);
    // Fatal, as `rec` is dereferenced from here on; the message shows the raw line that did not
    // parse.
    ASSERT_TRUE(rec.has_value()) << printable(line);
    EXPECT_EQ(rec->addr, "127.0.0.1");
    EXPECT_EQ(rec->ident, "-");
    EXPECT_EQ(rec->user, c.user);
    EXPECT_TRUE(rec->stamp.ends_with(" +0000")) << rec->stamp;
    const std::optional<long> skew = stampSkew(rec->stamp);
    ASSERT_TRUE(skew.has_value()) << rec->stamp;
    EXPECT_LE(*skew, MAX_SKEW_SECONDS) << rec->stamp;
    EXPECT_EQ(rec->request, c.requestField);
    EXPECT_EQ(rec->status, c.status);
    EXPECT_EQ(rec->bytes, c.bytes);
    EXPECT_EQ(rec->referer, c.referer);
    EXPECT_EQ(rec->agent, c.agent);
  }
}

// Breaks the connection after the first bytes of a long body and expects one record with status
// 200 and a byte count below the file's size: the status had been sent, the rest of the body had
// not.
TEST(AccessLog, ClientGoneMidBodyLeavesTheBytesWritten) {
  constexpr std::size_t SIZE = 32u << 20;  // far more than the socket buffers hold
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("huge.bin", std::string(SIZE, 'h')));
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());
  {
    // The inner block closes the connection at its end, before the wait for the record starts.
    Conn conn = connectTo("127.0.0.1", server.port());
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(conn.send(get("/huge.bin")));
    // Receiving the status line proves that the answer is under way, so the reset strikes during
    // the body and not before the request is handled.
    EXPECT_TRUE(conn.recvSome(DEFAULT_TIMEOUT).starts_with("HTTP/1.1 200 OK\r\n"));
    const linger reset{1, 0};  // the close resets the connection
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // The record comes once the server's write has failed; wait for it, bounded.
  std::string log;
  // No complete response exists to synchronise on here, so the log is polled: 1000 steps of 10 ms,
  // about ten seconds at most.
  for (int step = 0; step < 1000 && log.empty(); ++step) {
    log = dir.readFile("logs/access.log").value_or("");
    if (log.empty()) std::this_thread::sleep_for(Millis(10));
  }
  const std::vector<std::string> records = lines(log);
  ASSERT_EQ(records.size(), 1u) << printable(log);
  const std::optional<AccessRecord> rec = parseRecord(records[0]);
  ASSERT_TRUE(rec.has_value()) << printable(records[0]);
  EXPECT_EQ(rec->status, "200");
  EXPECT_LT(std::stoull(rec->bytes), SIZE);
  // Writing to a reset connection raises SIGPIPE, which by default ends the process, so a server
  // still running has dealt with it.
  EXPECT_TRUE(server.running());
}

TEST(AccessLog, RecordsTheClientAddress) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());
  LogTail accessLog(dir, "logs/access.log");
  // IPv4 is tested on any machine, IPv6 where the loopback can be used. The address is logged
  // bare, `::1` without brackets or port, and so equals the host string.
  std::vector<std::string> hosts{"127.0.0.1"};
  if (canUseIpv6Loopback()) hosts.push_back("::1");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    const Response r = exchange(server.port(), get("/hello.txt"), false, host);
    EXPECT_EQ(r.status, 200);
    const std::optional<AccessRecord> rec = parseRecord(accessLog.nextLine());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->addr, host);
  }
  // Comes after the loop, so the IPv4 checks have already run when the test is marked as skipped.
  if (hosts.size() == 1) GTEST_SKIP() << "no IPv6 loopback on this machine";
}

TEST(AccessLog, StampsTheTimeInTheServersZone) {
  const struct {
    const char* tz;
    const char* offset;
  } zones[] = {{"TZ=UTC", "+0000"},
               {"TZ=<+0530>-5:30", "+0530"},
               {"TZ=<-0230>2:30", "-0230"},
               {"TZ=<+14>-14", "+1400"}};
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  // Shared by the servers of all four zones, which write to the same folder one after another. A
  // server that truncated the log at its start would make nextLine() fail.
  LogTail accessLog(dir, "logs/access.log");
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    // The zone is part of the environment given at start, so each one needs a server of its own.
    ServerProcess server = serve(dir, {}, {z.tz});
    ASSERT_TRUE(server.running());
    const Response r = exchange(server.port(), get("/hello.txt"));
    EXPECT_EQ(r.status, 200);
    const std::optional<AccessRecord> rec = parseRecord(accessLog.nextLine());
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->stamp.ends_with(std::string(" ") + z.offset)) << rec->stamp;
    // The check of the ending covers the offset alone. Reading the stamp back through that offset
    // shows that the clock fields belong to it, so UTC fields with +0530 behind them would be
    // 19800 seconds off.
    const std::optional<long> skew = stampSkew(rec->stamp);
    ASSERT_TRUE(skew.has_value()) << rec->stamp;
    EXPECT_LE(*skew, MAX_SKEW_SECONDS) << rec->stamp;
  }
}

// Answers the HTTP layer gives itself never reach the handler, so they leave no record. After
// each, a marker exchange must be the only thing either log gained.
struct UnloggedCase {
  std::string request;
  bool head;
  int status;
  const char* note;
};

// The redirect cases name files that exist or not, and neither kind may be logged. In the last
// case the header value alone is MAX_HEAD_BYTES long, so the head with its other bytes is over the
// limit.
const UnloggedCase UNLOGGED_CASES[] = {
    {get("/a/../hello.txt"), false, 301, "a \"..\" segment"},
    {get("/./hello.txt"), false, 301, "a \".\" segment"},
    {get("//hello.txt"), false, 301, "a doubled slash"},
    {"HEAD /x/../missing.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", true, 301, "HEAD redirected"},
    {"CONNECT localhost:80 HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 301, "CONNECT host:port"},
    {"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 200, "OPTIONS *"},
    {"GET * HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 400, "another method with *"},
    {"GET /hello.txt HTTP/1.1\r\n\r\n", false, 400, "no Host"},
    {"GET /a%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", false, 400, "a bad escape"},
    {"GET /hello.txt HTTP/2.0\r\nHost: localhost\r\n\r\n", false, 505, "version 2"},
    {"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", false, 501,
     "an unknown transfer coding"},
    {"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nExpect: nothing\r\n\r\n", false, 417,
     "an unknown expectation"},
    {"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
         std::string(quillo::http::MAX_HEAD_BYTES, 'x') + "\r\n\r\n",
     false, 431, "a head over the size limit"},
};

// Follows each such answer with a request for a missing file, because a 404 writes to both logs.
// Any line left by the answer before it would turn up beside the marker's and break the exact
// comparisons.
TEST(AccessLog, NoRecordForAnswersOfTheHttpLayer) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());
  LogTail accessLog(dir, "logs/access.log");
  LogTail errorLog(dir, "logs/error.log");
  int marker = 0;
  for (const UnloggedCase& c : UNLOGGED_CASES) {
    SCOPED_TRACE(c.note);
    const Response r = exchange(server.port(), c.request, c.head);
    // At most 200 bytes of the response are printed when the status is wrong.
    EXPECT_EQ(r.status, c.status) << printable(r.raw.substr(0, 200));
    // A new name each time ties the lines to this very case, so a leftover from an earlier marker
    // cannot pass for the current one.
    const std::string name = "marker-" + std::to_string(++marker) + ".txt";
    EXPECT_EQ(exchange(server.port(), get("/" + name)).status, 404);
    EXPECT_EQ(errorLog.next(), "stat " + name + ": no such file or directory\n");
    const std::optional<AccessRecord> rec = parseRecord(accessLog.nextLine());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->request, "GET /" + name + " HTTP/1.1");
  }
}

// ---- concurrency ----

TEST(AccessLog, ConcurrentConnectionsWriteWholeRecords) {
  // Client t asks for t, t+64, t+128 and so on, so the clients share the numbers below REQUESTS
  // without overlap: the first 16 send 32 requests and the other 48 send 31, which makes 2000. As
  // 64 is even, a client's numbers are all even or all odd.
  constexpr int CONNECTIONS = 64;
  constexpr int REQUESTS = 2000;
  TempDir dir;
  // Even numbers name files, odd ones are missing, so error.log is written concurrently too.
  const auto body = [](int k) { return "file " + std::to_string(k) + "\n"; };
  for (int k = 0; k < REQUESTS; k += 2) {
    ASSERT_TRUE(dir.writeFile("c/" + std::to_string(k) + ".txt", body(k)));
  }
  ServerProcess server = serve(dir);
  ASSERT_TRUE(server.running());

  std::atomic<int> answered{0};
  // Must be reached by every thread, a failed connection included. The thread therefore arrives
  // before it checks the connection; leaving earlier would keep the others waiting forever.
  std::latch allConnected(CONNECTIONS);
  std::vector<std::thread> clients;
  for (int t = 0; t < CONNECTIONS; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and lives until after the joins below.
    clients.emplace_back([&, t] {
      Conn conn = connectTo("127.0.0.1", server.port());
      // All connections are open before the first request, so they overlap.
      allConnected.arrive_and_wait();
      if (!conn.valid()) {
        ADD_FAILURE() << "connection " << t << " failed";
        return;
      }
      for (int k = t; k < REQUESTS; k += CONNECTIONS) {
        const std::string path = "/c/" + std::to_string(k) + ".txt";
        // A failed send or read ends the client without a message of its own; the total in
        // `answered` then falls short and fails the test.
        if (!conn.send(get(path, "User-Agent: client-" + std::to_string(t) + "\r\n"))) return;
        const std::optional<Response> r = conn.readResponse();
        if (!r) return;
        const int want = k % 2 == 0 ? 200 : 404;
        if (r->status != want || r->body != (k % 2 == 0 ? body(k) : "")) {
          ADD_FAILURE() << path << ": " << printable(r->raw);
        }
        // Counts complete responses, right or wrong, since a wrong one has already been reported
        // above.
        ++answered;
      }
    });
  }
  // After the joins every client has finished, so the logs can be read without further waiting.
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(answered.load(), REQUESTS);

  const std::vector<std::string> records = lines(dir.readFile("logs/access.log").value_or(""));
  EXPECT_EQ(records.size(), static_cast<std::size_t>(REQUESTS));
  std::map<int, int> seen;
  const std::regex REQUEST_FIELD(R"(^GET /c/(\d+)\.txt HTTP/1\.1$)");
  for (const std::string& line : records) {
    const std::optional<AccessRecord> rec = parseRecord(line);
    // Reports the broken line and goes on, so that one run shows the damage in the whole log.
    if (!rec) {
      ADD_FAILURE() << "not a whole record: " << printable(line);
      continue;
    }
    std::smatch m;
    if (!std::regex_match(rec->request, m, REQUEST_FIELD)) {
      ADD_FAILURE() << "unexpected request field: " << rec->request;
      continue;
    }
    const int k = std::stoi(m[1]);
    ++seen[k];
    EXPECT_EQ(rec->status, k % 2 == 0 ? "200" : "404") << line;
    // The size of the generated text: `file 10` and its newline are 8 bytes. A missing file is
    // recorded with 0.
    EXPECT_EQ(rec->bytes, k % 2 == 0 ? std::to_string(body(k).size()) : "0") << line;
    // The remainder gives back the client that sent the number: 130 is 2 + 2 * 64, so client 2. A
    // record mixed from two connections would pair a number with the wrong agent.
    EXPECT_EQ(rec->agent, "client-" + std::to_string(k % CONNECTIONS)) << line;
  }
  int once = 0;
  // Indexing the map yields 0 for a number without a record, so missing and repeated numbers both
  // fail to count. The total alone could hide one of each.
  for (int k = 0; k < REQUESTS; ++k) once += seen[k] == 1 ? 1 : 0;
  EXPECT_EQ(once, REQUESTS) << "requests without exactly one record";

  const std::vector<std::string> errors = lines(dir.readFile("logs/error.log").value_or(""));
  // The set below ignores repetitions, so this count is needed too: 1000 lines that yield the 1000
  // expected texts leave no room for a duplicate. Order is not checked, because it depends on how
  // the threads interleave.
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(REQUESTS / 2));
  std::set<std::string> expectedErrors;
  for (int k = 1; k < REQUESTS; k += 2) {
    expectedErrors.insert("stat c/" + std::to_string(k) + ".txt: no such file or directory");
  }
  EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()), expectedErrors);
  EXPECT_EQ(diagnostics(server), std::vector<std::string>{});
}

}  // namespace

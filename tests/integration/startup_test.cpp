// Start-up and command line, seen from outside: the built binary, its output streams, its exit
// status and the sockets it listens on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "support/harness.h"

namespace {

using namespace quillo::testing;

// The remaining expectations come from makeQuilloParser() itself, so this literal is what pins the
// wording. A changed usage line could alter the parser and the binary together, and comparing
// those two would still pass.
const std::string USAGE_FIRST_LINE =
    R"(usage: quillo [-h|--help] [-p|--port "<value>"] [-l|--logs-folder "<value>"])";

// The regex that matches the start-up line for this port text exactly.
std::regex startupLine(const std::string& portText) {
  // Puts a backslash before each regex metacharacter, so "+8040" becomes "\+8040" and matches a
  // literal plus. LOG_STAMP goes in unescaped because it is itself a pattern. An empty port text
  // gives a line that ends right after "port ".
  static const std::regex SPECIAL(R"([.^$|()\[\]{}*+?\\])");
  return std::regex("^" + LOG_STAMP + "Server started on port " +
                    std::regex_replace(portText, SPECIAL, R"(\$&)") + "$");
}

// A listening socket that holds a port, so quillo cannot take it.
class PortHolder {
 public:
  // `family` AF_INET6 holds [::] for both families; AF_INET holds 127.0.0.1. With `reusePort`
  // the holder would let any later socket of this user with SO_REUSEPORT share the port.
  explicit PortHolder(int family, bool reusePort = false)
      : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed storage leaves the port at 0, so bind lets the kernel pick one.
    sockaddr_storage addr{};
    socklen_t len = 0;
    const int on = 1;
    if (reusePort) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (family == AF_INET6) {
      // Switched off explicitly because the default is a system setting; with it on, the holder
      // would leave the port open to IPv4.
      const int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_any;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    // Every failure ends here, also that of socket(), since bind rejects descriptor -1. port_ then
    // stays 0, which the test reads as "cannot hold a port" and skips.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0) {
      return;
    }
    // getsockname takes the buffer size in and gives the address size out, so the length is reset
    // to the full storage first. The call reveals the port that the kernel picked.
    len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the first close would already release the
  // port.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The empty line ends the request head. "Connection: close" asks the server to end the connection
// after its answer, so no test leaves one idle.
std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// ---- help ----

struct HelpCase {
  std::vector<std::string> args;
  const char* note;
};
// GoogleTest prints a parameter through this operator in its messages; without it a failing case
// would show up as raw bytes.
std::ostream& operator<<(std::ostream& os, const HelpCase& c) {
  return os << c.note;
}

class HelpTest : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpTest, PrintsHelpAndExitsWithoutServing) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.start(GetParam().args, dir.path()));
  // Empty when the process is still running at the timeout, so the assertion has to come before
  // the value is read.
  const std::optional<int> status = server.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running after help; stderr: " << server.stderrText();
  EXPECT_EQ(*status, 0);
  const std::string out = server.stdoutText();
  EXPECT_EQ(out, quillo::cli::makeQuilloParser().helpText());
  // Compared with the literal as well, so that the parser's own text is not the sole witness.
  EXPECT_EQ(out.substr(0, USAGE_FIRST_LINE.size() + 1), USAGE_FIRST_LINE + "\n");
  // The byte count is pinned too: an edit that changes the length of the help text has to change
  // this number.
  EXPECT_EQ(out.size(), 194u);
  // No start-up line: it would come before listening.
  EXPECT_EQ(server.stderrText(), "");
}

// Test names may not contain spaces, so the notes cannot serve as names and the index does:
// "Case0", "Case1" and so on. A case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Startup, HelpTest,
    ::testing::Values(HelpCase{{"-h"}, "short form"}, HelpCase{{"--help"}, "long form"},
                      HelpCase{{"foo", "-h"}, "help wins over unknown arguments"},
                      HelpCase{{"-p", "-h"}, "help pass runs before -p takes -h as its value"},
                      HelpCase{{"-l=/home/me/logs"}, "the letter h after a single dash"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- serving ----

TEST(Startup, AnnouncesThePortOnStandardError) {
  // Declared before the server on purpose: destruction runs in reverse, so the process is stopped
  // before its working directory is removed.
  TempDir dir;
  ServerProcess server = startServing(dir);
  // startServing hands back its object even when the start failed, with the failure already
  // recorded; this assertion ends the test there.
  ASSERT_TRUE(server.running());
  // No wait is needed: the line is written before listening, and startServing has already seen the
  // port accept a connection.
  const std::vector<std::string> errLines = lines(server.stderrText());
  ASSERT_EQ(errLines.size(), 1u) << server.stderrText();
  EXPECT_TRUE(std::regex_match(errLines[0], startupLine(std::to_string(server.port()))))
      << errLines[0];
  EXPECT_EQ(server.stdoutText(), "");
}

TEST(Startup, UnknownArgumentPrintsUsageAndStillServes) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ServerProcess server = startServing(dir, {"foo"});
  ASSERT_TRUE(server.running());
  // The complaint and the usage text belong on standard output, while standard error keeps the
  // start-up line.
  EXPECT_EQ(server.stdoutText(),
            "unknown arguments foo\n" + quillo::cli::makeQuilloParser().usage());
  // 22 is the length of "unknown arguments foo" with its newline; the final 1 is the newline after
  // the usage line.
  EXPECT_EQ(server.stdoutText().substr(0, 22 + USAGE_FIRST_LINE.size() + 1),
            "unknown arguments foo\n" + USAGE_FIRST_LINE + "\n");
  const Response r = exchange(server.port(), get("/hello.txt"));
  EXPECT_EQ(r.status, 200) << printable(r.raw);
  EXPECT_EQ(r.body, "hello\n");
}

TEST(Startup, ServesIpv4AndIpv6LoopbackOnOnePort) {
  if (!canUseIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ServerProcess server = startServing(dir);
  ASSERT_TRUE(server.running());
  // Both addresses use the same port number, so a server bound to a single family would fail one
  // of the two rounds.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    const Response r = exchange(server.port(), get("/hello.txt"), false, host);
    EXPECT_EQ(r.status, 200) << host << ": " << printable(r.raw);
    EXPECT_EQ(r.body, "hello\n") << host;
  }
}

// Spellings of the port option: each listens on the port and announces the text as given.
struct PortCase {
  std::vector<std::string> args;  // "N" stands for the port number
  const char* portText;           // as announced; "N" stands for the port number
  // True where the arguments also make quillo print to standard output; the test checks merely
  // whether that stream is empty, not its text.
  bool usageExpected;
  const char* note;
};
std::ostream& operator<<(std::ostream& os, const PortCase& c) {
  return os << c.note;
}

class PortSpellingTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortSpellingTest, ListensOnThePort) {
  TempDir dir;
  // Picked here and not by startServing, because the spelling under test has to carry the number
  // itself.
  const int port = freePort();
  ASSERT_NE(port, 0);
  // Replaces the first N alone. With port 40123, "--port=N" becomes "--port=40123" and "+N"
  // becomes "+40123", while "-p" and "1" pass through unchanged.
  const auto fill = [&](std::string text) {
    const std::size_t at = text.find('N');
    if (at != std::string::npos) text.replace(at, 1, std::to_string(port));
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) args.push_back(fill(a));
  ServerProcess server;
  ASSERT_TRUE(server.start(args, dir.path()));
  ASSERT_TRUE(server.waitForPort(port)) << "stderr: " << server.stderrText();
  const std::vector<std::string> errLines = lines(server.stderrText());
  ASSERT_EQ(errLines.size(), 1u) << server.stderrText();
  // The announced text goes through the same fill, so a leading plus must reappear in the line
  // although the port listened on is the plain number.
  EXPECT_TRUE(std::regex_match(errLines[0], startupLine(fill(GetParam().portText)))) << errLines[0];
  // Compares two truth values: the output must be empty exactly when no usage text is expected.
  EXPECT_EQ(server.stdoutText().empty(), !GetParam().usageExpected) << server.stdoutText();
  // The list has to hold this one port and no other, so with "-p N -p 1" it also shows that port 1
  // was not opened.
  EXPECT_EQ(listeningPorts(server.pid()), std::vector<int>{port});
}

INSTANTIATE_TEST_SUITE_P(
    Startup, PortSpellingTest,
    ::testing::Values(PortCase{{"-p", "N"}, "N", false, "short option, separate value"},
                      PortCase{{"--port", "N"}, "N", false, "long option, separate value"},
                      PortCase{{"--port=N"}, "N", false, "long option with ="},
                      PortCase{{"-p=N"}, "N", false, "short option with ="},
                      PortCase{{"-p", "+N"}, "+N", false, "a leading plus is allowed"},
                      PortCase{{"-l", "-p", "N"}, "N", false, "-l takes -p, then -p takes N"},
                      PortCase{{"-p", "N", "-p", "1"}, "N", true, "the first value stays"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Startup, PortOptionWithoutValueLetsTheSystemChoose) {
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.start({"-p"}, dir.path()));
  // The log folder is empty here, so the logs would go to the file-system root: no request is
  // sent, connections alone show that it serves.
  std::vector<int> ports;
  // The port is unknown beforehand, so waitForPort cannot help. The loop watches the process's
  // listening sockets until one appears, the process ends or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + DEFAULT_TIMEOUT;
  while (ports.empty() && server.running() && std::chrono::steady_clock::now() < deadline) {
    ports = listeningPorts(server.pid());
    if (ports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ports.size(), 1u) << "stderr: " << server.stderrText();
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(server.stdoutText(),
            "not enough arguments for -p|--port\n" + quillo::cli::makeQuilloParser().usage());
  const std::vector<std::string> errLines = lines(server.stderrText());
  ASSERT_EQ(errLines.size(), 1u) << server.stderrText();
  // Without a value the port text is empty: the line announces nothing after "port ", not the
  // number the system chose.
  EXPECT_TRUE(std::regex_match(errLines[0], startupLine(""))) << errLines[0];
  EXPECT_TRUE(connectTo("127.0.0.1", ports[0]).valid());
  if (canUseIpv6Loopback()) {
    EXPECT_TRUE(connectTo("::1", ports[0]).valid());
  }
  // The probe connections were closed at the end of their statements, so this also shows that a
  // client leaving without a request does not end the server.
  EXPECT_TRUE(server.running());
}

TEST(Startup, DefaultsToPort8040AndTheLogsFolder) {
  // Port 8040 itself must be free; skip rather than fight another program for it.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address stays zero, which is the IPv6 wildcard. With IPV6_V6ONLY off, the trial bind
  // collides with listeners of either family.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8040);
  const int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Connections of an earlier run may linger in TIME_WAIT; only a listener counts as in use.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A failed socket() makes bind fail too, so a machine without IPv6 skips this test. The socket
  // never listens and is closed at once, leaving the port to quillo.
  const bool free8040 = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (!free8040) GTEST_SKIP() << "port 8040 is in use";

  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  ServerProcess server;
  ASSERT_TRUE(server.start({}, dir.path()));
  ASSERT_TRUE(server.waitForPort(8040)) << "stderr: " << server.stderrText();
  EXPECT_EQ(listeningPorts(server.pid()), std::vector<int>{8040});
  const std::vector<std::string> errLines = lines(server.stderrText());
  ASSERT_EQ(errLines.size(), 1u) << server.stderrText();
  EXPECT_TRUE(std::regex_match(errLines[0], startupLine("8040"))) << errLines[0];
  EXPECT_EQ(server.stdoutText(), "");
  const Response r = exchange(8040, get("/hello.txt"));
  EXPECT_EQ(r.status, 200) << printable(r.raw);
  // The record is appended before the response is complete on the wire.
  const std::optional<std::string> log = dir.readFile("logs/access.log");
  ASSERT_TRUE(log.has_value());
  // 200 is the status and 6 the size of the body, "hello" plus its newline.
  EXPECT_NE(log->find("\"GET /hello.txt HTTP/1.1\" 200 6"), std::string::npos) << *log;
}

// ---- failing to listen ----

struct TakenCase {
  int family;
  // Sets SO_REUSEPORT on the holder's socket, which permits sharing if the later socket sets it as
  // well.
  bool reusePort;
  const char* note;
};
std::ostream& operator<<(std::ostream& os, const TakenCase& c) {
  return os << c.note;
}

class TakenPortTest : public ::testing::TestWithParam<TakenCase> {};

TEST_P(TakenPortTest, ReportsTheFailureAndExitsWithOne) {
  // Has to live until the server has exited: its destructor releases the port.
  PortHolder holder(GetParam().family, GetParam().reusePort);
  if (holder.port() == 0) GTEST_SKIP() << "cannot hold a port for " << GetParam().note;
  const std::string port = std::to_string(holder.port());
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.start({"-p", port}, dir.path()));
  const std::optional<int> status = server.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running on a taken port; stderr: "
                                  << server.stderrText();
  EXPECT_EQ(*status, 1);
  const std::vector<std::string> errLines = lines(server.stderrText());
  // Two lines, because the port is announced before the attempt to listen: the announcement
  // appears even though the attempt fails.
  ASSERT_EQ(errLines.size(), 2u) << server.stderrText();
  EXPECT_TRUE(std::regex_match(errLines[0], startupLine(port))) << errLines[0];
  // The port is plain digits here, so it can go into the pattern without escaping.
  EXPECT_TRUE(std::regex_match(errLines[1], std::regex("^" + LOG_STAMP + "listen tcp :" + port +
                                                       ": bind: address already in use$")))
      << errLines[1];
}

INSTANTIATE_TEST_SUITE_P(Startup, TakenPortTest,
                         ::testing::Values(TakenCase{AF_INET6, false, "IPv6 wildcard, dual-stack"},
                                           TakenCase{AF_INET, false, "IPv4 loopback only"},
                                           TakenCase{AF_INET6, true, "held with SO_REUSEPORT"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Startup, SecondServerOnTheSamePortFailsAndTheFirstServesOn) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("hello.txt", "hello\n"));
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerProcess first;
  ASSERT_TRUE(first.start({"-p", std::to_string(port)}, dir.path()));
  // The first server must be listening before the second starts, or either of them could win the
  // port.
  ASSERT_TRUE(first.waitForPort(port)) << first.stderrText();
  ServerProcess second;
  ASSERT_TRUE(second.start({"-p", std::to_string(port)}, dir.path()));
  const std::optional<int> status = second.waitExit();
  // An empty status means that the second server was still running at the timeout, hence the
  // message.
  ASSERT_TRUE(status.has_value()) << "two servers share port " << port;
  EXPECT_EQ(*status, 1);
  const std::vector<std::string> errLines = lines(second.stderrText());
  ASSERT_EQ(errLines.size(), 2u) << second.stderrText();
  EXPECT_TRUE(std::regex_match(errLines[1],
                               std::regex("^" + LOG_STAMP + "listen tcp :" + std::to_string(port) +
                                          ": bind: address already in use$")))
      << errLines[1];
  // The qualification is needed. port is an lvalue here, and the std::string argument makes lookup
  // find std::exchange too, which would match better than a function taking a string_view.
  // Elsewhere the port is a temporary, which std::exchange cannot take.
  EXPECT_EQ(quillo::testing::exchange(port, get("/hello.txt")).status, 200);
  EXPECT_TRUE(first.running());
}

struct BadPortCase {
  const char* port;
  const char* note;
};
std::ostream& operator<<(std::ostream& os, const BadPortCase& c) {
  return os << c.note;
}

class BadPortTest : public ::testing::TestWithParam<BadPortCase> {};

TEST_P(BadPortTest, ReportsTheFailureAndExitsWithOne) {
  const std::string port = GetParam().port;
  TempDir dir;
  ServerProcess server;
  ASSERT_TRUE(server.start({"-p", port}, dir.path()));
  const std::optional<int> status = server.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << server.stderrText();
  EXPECT_EQ(*status, 1);
  const std::vector<std::string> errLines = lines(server.stderrText());
  ASSERT_EQ(errLines.size(), 2u) << server.stderrText();
  // The text is announced as given, before it is known to be unusable, so even "notaport" appears
  // in this line.
  EXPECT_TRUE(std::regex_match(errLines[0], startupLine(port))) << errLines[0];
  // The failure line names the port text it could not use.
  EXPECT_TRUE(std::regex_search(errLines[1], std::regex("^" + LOG_STAMP + "listen tcp")))
      << errLines[1];
  // A plain search, so characters in the text have no regex meaning.
  EXPECT_NE(errLines[1].find(port), std::string::npos) << errLines[1];
}

// 65536 is one above 65535, the largest port that fits in 16 bits. "-1" also shows that -p takes a
// value that starts with a dash.
INSTANTIATE_TEST_SUITE_P(Startup, BadPortTest,
                         ::testing::Values(BadPortCase{"notaport", "no such service name"},
                                           BadPortCase{"65536", "above the port range"},
                                           BadPortCase{"-1", "below the port range"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace

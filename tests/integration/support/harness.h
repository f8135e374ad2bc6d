// Integration-test support: temporary trees, the quillo binary as a child process, and a raw
// HTTP client. Every wait is bounded; a missed deadline fails the running test with a message
// and returns, so no test can hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillo::testing {

using Millis = std::chrono::milliseconds;
inline constexpr Millis DEFAULT_TIMEOUT{10'000};

// The server the tests start: $QUILLO_TEST_BINARY when set, so that the same tests can check
// another build (the release one), else the binary built beside them.
const std::string& quilloBinary();

// Milliseconds until `deadline` for poll(): 0 once it has passed, at most a minute.
int msLeft(std::chrono::steady_clock::time_point deadline);

// A fresh directory under /tmp, removed with everything inside it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relPath.
  std::string path(std::string_view relPath) const;

  // Each returns false, and records a test failure, when the call does not succeed.
  // Parent directories are created as needed.
  bool writeFile(std::string_view relPath, std::string_view bytes, mode_t mode = 0644) const;
  bool mkdir(std::string_view relPath, mode_t mode = 0755) const;
  bool symlink(std::string_view target, std::string_view relPath) const;

  // The whole file, or nothing when it cannot be read.
  std::optional<std::string> readFile(std::string_view relPath) const;

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago (bound to port 0, read back, closed).
int freePort();

// The TCP ports that process `pid` is listening on, found through its socket descriptors.
std::vector<int> listeningPorts(pid_t pid);

// The descriptors open in process `pid`, over every descriptor table its threads hold: an event
// loop may keep a table of its own, which /proc/PID/fd (the main thread's) does not show.
// Threads that share a table count it once.
std::size_t descriptorCount(pid_t pid);
// Polls descriptorCount() until it is `wanted` or the deadline passed; the last count.
std::size_t waitForDescriptorCount(pid_t pid, std::size_t wanted, Millis timeout);

// One TCP socket of the network namespace process `pid` is in, from /proc/PID/net/tcp{,6}.
struct TcpSocket {
  std::string inode;  // as a descriptor names it: "socket:[inode]"
  std::string state;  // hex, "0A" for listening
  int localPort = 0;
  int remotePort = 0;
};
std::vector<TcpSocket> tcpSockets(pid_t pid);

// The quillo binary running as a child process. Stopped by its PID on destruction.
class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts quillo with `args` (without the program path) in directory `cwd`. `env` holds extra
  // "NAME=value" entries that override the inherited environment; `maxFiles` lowers both
  // RLIMIT_NOFILE limits. Standard input is /dev/null; standard output and standard error go
  // to private files. Returns false, with a test failure recorded, when the start fails.
  bool start(const std::vector<std::string>& args, const std::string& cwd,
             const std::vector<std::string>& env = {},
             std::optional<std::uint64_t> maxFiles = std::nullopt);
  // As start(), but standard error goes to a pipe that this side reads with readStderrUntil()
  // and may close with closeStderrReader(); stderrText() is then empty.
  bool startWithStderrPipe(const std::vector<std::string>& args, const std::string& cwd);

  // Words run in front of the binary's path by later starts, e.g. {"/usr/bin/unshare", "-m",
  // ...}: the launcher must end by executing its arguments in the same process, so pid() stays
  // the server's. The first word is an absolute path.
  void setLauncher(std::vector<std::string> words) { launcher_ = std::move(words); }
  // Lowers both RLIMIT_FSIZE limits to `bytes` for later starts; nothing leaves them as inherited.
  void setMaxFileSize(std::optional<std::uint64_t> bytes) { maxFileSize_ = bytes; }

  pid_t pid() const { return pid_; }
  // The port given to startServing(), else 0.
  int port() const { return port_; }
  void setPort(int port) { port_ = port; }

  std::string stdoutText() const;
  std::string stderrText() const;
  // Reads the standard-error pipe until it holds `needle`; all that was read, or nothing at the
  // deadline or the end of the stream. Records no failure.
  std::optional<std::string> readStderrUntil(std::string_view needle, Millis timeout);
  void closeStderrReader();

  // Until a connection to 127.0.0.1:port succeeds; false at the deadline or when the process
  // has ended first. Records no failure.
  bool waitForPort(int port, Millis timeout = DEFAULT_TIMEOUT);
  // Until standard error holds `needle`; false at the deadline or once the process has ended
  // without writing it. Records no failure.
  bool waitForStderr(std::string_view needle, Millis timeout = DEFAULT_TIMEOUT);
  // The exit code once the process has ended (128 + the signal number for a signal), or
  // nothing at the deadline. Records no failure.
  std::optional<int> waitExit(Millis timeout = DEFAULT_TIMEOUT);
  bool running();
  // SIGTERM, SIGKILL after 2 s, then reaps the process. Safe to call more than once.
  void stop();

 private:
  bool launch(const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env, std::optional<std::uint64_t> maxFiles,
              bool pipeStderr);
  void reapIfEnded();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
  int port_ = 0;
  int stderrReader_ = -1;
  std::unique_ptr<TempDir> outputDir_;
  std::vector<std::string> launcher_;
  std::optional<std::uint64_t> maxFileSize_;
};

// Starts `quillo -p PORT extraArgs...` in `dir` on a free port and waits until it accepts.
// A start that fails records a test failure; check with `server.running()` or HasFailure().
ServerProcess startServing(const TempDir& dir, const std::vector<std::string>& extraArgs = {});
// The same in any directory, with `env` and `maxFiles` as for ServerProcess::start.
ServerProcess startServingIn(const std::string& cwd, const std::vector<std::string>& extraArgs = {},
                             const std::vector<std::string>& env = {},
                             std::optional<std::uint64_t> maxFiles = std::nullopt);

// One HTTP response as it came off the wire.
struct Response {
  std::string raw;                                           // the exact bytes of this response
  std::string statusLine;                                    // without the CRLF
  int status = 0;                                            // 0 when no response could be read
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;                                          // decoded when chunked
  bool chunked = false;
  bool closeDelimited = false;  // the body ran until the server closed the connection

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

// Sends `bytes` on `fd` from a thread of its own, after `delay`, while the test reads; stops at
// the first failed send, and is joined on destruction.
class Sender {
 public:
  Sender(int fd, std::string bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

 private:
  std::string bytes_;
  std::thread thread_;
};

// A client connection. Bytes read past one response stay buffered for the next read.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`; false (and a test failure) when that fails or stalls.
  bool send(std::string_view bytes, Millis timeout = DEFAULT_TIMEOUT);
  // Half-closes the sending side.
  void shutdownWrite();
  // Whatever arrives first, buffered bytes included; empty at the deadline or after the peer
  // closed. Records no failure.
  std::string recvSome(Millis timeout);
  // Everything up to the peer's close; a test failure when the deadline comes first.
  std::string recvUntilClosed(Millis timeout = DEFAULT_TIMEOUT);
  // Exactly one response: the head, then a body framed by Content-Length, chunked coding or
  // the close; no body for HEAD (`isHead`), 1xx, 204 and 304. A test failure and nothing when
  // the response is incomplete at the deadline or malformed.
  std::optional<Response> readResponse(Millis timeout = DEFAULT_TIMEOUT, bool isHead = false);
  // True once a read saw the peer's close (or a reset).
  bool peerClosed() const { return peerClosed_; }
  // True when that close was a reset, not an end of stream.
  bool peerReset() const { return peerReset_; }

 private:
  enum class Fill { DATA, CLOSED, TIMEOUT };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool peerClosed_ = false;
  bool peerReset_ = false;
};

// Connects to host ("127.0.0.1" or "::1") at port; an invalid Conn when that fails.
// Records no failure, so tests can also assert that nothing listens. A `receiveBuffer` above 0
// is set before connecting, so that the server cannot push much ahead of what the test reads.
Conn connectTo(const std::string& host, int port, Millis timeout = DEFAULT_TIMEOUT,
               int receiveBuffer = 0);

// Connects, sends `request`, reads one response. On failure the response has status 0 and a
// test failure is recorded.
Response exchange(int port, std::string_view request, bool isHead = false,
                  const std::string& host = "127.0.0.1");

// The standard logger's date and time in front of every line on standard error, as a regex.
inline const std::string LOG_STAMP = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
// The lines of `text` without their newlines; an unterminated last one ends in "<no newline>".
std::vector<std::string> lines(const std::string& text);
// Whether this machine has an IPv6 loopback address to test on.
bool canUseIpv6Loopback();

// `raw` with the value of every "Date: " header line replaced by "<date>".
std::string withoutDate(std::string_view raw);
// True for an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT" naming a real day.
bool isImfFixdate(std::string_view value);
// `text` with CR and LF and other control bytes written visibly, for failure messages.
std::string printable(std::string_view text);

}  // namespace quillo::testing

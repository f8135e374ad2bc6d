/*
 * Starts quillo as a child process, talks to it over raw TCP sockets and reads back its output,
 * ports and descriptors for tests. A typical run goes from startServingIn() through freePort(),
 * fork and exec to waitForPort(), then connectTo(), Conn::send() and Conn::readResponse().
 * Deadlines are points on a steady clock, turned into poll timeouts by msLeft(). A Conn keeps
 * received bytes in one buffer that its reading methods share, so what one leaves there the next
 * one gets. Server output goes to files in a TempDir that is replaced at each start.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sys/eintr.h"
#include "text/ascii.h"

extern char** environ;

namespace quillo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Millis POLL_STEP{10};
constexpr std::size_t MESSAGE_EXCERPT = 2000;

std::string errnoText(int err) {
  return std::strerror(err);
}

// The limit counts input bytes before escaping, so the result can be longer than MESSAGE_EXCERPT;
// the total size is added when the text is cut.
std::string excerpt(std::string_view text) {
  if (text.size() <= MESSAGE_EXCERPT) return printable(text);
  return printable(text.substr(0, MESSAGE_EXCERPT)) + "...(" + std::to_string(text.size()) +
         " bytes)";
}

// Removes a tree even where a test took away the owner's permissions.
void removeTree(const fs::path& p) {
  std::error_code ec;
  // The status is that of the link itself, so a symlink to a directory is removed as a link and
  // its target is left alone.
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    // Listing a directory and unlinking its entries need the owner's read, write and search bits,
    // so they are added before the walk.
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    // The names are collected first, so that nothing is deleted from a directory while it is being
    // iterated.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    for (const fs::path& child : children) removeTree(child);
  }
  fs::remove(p, ec);
}

bool makeParents(const std::string& full) {
  std::error_code ec;
  const fs::path parent = fs::path(full).parent_path();
  fs::create_directories(parent, ec);
  if (ec) ADD_FAILURE() << "cannot create " << parent << ": " << ec.message();
  return !ec;
}

// A file that cannot be opened or read gives nullopt, while an empty file gives an empty string.
std::optional<std::string> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = sys::retryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Writes a failing stage and errno from the child to the parent, then ends the child.
// Only async-signal-safe calls: the child of a possibly threaded process.
[[noreturn]] void childFail(int reportFd, int stage) {
  // The stage is an index into STAGES in launch(), from 1 to 4. errno is copied before write() can
  // change it.
  const int report[2] = {stage, errno};
  [[maybe_unused]] const ssize_t n = ::write(reportFd, report, sizeof report);
  ::_exit(127);
}

}  // namespace

const std::string& quilloBinary() {
  // The environment is looked at once, on the first call; later changes to the variable have no
  // effect. An empty value counts as unset.
  static const std::string binary = [] {
    const char* chosen = std::getenv("QUILLO_TEST_BINARY");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : QUILLO_BINARY);
  }();
  return binary;
}

int msLeft(Clock::time_point deadline) {
  // Rounding up keeps a wait from turning into a busy loop: with 0.3 ms left this gives 1, not 0.
  // A deadline already past gives 0, which makes poll() check once without waiting, and a single
  // wait is capped at 60 seconds.
  const auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// ---- TempDir ----

TempDir::TempDir() {
  // mkdtemp() replaces the X's in place, so this has to be a writable array. On failure path_
  // stays empty, which launch() tests for and the destructor takes as nothing to remove.
  char pattern[] = "/tmp/quillo-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << errnoText(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string TempDir::path(std::string_view relPath) const {
  return path_ + "/" + std::string(relPath);
}

bool TempDir::writeFile(std::string_view relPath, std::string_view bytes, mode_t mode) const {
  const std::string full = path(relPath);
  if (!makeParents(full)) return false;
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "open " << full << ": " << errnoText(errno);
    return false;
  }
  // write() may take only part of the bytes, so the view shrinks by what was written until it is
  // empty.
  while (!bytes.empty()) {
    const ssize_t n = sys::retryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) {
      ADD_FAILURE() << "write " << full << ": " << errnoText(errno);
      ::close(fd);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The exact mode, whatever the umask.
  const bool ok = ::fchmod(fd, mode) == 0;
  if (!ok) ADD_FAILURE() << "chmod " << full << ": " << errnoText(errno);
  ::close(fd);
  return ok;
}

bool TempDir::mkdir(std::string_view relPath, mode_t mode) const {
  const std::string full = path(relPath);
  if (!makeParents(full)) return false;
  // The umask can take bits away from the mode given to mkdir(), so chmod() sets the wanted one
  // afterwards. A directory that already exists is a failure here, although missing parents are
  // created.
  if (::mkdir(full.c_str(), 0700) != 0 || ::chmod(full.c_str(), mode) != 0) {
    ADD_FAILURE() << "mkdir " << full << ": " << errnoText(errno);
    return false;
  }
  return true;
}

// The target is stored as given and need not exist; a relative one is resolved from the directory
// that holds the link.
bool TempDir::symlink(std::string_view target, std::string_view relPath) const {
  const std::string full = path(relPath);
  if (!makeParents(full)) return false;
  if (::symlink(std::string(target).c_str(), full.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << full << ": " << errnoText(errno);
    return false;
  }
  return true;
}

std::optional<std::string> TempDir::readFile(std::string_view relPath) const {
  return readWhole(path(relPath));
}

// ---- ports ----

int freePort() {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // A dual-stack wildcard socket gets a port free for IPv6 and IPv4 alike.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  // Reached when IPv6 sockets are unavailable or the wildcard bind failed. The address is cleared
  // first because it still holds the IPv6 form.
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = {};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ADD_FAILURE() << "cannot bind a port: " << errnoText(errno);
      if (fd >= 0) ::close(fd);
      return 0;
    }
  }
  // getsockname() takes the capacity of the buffer in len and replaces it with the size used, so
  // it must be the whole storage again here.
  len = sizeof addr;
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ::close(fd);
  if (port == 0) ADD_FAILURE() << "getsockname: " << errnoText(errno);
  return port;
}

// Joins two views of /proc: the descriptors say which socket inodes the process holds, and the TCP
// tables say which sockets listen and where. The tables cover the whole network namespace, so
// without the inode check other processes' ports would be included.
std::vector<int> listeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[256];
      const std::string link = proc + "/fd/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (text.starts_with("socket:[") && text.ends_with("]")) {
        // Cuts the number out of the link text: "socket:[4242]" has 13 characters, so 4 are taken
        // from offset 8, giving "4242". The same cut is applied to TcpSocket::inode below.
        inodes.insert(std::string(text.substr(8, text.size() - 9)));
      }
    }
    ::closedir(dir);
  }
  std::set<int> ports;
  for (const TcpSocket& s : tcpSockets(pid)) {
    // "0A" is how the kernel's table writes the LISTEN state. The set then merges an IPv4 and an
    // IPv6 listener on the same port into one entry.
    if (s.state == "0A" && inodes.contains(s.inode.substr(8, s.inode.size() - 9))) {
      ports.insert(s.localPort);
    }
  }
  return {ports.begin(), ports.end()};
}

std::size_t descriptorCount(pid_t pid) {
  // Threads are grouped by the table they hold (kcmp tells whether two share one): loops whose
  // tables list the same targets still hold tables of their own.
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> holders;
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    // A kcmp() result other than 0, an error included, makes the thread count as holder of its own
    // table. Three threads sharing a table of 10 descriptors add 10 to the count, not 30.
    const bool seen = std::any_of(holders.begin(), holders.end(), [&](pid_t other) {
      return ::syscall(SYS_kcmp, tid, other, KCMP_FILES, 0, 0) == 0;
    });
    if (seen) continue;
    holders.push_back(tid);
    std::error_code fdEc;
    for (auto it = std::filesystem::directory_iterator(task.path() / "fd", fdEc);
         it != std::filesystem::directory_iterator(); it.increment(fdEc)) {
      ++count;
    }
  }
  return count;
}

// Returns the last count seen, whether or not it is the wanted one, so the caller has to compare.
// At least one count is taken even with a zero timeout.
std::size_t waitForDescriptorCount(pid_t pid, std::size_t wanted, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t count = descriptorCount(pid);
    if (count == wanted || Clock::now() >= deadline) return count;
    std::this_thread::sleep_for(Millis(20));
  }
}

std::vector<TcpSocket> tcpSockets(pid_t pid) {
  // Addresses are hexadecimal with the port after the last colon: "0100007F:1F90" gives 8080.
  // Without a colon the result is -1, and the loop below skips such a line.
  const auto port = [](const std::string& address) {
    const std::size_t colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  // Lines of /proc/PID/net/tcp{,6}: sl local rem st tx:rx tr:when retrnsmt uid timeout inode.
  std::vector<TcpSocket> sockets;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (port(local) < 0 || port(remote) < 0) continue;
      // The inode is wrapped as "socket:[N]", the same text that a link in /proc/PID/fd shows, so
      // the two can be compared directly.
      sockets.push_back({"socket:[" + inode + "]", state, port(local), port(remote)});
    }
  }
  return sockets;
}

// ---- ServerProcess ----

ServerProcess::ServerProcess() = default;

// The process is stopped before the members are destroyed, so the output directory is not removed
// under a server still writing to it.
ServerProcess::~ServerProcess() {
  stop();
  closeStderrReader();
}

// The source's pid and pipe descriptor become -1, so its destructor neither signals the server nor
// closes the pipe that now belong to this object.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      exitCode_(other.exitCode_),
      port_(other.port_),
      stderrReader_(std::exchange(other.stderrReader_, -1)),
      outputDir_(std::move(other.outputDir_)),
      launcher_(std::move(other.launcher_)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The server held so far is stopped while pid_ still names it and before its output directory
    // is replaced.
    stop();
    closeStderrReader();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    exitCode_ = other.exitCode_;
    port_ = other.port_;
    stderrReader_ = std::exchange(other.stderrReader_, -1);
    outputDir_ = std::move(other.outputDir_);
    launcher_ = std::move(other.launcher_);
  }
  return *this;
}

bool ServerProcess::start(const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<std::string>& env,
                          std::optional<std::uint64_t> maxFiles) {
  return launch(args, cwd, env, maxFiles, false);
}

// With a pipe no stderr file is made, so stderrText() returns an empty string and the output must
// be taken with readStderrUntil(). A pipe holds a limited amount: a server that writes more than
// fits blocks until the test reads.
bool ServerProcess::startWithStderrPipe(const std::vector<std::string>& args,
                                        const std::string& cwd) {
  return launch(args, cwd, {}, std::nullopt, true);
}

// Runs quillo with its output captured and returns true only once exec has succeeded, which does
// not yet mean that it listens. Preparation happens before the fork, the child sets up
// descriptors, directory and limits, and a close-on-exec pipe tells the parent how that ended.
bool ServerProcess::launch(const std::vector<std::string>& args, const std::string& cwd,
                           const std::vector<std::string>& env,
                           std::optional<std::uint64_t> maxFiles, bool pipeStderr) {
  // A server that has ended by itself still counts as running here until running(), waitExit() or
  // stop() has collected its exit status.
  if (pid_ > 0 && !reaped_) {
    ADD_FAILURE() << "ServerProcess::start while pid " << pid_ << " still runs";
    return false;
  }
  pid_ = -1;
  reaped_ = false;
  exitCode_ = -1;
  closeStderrReader();
  // Replacing the directory deletes the output of the previous run, so that text has to be read
  // before starting again.
  outputDir_ = std::make_unique<TempDir>();
  if (outputDir_->path().empty()) return false;

  // Everything the child needs is prepared here: after fork it only makes system calls.
  std::vector<std::string> argStore = launcher_;
  argStore.push_back(quilloBinary());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings' own storage, so argStore must not change or go away before the
  // exec. The same holds for envp and envStore.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // An inherited variable is dropped when env sets the same name: "LANG=C" in env removes an
    // inherited "LANG=de_DE". Keeping both would leave it to the server's lookup which one wins.
    const bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
      return std::string_view(o).substr(0, o.find('=')) == name;
    });
    if (!overridden) envStore.emplace_back(entry);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string outPath = outputDir_->path("stdout");
  const std::string errPath = outputDir_->path("stderr");
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errPipe[2] = {-1, -1};
  // The parent keeps the read end in stderrReader_; the write end becomes errFd and is closed with
  // the others after the fork.
  if (pipeStderr && ::pipe2(errPipe, O_CLOEXEC) == 0) stderrReader_ = errPipe[0];
  const int errFd = pipeStderr
                        ? errPipe[1]
                        : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int report[2] = {-1, -1};
  const bool piped = ::pipe2(report, O_CLOEXEC) == 0;
  const auto closeAll = [&] {
    for (int fd : {devNull, outFd, errFd, report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (devNull < 0 || outFd < 0 || errFd < 0 || !piped) {
    ADD_FAILURE() << "cannot prepare the child's descriptors: " << errnoText(errno);
    closeAll();
    closeStderrReader();
    return false;
  }
  // The zeros for absent limits are never applied, since the child checks the optionals first.
  // Soft and hard limit are equal, so an unprivileged server cannot raise its own limit again.
  const rlimit fileLimit{maxFiles.value_or(0), maxFiles.value_or(0)};
  const rlimit sizeLimit{maxFileSize_.value_or(0), maxFileSize_.value_or(0)};

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errnoText(errno);
    closeAll();
    return false;
  }
  if (pid == 0) {
    // dup2() leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec although their
    // sources were opened with O_CLOEXEC.
    if (::dup2(devNull, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
      childFail(report[1], 1);
    }
    // The report pipe moves to descriptor 3 (closed by exec); nothing else is inherited.
    if (::dup2(report[1], 3) < 0) childFail(report[1], 1);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::close_range(4, ~0U, 0);
    // From here on failures go through descriptor 3, as the original end of the report pipe may be
    // closed. A relative path to the binary is resolved from this directory, because the exec
    // comes after the change.
    if (::chdir(cwd.c_str()) != 0) childFail(3, 2);
    // The limit is set after the dup2() calls, which would fail for a descriptor number at or
    // above a low limit.
    if (maxFiles && ::setrlimit(RLIMIT_NOFILE, &fileLimit) != 0) childFail(3, 3);
    if (maxFileSize_ && ::setrlimit(RLIMIT_FSIZE, &sizeLimit) != 0) childFail(3, 3);
    ::execve(argv[0], argv.data(), envp.data());
    childFail(3, 4);
  }

  pid_ = pid;
  ::close(report[1]);
  // The parent's write end has to be closed before the read, or the pipe would never reach
  // end-of-file. The -1 keeps closeAll() from closing that number a second time.
  report[1] = -1;
  // The pipe reaches end-of-file at a successful exec; otherwise it carries the failure.
  int failure[2] = {0, 0};
  // Ends as 0 when exec succeeded, as the size of two ints when the child reported a failure, and
  // stays -1 when poll() saw nothing within 10 seconds.
  ssize_t got = -1;
  pollfd pfd{report[0], POLLIN, 0};
  if (::poll(&pfd, 1, 10'000) == 1) {
    got = sys::retryOnEintr([&] { return ::read(report[0], failure, sizeof failure); });
  }
  // This also closes the parent's copy of the stderr pipe's write end; while it stayed open,
  // stderrReader_ could not reach end-of-file after the server's exit.
  closeAll();
  if (got != 0) {
    static const char* const STAGES[] = {"?", "dup2", "chdir", "setrlimit", "execve"};
    // The stage is checked against the range of STAGES before it is used as an index, so an
    // incomplete report falls back to the general text.
    const bool reported = got == sizeof failure && failure[0] >= 1 && failure[0] <= 4;
    ADD_FAILURE() << "starting " << quilloBinary() << " in " << cwd << " failed at "
                  << (reported ? STAGES[failure[0]] : "start") << ": "
                  << (reported ? errnoText(failure[1]) : "no report from the child");
    // Collects the failed child, or ends one that never reported.
    stop();
    return false;
  }
  return true;
}

// The file is read anew at each call, so this gives what has been written so far. It still works
// after the server's exit, until the next start; before the first start it is empty.
std::string ServerProcess::stdoutText() const {
  return outputDir_ ? readWhole(outputDir_->path("stdout")).value_or("") : "";
}

std::string ServerProcess::stderrText() const {
  return outputDir_ ? readWhole(outputDir_->path("stderr")).value_or("") : "";
}

// Returns everything this call read, which can go past the needle. Bytes read are taken out of the
// pipe and not kept between calls, so a later call sees only newer output, also after a nullopt.
std::optional<std::string> ServerProcess::readStderrUntil(std::string_view needle, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (stderrReader_ >= 0 && got.find(needle) == std::string::npos) {
    pollfd pfd{stderrReader_, POLLIN, 0};
    if (sys::retryOnEintr([&] { return ::poll(&pfd, 1, msLeft(deadline)); }) <= 0) break;
    char buf[4096];
    const ssize_t n = sys::retryOnEintr([&] { return ::read(stderrReader_, buf, sizeof buf); });
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.find(needle) == std::string::npos) return std::nullopt;
  return got;
}

void ServerProcess::closeStderrReader() {
  if (stderrReader_ >= 0) ::close(stderrReader_);
  stderrReader_ = -1;
}

void ServerProcess::reapIfEnded() {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    // Death by a signal is given as 128 plus its number, as shells do: SIGKILL, 9, becomes 137.
    // That keeps it apart from an ordinary exit with a small code.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (r < 0 && errno == ECHILD) {
    // The child was already collected elsewhere. Its status is lost, so exitCode_ stays -1, but it
    // must not be waited for or signalled again.
    reaped_ = true;
  }
}

bool ServerProcess::running() {
  reapIfEnded();
  return pid_ > 0 && !reaped_;
}

// nullopt means either that no process was started or that it still runs at the deadline. The
// status is checked before the clock, so a zero timeout still notices a server that has ended.
std::optional<int> ServerProcess::waitExit(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    reapIfEnded();
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return exitCode_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

void ServerProcess::stop() {
  // Makes repeated calls harmless. A child not yet collected keeps its pid reserved, so the
  // signals below cannot reach an unrelated process that got the same number.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (waitExit(Millis(2000))) return;
  ::kill(pid_, SIGKILL);
  if (!waitExit(Millis(10'000))) ADD_FAILURE() << "pid " << pid_ << " survived SIGKILL";
}

bool ServerProcess::waitForPort(int port, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    // Each attempt lasts at most one second, so the loop soon gets back to running() and notices a
    // server that died. The server sees these probes as connections that close without a request.
    const auto step = std::min(Millis(1000), Millis(msLeft(deadline)));
    // Another test's server may have taken the port first: only this one's listening counts.
    if (connectTo("127.0.0.1", port, step).valid()) {
      const std::vector<int> own = listeningPorts(pid_);
      if (std::find(own.begin(), own.end(), port) != own.end()) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_STEP);
  }
  return false;
}

bool ServerProcess::waitForStderr(std::string_view needle, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Taken before the text is read: whatever an ended server wrote is then in the file for this
    // last look. In the reverse order, output written between the look and the exit would be
    // missed.
    const bool ended = !running();
    if (stderrText().find(needle) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

ServerProcess startServing(const TempDir& dir, const std::vector<std::string>& extraArgs) {
  return startServingIn(dir.path(), extraArgs);
}

// On success the returned server accepts connections and its port is set. On failure the test has
// a recorded failure and the server comes back without setPort() having been called, so callers
// should check before using it.
ServerProcess startServingIn(const std::string& cwd, const std::vector<std::string>& extraArgs,
                             const std::vector<std::string>& env,
                             std::optional<std::uint64_t> maxFiles) {
  ServerProcess server;
  // Another process may take the free port before quillo binds it; then try another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = freePort();
    if (port == 0) return server;
    std::vector<std::string> args{"-p", std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!server.start(args, cwd, env, maxFiles)) return server;
    if (server.waitForPort(port)) {
      server.setPort(port);
      return server;
    }
    // Stopped before its stderr is examined, so the text is complete. Only the message about an
    // address in use leads to another attempt; any other cause is reported at once with the
    // output.
    server.stop();
    if (server.stderrText().find("address already in use") == std::string::npos) {
      ADD_FAILURE() << "quillo did not accept on port " << port
                    << "\nstdout: " << excerpt(server.stdoutText())
                    << "\nstderr: " << excerpt(server.stderrText());
      return server;
    }
  }
  ADD_FAILURE() << "no free port could be used";
  return server;
}

// ---- Response and Conn ----

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::equalsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t Response::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return text::equalsNoCase(h.first, name);
  }));
}

// The thread reads bytes_ through this object, so bytes_ must be initialised before thread_
// starts. The descriptor is borrowed: it has to stay open until the destructor has joined. Sending
// stops quietly at the first error.
Sender::Sender(int fd, std::string bytes, std::chrono::milliseconds delay)
    : bytes_(std::move(bytes)), thread_([this, fd, delay] {
        std::this_thread::sleep_for(delay);
        std::string_view rest = bytes_;
        while (!rest.empty()) {
          const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }) {}

Sender::~Sender() {
  // Waits for the delay and the whole send, so a peer that stops reading can hold the destructor
  // up.
  thread_.join();
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      peerClosed_(other.peerClosed_),
      peerReset_(other.peerReset_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    peerClosed_ = other.peerClosed_;
    peerReset_ = other.peerReset_;
  }
  return *this;
}

// False means a stall, which is recorded as a test failure, or a send error; a peer that closed or
// reset the connection is not recorded.
bool Conn::send(std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    pollfd pfd{fd_, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ADD_FAILURE() << "send stalled with " << bytes.size() << " bytes left after "
                    << timeout.count() << " ms";
      return false;
    }
    // The descriptor is in blocking mode, and poll() only promises room for some bytes.
    // MSG_DONTWAIT sends what fits instead of blocking past the deadline, and MSG_NOSIGNAL turns
    // SIGPIPE into EPIPE so the test process survives.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      // A server may close after answering; that is for the test to judge, not a fault here.
      if (errno != EPIPE && errno != ECONNRESET) ADD_FAILURE() << "send: " << errnoText(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Conn::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Appends the result of one successful receive to buffer_. The end of the stream is remembered in
// peerClosed_, so later calls return CLOSED at once without touching the socket.
Conn::Fill Conn::fill(Clock::time_point deadline) {
  if (peerClosed_) return Fill::CLOSED;
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Fill::TIMEOUT;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return Fill::DATA;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    peerClosed_ = true;  // end of stream, or a reset
    // recv() returned 0 for an orderly end and a negative value for an error, so this tells the
    // two kinds of close apart.
    peerReset_ = n < 0;
    return Fill::CLOSED;
  }
}

// Bytes left over from an earlier read are returned at once, without looking at the socket. An
// empty result means that nothing came in time or that the peer closed.
std::string Conn::recvSome(Millis timeout) {
  if (buffer_.empty()) fill(Clock::now() + timeout);
  return std::exchange(buffer_, {});
}

std::string Conn::recvUntilClosed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const Fill f = fill(deadline);
    if (f == Fill::CLOSED) break;
    if (f == Fill::TIMEOUT) {
      ADD_FAILURE() << "connection still open after " << timeout.count()
                    << " ms; received: " << excerpt(buffer_);
      break;
    }
  }
  // What arrived is returned even after a timeout, and the buffer is left empty.
  return std::exchange(buffer_, {});
}

// Parses one response from the front of buffer_, receiving as needed, and removes just its bytes,
// so pipelined responses are read by repeated calls. A 1xx response counts as one of its own. The
// single deadline covers head and body together.
std::optional<Response> Conn::readResponse(Millis timeout, bool isHead) {
  const auto deadline = Clock::now() + timeout;
  std::string problem;
  // Reads until the buffer holds `n` bytes; false with `problem` set when it cannot.
  const auto ensure = [&](std::size_t n, const char* what) {
    // One fill may bring more than was asked for; the surplus stays in buffer_ for the next step
    // or the next response.
    while (buffer_.size() < n) {
      const Fill f = fill(deadline);
      if (f == Fill::DATA) continue;
      problem = std::string(f == Fill::CLOSED ? "connection closed" : "deadline passed") +
                " while reading " + what;
      return false;
    }
    return true;
  };
  // The offset of the next CRLF at or after `from`, reading more as needed.
  const auto lineEnd = [&](std::size_t from, const char* what) -> std::optional<std::size_t> {
    for (;;) {
      // The search starts at `from` again after each read, so a CR and LF that arrive in separate
      // reads are still found together.
      const std::size_t at = buffer_.find("\r\n", from);
      if (at != std::string::npos) return at;
      if (!ensure(buffer_.size() + 1, what)) return std::nullopt;
    }
  };
  // The buffer is not consumed on failure, so the message can show what had arrived.
  const auto fail = [&]() -> std::optional<Response> {
    ADD_FAILURE() << "no complete response: " << problem << " (after up to " << timeout.count()
                  << " ms); received: " << excerpt(buffer_);
    return std::nullopt;
  };

  Response r;
  std::size_t headEnd = std::string::npos;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!ensure(buffer_.size() + 1, "the head")) return fail();
  }
  // The CRLF of the last header line is included and the empty line is not. For "HTTP/1.1 200 OK",
  // then "A: b", headEnd is 21 and the head 23 bytes, so the loop below finds a CRLF for each line
  // and stops at 23. This view points into buffer_ and must not be used after further reads.
  const std::string_view head = std::string_view(buffer_).substr(0, headEnd + 2);
  std::size_t lineStart = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineStart));
  static const std::regex STATUS_LINE(R"(^HTTP/\d\.\d (\d{3})( .*)?$)");
  std::smatch m;
  if (!std::regex_match(r.statusLine, m, STATUS_LINE)) {
    problem = "malformed status line";
    return fail();
  }
  r.status = std::stoi(m[1]);
  for (lineStart += 2; lineStart < head.size();) {
    const std::size_t end = head.find("\r\n", lineStart);
    const std::string_view line = head.substr(lineStart, end - lineStart);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      problem = "malformed header line \"" + printable(line) + "\"";
      return fail();
    }
    r.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    lineStart = end + 2;
  }

  std::size_t pos = headEnd + 4;
  const std::string coding = r.header("Transfer-Encoding").value_or("");
  const std::optional<std::string> length = r.header("Content-Length");
  // A response to HEAD may carry a Content-Length without any body, and nothing in its bytes shows
  // that, so the caller has to say it.
  const bool noBody = isHead || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (noBody) {
    // Nothing follows the head.
  } else if (coding.size() >= 7 &&
             text::equalsNoCase(std::string_view(coding).substr(coding.size() - 7), "chunked")) {
    r.chunked = true;
    for (;;) {
      const auto sizeEnd = lineEnd(pos, "a chunk size");
      if (!sizeEnd) return fail();
      const std::string sizeText = buffer_.substr(pos, *sizeEnd - pos);
      // For "1a;x=y" hexLen is 2 and the size 26, with the extension after the semicolon ignored.
      // For plain "1a" it is npos, and substr() below takes the whole text.
      const std::size_t hexLen = sizeText.find_first_not_of("0123456789abcdefABCDEF");
      if (hexLen == 0 || (hexLen != std::string::npos && sizeText[hexLen] != ';') ||
          sizeText.size() > 15) {
        problem = "malformed chunk size \"" + printable(sizeText) + "\"";
        return fail();
      }
      // At most 15 hexadecimal digits get here, so the value stays below 2^60 and adding it to pos
      // cannot wrap around.
      const std::size_t size = std::stoull(sizeText.substr(0, hexLen), nullptr, 16);
      pos = *sizeEnd + 2;
      if (size == 0) break;
      if (!ensure(pos + size + 2, "chunk data")) return fail();
      if (buffer_.compare(pos + size, 2, "\r\n") != 0) {
        problem = "chunk data not followed by CRLF";
        return fail();
      }
      r.body.append(buffer_, pos, size);
      pos += size + 2;
    }
    // Trailer lines up to the empty line.
    for (;;) {
      const auto end = lineEnd(pos, "the trailer");
      if (!end) return fail();
      // A line end right at pos means an empty line, which closes the trailer. Trailer fields are
      // not added to the headers but remain in raw.
      const bool last = *end == pos;
      pos = *end + 2;
      if (last) break;
    }
  } else if (length) {
    // Digits alone are accepted, so a sign, a space or a list such as "5, 5" is malformed. Fifteen
    // digits fit in 64 bits, so stoull() cannot throw.
    if (length->empty() || length->size() > 15 ||
        length->find_first_not_of("0123456789") != std::string::npos) {
      problem = "malformed Content-Length \"" + printable(*length) + "\"";
      return fail();
    }
    const std::size_t n = std::stoull(*length);
    if (!ensure(pos + n, "a body of Content-Length bytes")) return fail();
    r.body = buffer_.substr(pos, n);
    pos += n;
  } else {
    // With neither framing header the body lasts until the peer closes, so a connection kept open
    // runs into the deadline and fails.
    r.closeDelimited = true;
    for (;;) {
      const Fill f = fill(deadline);
      if (f == Fill::CLOSED) break;
      if (f == Fill::TIMEOUT) {
        problem = "deadline passed while reading a body that ends at the close";
        return fail();
      }
    }
    r.body = buffer_.substr(pos);
    pos = buffer_.size();
  }
  // raw holds the exact bytes including chunk framing, while body holds the payload alone.
  // Whatever follows pos belongs to the next response and stays in the buffer.
  r.raw = buffer_.substr(0, pos);
  buffer_.erase(0, pos);
  return r;
}

// A failed connection gives an invalid Conn without a test failure, so waitForPort() can probe
// repeatedly; only a host that is not numeric is recorded. Names such as "localhost" are not
// resolved.
Conn connectTo(const std::string& host, int port, Millis timeout, int receiveBuffer) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    ADD_FAILURE() << "not a numeric address: " << host;
    return Conn();
  }
  Conn conn(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.valid()) return conn;
  // The size has to be set before connect(), because the window scale is agreed in the TCP
  // handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (::connect(conn.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. The socket turns writable when
    // the attempt ends either way, and SO_ERROR then says whether it succeeded.
    if (errno != EINPROGRESS) return Conn();
    pollfd pfd{conn.fd(), POLLOUT, 0};
    const auto deadline = Clock::now() + timeout;
    const int ready = sys::retryOnEintr([&] { return ::poll(&pfd, 1, msLeft(deadline)); });
    int err = 0;
    socklen_t errLen = sizeof err;
    if (ready != 1 || ::getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 ||
        err != 0) {
      return Conn();
    }
  }
  // Blocking again, for tests that use the descriptor directly; this class polls first.
  ::fcntl(conn.fd(), F_SETFL, ::fcntl(conn.fd(), F_GETFL) & ~O_NONBLOCK);
  return conn;
}

// Uses a new connection for each call and closes it on return. After a failure, which is recorded,
// the result is a default Response.
Response exchange(int port, std::string_view request, bool isHead, const std::string& host) {
  Conn conn = connectTo(host, port);
  if (!conn.valid()) {
    ADD_FAILURE() << "cannot connect to " << host << " port " << port;
    return {};
  }
  if (!conn.send(request)) {
    ADD_FAILURE() << "cannot send the request to " << host << " port " << port;
    return {};
  }
  return conn.readResponse(DEFAULT_TIMEOUT, isHead).value_or(Response{});
}

// ---- text helpers ----

std::string withoutDate(std::string_view raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    end = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view line = raw.substr(pos, end - pos);
    if (line.starts_with("Date: ")) {
      std::size_t valueEnd = line.size();
      if (line.ends_with("\r\n")) {
        valueEnd -= 2;
      } else if (line.ends_with("\n")) {
        valueEnd -= 1;
      }
      out += "Date: <date>";
      out += line.substr(valueEnd);
    } else {
      out += line;
    }
    pos = end;
  }
  return out;
}

bool isImfFixdate(std::string_view value) {
  static const std::regex FIXDATE(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d\d) )"
      R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) (\d\d):(\d\d):(\d\d) GMT$)");
  static const std::string DAYS = "SunMonTueWedThuFriSat";
  static const std::string MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string text(value);
  std::smatch m;
  if (!std::regex_match(text, m, FIXDATE)) return false;
  std::tm tm{};
  tm.tm_mday = std::stoi(m[2]);
  // Each name is three letters long, so the offset divided by 3 is the index: "Mar" is found at 6,
  // giving 2, as tm_mon counts from 0. The weekday below works the same way, with Sunday as 0.
  tm.tm_mon = static_cast<int>(MONTHS.find(m[3].str()) / 3);
  tm.tm_year = std::stoi(m[4]) - 1900;
  tm.tm_hour = std::stoi(m[5]);
  tm.tm_min = std::stoi(m[6]);
  tm.tm_sec = std::stoi(m[7]);
  // timegm() normalises its argument in place, so the given fields are copied first. Feb 30
  // becomes a day in March and second 60 becomes the next minute, and both then differ from the
  // copy.
  const std::tm given = tm;
  // A round trip through the calendar rejects days such as Feb 30 and a wrong weekday.
  const std::time_t t = ::timegm(&tm);
  std::tm back{};
  if (::gmtime_r(&t, &back) == nullptr) return false;
  return back.tm_mday == given.tm_mday && back.tm_mon == given.tm_mon &&
         back.tm_year == given.tm_year && back.tm_hour == given.tm_hour &&
         back.tm_min == given.tm_min && back.tm_sec == given.tm_sec &&
         static_cast<std::size_t>(back.tm_wday) == DAYS.find(m[1].str()) / 3;
}

// Backslashes are doubled, so an escape cannot be confused with the same characters in the input.
// Byte 0x1b becomes \x1b and a tab \x09; bytes from 0x80 up pass unchanged.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7f) {
      static const char HEX[] = "0123456789abcdef";
      out += "\\x";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Newlines are dropped, and a last line without one is marked: "a\nb" gives "a" and "b<no
// newline>", while "a\n" gives just "a". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos) + "<no newline>");
      break;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool canUseIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Creating the socket is not enough: a system can support IPv6 sockets and still have no ::1
  // address, and only the bind shows that. Port 0 avoids a clash with a port in use.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace quillo::testing

// Hostile and failing clients against the built binary: crowds of idle and slow connections,
// descriptor exhaustion, clients that vanish in the middle of a body, oversized heads, log
// files that cannot be written, many pipelining clients at once, and a standard error that
// nobody reads any more.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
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
using Clock = std::chrono::steady_clock;

// One access record: address, "-", user, [time], "request", status, bytes, "referer", "agent".
const std::regex ACCESS_RECORD(
    R"re(^(\S+) - (\S+) \[\d\d/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:)re"
    R"re(\d\d:\d\d:\d\d [+-]\d{4}\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+) )re"
    R"re("((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$)re");
constexpr std::size_t RECORD_REQUEST = 4, RECORD_STATUS = 5, RECORD_BYTES = 6, RECORD_AGENT = 8;

constexpr std::size_t HEAD_LIMIT = quillo::http::MAX_HEAD_BYTES;
const std::string REJECTED_431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

const std::string A_BODY = "the small file of the served tree\n";

std::string getRequest(const std::string& path, const std::string& extraHeaders = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

std::string errnoText() {
  return std::strerror(errno);
}

std::size_t countMatching(const std::vector<std::string>& lines, const std::regex& re) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); }));
}

std::size_t countLines(const std::optional<std::string>& text) {
  return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// Raises this process's soft descriptor limit to its hard limit; false when even the hard
// limit is below `needed`.
bool raiseOwnFileLimit(rlim_t needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return lim.rlim_cur >= needed;
}

rlim_t hardFileLimit() {
  rlimit lim{};
  return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_max : 0;
}

// Resident set size of a process in KiB, from /proc/PID/status.
std::optional<long> vmRssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Fails the test when a sanitizer built into the server has reported something.
void expectNoSanitizerReport(const std::string& stderrText) {
  EXPECT_EQ(stderrText.find("Sanitizer"), std::string::npos) << stderrText.substr(0, 4000);
}

// Whether `buf` holds one whole 200 response framed by Content-Length: nothing yet, yes, or
// a wrong answer (with `problem` set).
enum class Whole { PARTIAL, OK, WRONG };
Whole checkWhole(const std::string& buf, const std::string& body, std::string& problem) {
  const std::size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string::npos) return Whole::PARTIAL;
  const std::string head = buf.substr(0, headEnd + 2);
  const std::string lengthName = "\r\nContent-Length: ";
  const std::size_t at = head.find(lengthName);
  if (!head.starts_with("HTTP/1.1 200 OK\r\n") || at == std::string::npos) {
    problem = "unexpected head: " + printable(head);
    return Whole::WRONG;
  }
  const std::size_t length = std::stoul(head.substr(at + lengthName.size()));
  const std::size_t total = headEnd + 4 + length;
  if (buf.size() < total) return Whole::PARTIAL;
  if (buf.size() > total || buf.compare(headEnd + 4, length, body) != 0) {
    problem = "unexpected bytes: " + printable(buf);
    return Whole::WRONG;
  }
  return Whole::OK;
}

// Many client connections set up together in batches, each driven by poll, so that thousands
// are ready within seconds. Every descriptor is closed on destruction.
class Swarm {
 public:
  Swarm() = default;
  ~Swarm() { closeAll(); }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Opens `count` connections to 127.0.0.1:port, each sending `request`; with `body` each
  // then reads one whole 200 response carrying it. A `receiveBuffer` above 0 is set before
  // connecting. Empty, or what went wrong.
  std::string add(int port, std::size_t count, const std::string& request,
                  const std::optional<std::string>& body, int receiveBuffer = 0) {
    constexpr std::size_t BATCH = 500;
    const auto deadline = Clock::now() + Millis(120'000);
    for (std::size_t done = 0; done < count; done += BATCH) {
      const std::string problem =
          addBatch(port, std::min(BATCH, count - done), request, body, receiveBuffer, deadline);
      if (!problem.empty()) return problem;
    }
    return "";
  }

  std::size_t size() const { return fds_.size(); }
  const std::vector<int>& fds() const { return fds_; }

  // How many connections have anything to read (bytes, the close or a reset), seen without
  // waiting: an idle connection that the server keeps open has none.
  std::size_t notIdle() const {
    std::vector<pollfd> pfds;
    for (const int fd : fds_) pfds.push_back({fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), 0) < 0) return fds_.size();
    return static_cast<std::size_t>(
        std::count_if(pfds.begin(), pfds.end(), [](const pollfd& p) { return p.revents != 0; }));
  }

  void closeAll() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  struct Client {
    int fd;
    bool connected = false;
    bool done = false;
    std::string got;
  };

  std::string addBatch(int port, std::size_t count, const std::string& request,
                       const std::optional<std::string>& body, int receiveBuffer,
                       Clock::time_point deadline) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<Client> clients;
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return "socket: " + errnoText();
      fds_.push_back(fd);
      if (receiveBuffer > 0 &&
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
        return "setsockopt SO_RCVBUF: " + errnoText();
      }
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
          errno != EINPROGRESS) {
        return "connect: " + errnoText();
      }
      clients.push_back({fd, false, false, {}});
    }
    for (std::size_t left = clients.size(); left > 0;) {
      std::vector<pollfd> pfds;
      std::vector<Client*> polled;
      for (Client& c : clients) {
        if (c.done) continue;
        pfds.push_back({c.fd, static_cast<short>(c.connected ? POLLIN : POLLOUT), 0});
        polled.push_back(&c);
      }
      const int ready = ::poll(pfds.data(), pfds.size(), msLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        return "deadline passed with " + std::to_string(left) + " of " +
               std::to_string(clients.size()) + " connections of a batch not ready";
      }
      for (std::size_t i = 0; i < pfds.size(); ++i) {
        if (pfds[i].revents == 0) continue;
        Client& c = *polled[i];
        if (!c.connected) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return std::string("connect: ") + std::strerror(err);
          const ssize_t n = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
          if (n != static_cast<ssize_t>(request.size())) return "send: " + errnoText();
          c.connected = true;
          c.done = !body.has_value();
        } else {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n <= 0) return "connection ended before its response: " + printable(c.got);
          c.got.append(buf, static_cast<std::size_t>(n));
          std::string problem;
          const Whole w = checkWhole(c.got, *body, problem);
          if (w == Whole::WRONG) return problem;
          c.done = w == Whole::OK;
        }
        if (c.done) --left;
      }
    }
    return "";
  }

  std::vector<int> fds_;
};

// Restricts the CPUs of the calling thread, so that a child started now (which inherits the
// mask) runs as few event loops; the former mask comes back on destruction.
class CpuLimit {
 public:
  explicit CpuLimit(int cpus) {
    saved_ = ::sched_getaffinity(0, sizeof old_, &old_) == 0;
    if (!saved_) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (!CPU_ISSET(cpu, &old_)) continue;
      CPU_SET(cpu, &fewer);
      ++taken;
    }
    ::sched_setaffinity(0, sizeof fewer, &fewer);
  }
  ~CpuLimit() {
    if (saved_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  CpuLimit(const CpuLimit&) = delete;
  CpuLimit& operator=(const CpuLimit&) = delete;

 private:
  cpu_set_t old_{};
  bool saved_ = false;
};

// quillo in `dir` on a free port, running `loops` event loops (one per CPU it may use), with
// both descriptor limits at `maxFiles` when given. A start that fails records a test failure.
ServerProcess startWithLoops(const TempDir& dir, int loops,
                             std::optional<std::uint64_t> maxFiles = std::nullopt) {
  const CpuLimit cpus(loops);
  return startServingIn(dir.path(), {}, {}, maxFiles);
}

// Waits until `relPath` in `dir` holds `needle`; its text then, else nothing at the deadline.
std::optional<std::string> waitForText(const TempDir& dir, const std::string& relPath,
                                       const std::string& needle, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<std::string> text = dir.readFile(relPath);
    if (text && text->find(needle) != std::string::npos) return text;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(10));
  }
}

// The environment entry NAME=value for a sanitizer's options: the inherited ones, then
// `extra`. A server built without that sanitizer ignores it.
std::string sanitizerOptions(const std::string& name, const std::string& extra) {
  const char* inherited = std::getenv(name.c_str());
  std::string entry = name + "=";
  if (inherited != nullptr && *inherited != '\0') entry += std::string(inherited) + ":";
  return entry + extra;
}

// ---- crowds ----

TEST(HostileClients, TenThousandIdleKeepAliveConnectionsLeaveTheServerResponsive) {
  constexpr std::size_t IDLE = 10'000, WARM_UP = 200;
  // Resident bytes an idle connection may add, allowing for AddressSanitizer's red zones and
  // shadow; without sanitizers a connection should take well under 1 KiB.
  constexpr double IDLE_BYTES_MAX = 4096;
  if (!raiseOwnFileLimit(IDLE + 512)) {
    GTEST_SKIP() << "the descriptor hard limit " << hardFileLimit() << " is below " << IDLE + 512
                 << ", too low for " << IDLE << " connections";
  }
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  // With no quarantine AddressSanitizer reuses freed blocks at once, so the resident size
  // shows what the connections hold rather than what was freed lately.
  ServerProcess server =
      startServingIn(dir.path(), {}, {sanitizerOptions("ASAN_OPTIONS", "quarantine_size_mb=0")});
  ASSERT_TRUE(server.running());
  const std::string request = getRequest("/a.txt");

  // Every event loop serves a few first, so its lasting buffers are there before measuring.
  {
    Swarm warmUp;
    ASSERT_EQ(warmUp.add(server.port(), WARM_UP, request, A_BODY), "");
  }
  const std::optional<long> before = vmRssKib(server.pid());
  ASSERT_TRUE(before);

  Swarm idle;
  ASSERT_EQ(idle.add(server.port(), IDLE, request, A_BODY), "");
  const std::optional<long> held = vmRssKib(server.pid());
  ASSERT_TRUE(held);
  const double perConnection = static_cast<double>(*held - *before) * 1024.0 / IDLE;
  std::cout << "[ figures  ] " << idle.size() << " idle connections: VmRSS " << *before
            << " KiB before, " << *held << " KiB with them, " << perConnection
            << " bytes per connection\n";
  RecordProperty("idle_connections", static_cast<int>(idle.size()));
  RecordProperty("rss_before_kib", static_cast<int>(*before));
  RecordProperty("rss_held_kib", static_cast<int>(*held));
  RecordProperty("rss_bytes_per_connection", static_cast<int>(perConnection));
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of every byte counts as resident: no bound means much there.
  (void)IDLE_BYTES_MAX;
#else
  EXPECT_LT(perConnection, IDLE_BYTES_MAX);
#endif

  // A newcomer is served at once, although ten thousand others hold connections.
  Conn fresh = connectTo("127.0.0.1", server.port(), Millis(1000));
  ASSERT_TRUE(fresh.valid());
  ASSERT_TRUE(fresh.send(request, Millis(1000)));
  const std::optional<Response> r = fresh.readResponse(Millis(1000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, A_BODY);

  EXPECT_EQ(idle.notIdle(), 0u) << "connections the server closed or wrote to while idle";
  EXPECT_EQ(countLines(dir.readFile("logs/access.log")), WARM_UP + IDLE + 1);
  EXPECT_TRUE(server.running());
  idle.closeAll();
  expectNoSanitizerReport(server.stderrText());
}

// The descriptor targets ("socket:[123]", ...) in one thread's table, sorted.
std::vector<std::string> descriptorTable(const std::filesystem::path& task) {
  std::error_code ec;
  std::vector<std::string> table;
  for (const auto& fd : std::filesystem::directory_iterator(task / "fd", ec)) {
    table.push_back(std::filesystem::read_symlink(fd.path(), ec).string());
  }
  std::sort(table.begin(), table.end());
  return table;
}

// The descriptor table of an event loop, which is a table of its own: its thread, and the
// sockets in it that the main thread's table lacks (that one keeps the listening socket only),
// which are the loop's connections. Empty when the loops share the main thread's table.
struct LoopTable {
  std::filesystem::path task;
  std::vector<std::string> connections;
};

std::vector<LoopTable> loopTables(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::vector<std::string> main = descriptorTable(tasks / std::to_string(pid));
  const auto isSocket = [](const std::string& t) { return t.starts_with("socket:"); };
  std::vector<std::string> mainSockets;
  std::copy_if(main.begin(), main.end(), std::back_inserter(mainSockets), isSocket);
  mainSockets.erase(std::unique(mainSockets.begin(), mainSockets.end()), mainSockets.end());
  if (mainSockets.size() > 1) return {};
  std::vector<LoopTable> loops;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    LoopTable loop{task.path(), {}};
    const std::vector<std::string> table = descriptorTable(task.path());
    std::copy_if(table.begin(), table.end(), std::back_inserter(loop.connections),
                 [&](const std::string& t) {
                   return isSocket(t) &&
                          !std::binary_search(mainSockets.begin(), mainSockets.end(), t);
                 });
    loops.push_back(std::move(loop));
  }
  return loops;
}

// Why a test of the loops' own tables is skipped: they have none in a ThreadSanitizer build,
// whose one record per descriptor number cannot tell two tables apart (src/http/loop_threads.cpp).
constexpr const char* SHARED_TABLE =
    "the event loops share one descriptor table here (ThreadSanitizer builds keep one, as the "
    "sanitizer keys descriptors by number for the whole process)";

// The connections each event loop holds; empty when the loops share one table.
std::vector<std::size_t> connectionsPerLoop(pid_t pid) {
  std::vector<std::size_t> counts;
  for (const LoopTable& loop : loopTables(pid)) counts.push_back(loop.connections.size());
  return counts;
}

// The remote ports of the TCP sockets that process `pid` can see, by descriptor target
// ("socket:[123]").
std::map<std::string, int> peerPorts(pid_t pid) {
  std::map<std::string, int> ports;
  for (const TcpSocket& s : tcpSockets(pid)) ports[s.inode] = s.remotePort;
  return ports;
}

int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// The client descriptors among `clients` whose connection `loop` holds.
std::vector<int> clientsOf(const LoopTable& loop, const std::map<std::string, int>& peers,
                           const std::vector<int>& clients) {
  std::set<int> held;
  for (const std::string& target : loop.connections) {
    if (const auto at = peers.find(target); at != peers.end()) held.insert(at->second);
  }
  std::vector<int> mine;
  std::copy_if(clients.begin(), clients.end(), std::back_inserter(mine),
               [&](int fd) { return held.contains(localPort(fd)); });
  return mine;
}

// The CPUs this process may run on.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::size_t openDescriptors(const std::filesystem::path& task) {
  return descriptorTable(task).size();
}

// The times a thread has given up the CPU to wait, from its status file.
std::optional<long> voluntarySwitches(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return std::nullopt;
}

TEST(HostileClients, ABurstOfKeepAliveConnectionsIsSpreadOverTheLoops) {
  constexpr int LOOPS = 4;
  constexpr std::size_t CLIENTS = 80;
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ServerProcess server = startWithLoops(dir, LOOPS);
  ASSERT_TRUE(server.running());
  const int port = server.port();
  Swarm swarm;
  ASSERT_EQ(swarm.add(port, CLIENTS, getRequest("/a.txt"), A_BODY), "");

  const std::vector<std::size_t> perLoop = connectionsPerLoop(server.pid());
  if (perLoop.empty()) GTEST_SKIP() << SHARED_TABLE;
  if (perLoop.size() < 2) GTEST_SKIP() << "one event loop only: nothing to spread";
  std::size_t held = 0, most = 0;
  std::cout << "[ figures  ] connections per loop:";
  for (const std::size_t connections : perLoop) {
    std::cout << ' ' << connections;
    held += connections;
    most = std::max(most, connections);
  }
  std::cout << '\n';
  EXPECT_GE(held, CLIENTS);
  // A loop takes a connection only while it holds at most two above the average.
  EXPECT_LE(most, CLIENTS / perLoop.size() + 3);
  EXPECT_TRUE(server.running());
}

TEST(HostileClients, AnIdleServerSleepsThoughOneLoopHoldsMoreThanItsShare) {
  constexpr int LOOPS = 2;
  constexpr std::size_t CLIENTS = 24, LEFT_MIN = 8;
  constexpr long SWITCHES_MAX = 10;
  constexpr Millis QUIET{3000};
  if (usableCpus() < LOOPS) GTEST_SKIP() << "one CPU: one event loop, nothing above a share";
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ServerProcess server = startWithLoops(dir, LOOPS);
  ASSERT_TRUE(server.running());
  const int port = server.port();
  std::vector<Conn> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(connectTo("127.0.0.1", port, Millis(2000)));
    ASSERT_TRUE(clients.back().send(getRequest("/a.txt")));
    const std::optional<Response> r = clients.back().readResponse();
    ASSERT_TRUE(r) << "client " << i;
    ASSERT_EQ(r->body, A_BODY);
  }
  std::vector<LoopTable> loops = loopTables(server.pid());
  if (loops.empty()) GTEST_SKIP() << SHARED_TABLE;
  ASSERT_EQ(loops.size(), static_cast<std::size_t>(LOOPS));

  // The clients of every loop but the fullest leave, and a newcomer comes: the fullest loop,
  // woken by it too, finds that it holds far more than its share, and then nothing happens.
  const auto fullest = std::max_element(loops.begin(), loops.end(), [](auto& a, auto& b) {
    return a.connections.size() < b.connections.size();
  });
  std::vector<int> fds;
  for (const Conn& c : clients) fds.push_back(c.fd());
  const std::vector<int> kept = clientsOf(*fullest, peerPorts(server.pid()), fds);
  ASSERT_GE(kept.size(), LEFT_MIN);
  std::erase_if(clients, [&](const Conn& c) {
    return std::find(kept.begin(), kept.end(), c.fd()) == kept.end();
  });
  const auto settle = [&](std::size_t others) {
    const std::vector<std::size_t> expected{others, kept.size()};
    const auto deadline = Clock::now() + DEFAULT_TIMEOUT;
    std::vector<std::size_t> perLoop;
    for (;;) {
      perLoop = connectionsPerLoop(server.pid());
      std::sort(perLoop.begin(), perLoop.end());
      if (perLoop == expected || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(Millis(10));
    }
    EXPECT_EQ(perLoop, expected) << "connections per loop";
  };
  settle(0);
  clients.push_back(connectTo("127.0.0.1", port, Millis(2000)));
  ASSERT_TRUE(clients.back().send(getRequest("/a.txt")));
  const std::optional<Response> newcomer = clients.back().readResponse();
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->body, A_BODY);
  settle(1);
  ASSERT_FALSE(HasFailure());

  long before = 0, after = 0;
  for (const LoopTable& loop : loops) before += voluntarySwitches(loop.task).value_or(-1'000'000);
  std::this_thread::sleep_for(QUIET);
  for (const LoopTable& loop : loops) after += voluntarySwitches(loop.task).value_or(1'000'000);
  std::cout << "[ figures  ] " << kept.size() << " idle connections on one loop, one on the "
            << "other: the loops woke " << after - before << " times in " << QUIET.count()
            << " ms\n";
  EXPECT_LE(after - before, SWITCHES_MAX);

  // The loop within its share takes the next newcomer at once.
  const Response r = quillo::testing::exchange(port, getRequest("/a.txt"));
  EXPECT_EQ(r.body, A_BODY);
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

TEST(HostileClients, HalfSentHeadsDoNotHoldUpOtherClients) {
  constexpr std::size_t SLOW = 1'000, FRESH = 20, KEPT = 10;
  if (!raiseOwnFileLimit(SLOW + 256)) {
    GTEST_SKIP() << "the descriptor hard limit " << hardFileLimit() << " is too low for " << SLOW
                 << " connections";
  }
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ServerProcess server = startServing(dir);
  ASSERT_TRUE(server.running());

  Swarm slow;
  ASSERT_EQ(slow.add(server.port(), SLOW, "GET /a.txt HTTP/1.1\r\nHo", std::nullopt), "");

  for (std::size_t i = 0; i < FRESH; ++i) {
    const Response r = exchange(server.port(), getRequest("/a.txt"));
    ASSERT_EQ(r.status, 200) << "fresh client " << i;
    EXPECT_EQ(r.body, A_BODY);
  }
  Conn kept = connectTo("127.0.0.1", server.port());
  ASSERT_TRUE(kept.valid());
  for (std::size_t i = 0; i < KEPT; ++i) {
    ASSERT_TRUE(kept.send(getRequest("/a.txt")));
    const std::optional<Response> r = kept.readResponse();
    ASSERT_TRUE(r) << "request " << i << " on one kept-alive connection";
    EXPECT_EQ(r->body, A_BODY);
  }
  const std::size_t stillHeld = SLOW - slow.notIdle();
  std::cout << "[ figures  ] " << stillHeld << " of " << SLOW
            << " slow clients still held open by the server\n";
  RecordProperty("slow_clients_held", static_cast<int>(stillHeld));

  slow.closeAll();
  const Response after = exchange(server.port(), getRequest("/a.txt"));
  EXPECT_EQ(after.body, A_BODY);
  // Only the complete requests left records; the half heads left none.
  EXPECT_EQ(countLines(dir.readFile("logs/access.log")), FRESH + KEPT + 1);
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

// ---- descriptor exhaustion ----

// UndefinedBehaviorSanitizer's vptr check reads memory through a pipe. While descriptors are
// used up it cannot open one, takes the object for unreadable and reports an "invalid vptr"
// that is not there.
enum class VptrCheck { NONE, REPORTING, ABORTING };

VptrCheck serverVptrCheck() {
  std::ifstream in(quilloBinary(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.find("__ubsan_handle_dynamic_type_cache_miss_abort") != std::string::npos) {
    return VptrCheck::ABORTING;
  }
  return bytes.find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos
             ? VptrCheck::REPORTING
             : VptrCheck::NONE;
}

// Why a test that uses up the server's descriptors cannot run against such a build.
constexpr const char* VPTR_ABORTS =
    "the server carries UndefinedBehaviorSanitizer's vptr check built not to recover: without "
    "free descriptors that check reports a false \"invalid vptr\" and ends the process";

// The lines of such a report: the error, the note, and the bytes that could be read.
bool isFalseVptrReport(const std::string& line) {
  static const std::regex REPORT(
      R"(^\S+:\d+:\d+: runtime error: .* address 0x[0-9a-f]+ which does not point to an )"
      R"(object of type '.*'$|^0x[0-9a-f]+: note: object has invalid vptr$|)"
      R"(^<memory cannot be printed>$|^[ 0-9a-f]+$|^ *\^~*$|^ *invalid vptr$)");
  return std::regex_match(line, REPORT);
}

TEST(HostileClients, ClientsBeyondWhatTheLoopsCanServeWaitSilentlyAndAreServed) {
  constexpr std::uint64_t MAX_FILES = 64;
  // Each event loop has a descriptor table of its own, each under the limit: the clients
  // outnumber what two loops can hold together, so every loop fills up.
  constexpr unsigned LOOPS = 2;
  constexpr std::size_t CLIENTS = LOOPS * MAX_FILES + 72;
  constexpr int SETTLED_LOOKS = 200;
  ASSERT_TRUE(raiseOwnFileLimit(CLIENTS + 64));
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  const VptrCheck vptrCheck = serverVptrCheck();
  if (vptrCheck == VptrCheck::ABORTING) GTEST_SKIP() << VPTR_ABORTS;
  // Two event loops whatever this machine's size, so the count of clients above suffices.
  ServerProcess server = startWithLoops(dir, LOOPS, MAX_FILES);
  ASSERT_TRUE(server.running());
  const int port = server.port();

  std::vector<Conn> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(connectTo("127.0.0.1", port, Millis(2000)));
    ASSERT_TRUE(clients.back().valid()) << "client " << i;
    // A request, so that the connection can be accepted at once (accepting is deferred).
    ASSERT_TRUE(clients.back().send(getRequest("/a.txt")));
  }
  // The loops take what they can serve, the rest stay in the accept queue: looks until the
  // counts stay the same for a while.
  std::vector<std::size_t> held;
  for (int look = 0, same = 0; look < SETTLED_LOOKS && same < 10; ++look) {
    std::this_thread::sleep_for(Millis(20));
    std::vector<std::size_t> now = connectionsPerLoop(server.pid());
    const bool some = std::any_of(now.begin(), now.end(), [](std::size_t n) { return n > 0; });
    same = some && now == held ? same + 1 : 0;
    held = std::move(now);
  }
  if (held.empty()) GTEST_SKIP() << SHARED_TABLE;
  ASSERT_EQ(held.size(), LOOPS);
  const std::vector<LoopTable> loops = loopTables(server.pid());
  std::cout << "[ figures  ] under a limit of " << MAX_FILES << " each loop holds";
  for (const LoopTable& loop : loops) {
    // Room left for a file per connection, a log record and the next accept, but for no more
    // connection.
    const std::size_t descriptors = openDescriptors(loop.task);
    const std::size_t connections = loop.connections.size();
    EXPECT_LE(descriptors + connections + 2, MAX_FILES);
    EXPECT_GT(descriptors + connections + 4, MAX_FILES);
    std::cout << ' ' << connections << " (" << descriptors << " descriptors)";
  }
  std::cout << '\n';
  EXPECT_LT(held[0] + held[1], CLIENTS);

  clients.clear();
  const Response r = quillo::testing::exchange(port, getRequest("/a.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, A_BODY);
  EXPECT_TRUE(server.running());

  // Leaving clients waiting is no failure: no line on standard error but the start-up one.
  for (const std::string& line : lines(server.stderrText())) {
    if (vptrCheck == VptrCheck::REPORTING && isFalseVptrReport(line)) continue;
    EXPECT_NE(line.find("Server started on port"), std::string::npos) << line;
  }
  expectNoSanitizerReport(server.stderrText());
}

TEST(HostileClients, NewClientsAreServedWhileEveryClientOfOneLoopHoldsAFile) {
  constexpr std::uint64_t MAX_FILES = 256;
  // Each loop holds about this many keep-alive clients: the fullest one's then fetch a large
  // file each and never read it, which takes a descriptor more per client.
  constexpr std::size_t PER_LOOP = 100;
  constexpr std::size_t BIG = 16 * 1024 * 1024;
  constexpr int RECEIVE_BUFFER = 4096;
  constexpr Millis PROMPTLY{2000};
  const int loopCount = std::min(4, usableCpus());
  if (loopCount < 2) GTEST_SKIP() << "one CPU: one event loop, no other to take new clients";
  const auto loopsWanted = static_cast<std::size_t>(loopCount);
  // Enough to take every loop well past two above the average.
  const std::size_t newcomers = (loopsWanted - 1) * (2 * loopsWanted + 8);
  ASSERT_TRUE(raiseOwnFileLimit(loopsWanted * PER_LOOP + newcomers + 64));
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ASSERT_TRUE(dir.writeFile("big.bin", std::string(BIG, 'x')));
  const VptrCheck vptrCheck = serverVptrCheck();
  if (vptrCheck == VptrCheck::ABORTING) GTEST_SKIP() << VPTR_ABORTS;
  ServerProcess server = startWithLoops(dir, loopCount, MAX_FILES);
  ASSERT_TRUE(server.running());
  const int port = server.port();
  // Sharing one table, the loops together could not hold the clients below.
  Conn probe = connectTo("127.0.0.1", port, DEFAULT_TIMEOUT, RECEIVE_BUFFER);
  ASSERT_TRUE(probe.send(getRequest("/a.txt")));
  ASSERT_TRUE(probe.readResponse());
  if (loopTables(server.pid()).empty()) {
    GTEST_SKIP() << SHARED_TABLE;
  }
  Swarm idle;
  ASSERT_EQ(idle.add(port, loopsWanted * PER_LOOP, getRequest("/a.txt"), A_BODY, RECEIVE_BUFFER),
            "");
  std::vector<int> clients = idle.fds();
  clients.push_back(probe.fd());
  std::vector<LoopTable> loops = loopTables(server.pid());
  ASSERT_EQ(loops.size(), loopsWanted);

  // The fullest loop's clients ask for the large file and never read: each holds it open.
  const auto fullest = std::max_element(loops.begin(), loops.end(), [](auto& a, auto& b) {
    return a.connections.size() < b.connections.size();
  });
  const std::vector<int> fetchers = clientsOf(*fullest, peerPorts(server.pid()), clients);
  ASSERT_EQ(fetchers.size(), fullest->connections.size());
  const std::string fetch = getRequest("/big.bin");
  for (const int fd : fetchers) {
    ASSERT_EQ(::send(fd, fetch.data(), fetch.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(fetch.size()));
  }
  const auto deadline = Clock::now() + DEFAULT_TIMEOUT;
  const std::size_t holding = 2 * fetchers.size();
  while (openDescriptors(fullest->task) < holding && Clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(10));
  }
  ASSERT_GE(openDescriptors(fullest->task), holding) << "descriptors of the fullest loop";

  // Each newcomer stays, so every loop goes on growing, the fullest one too.
  std::vector<Conn> kept;
  for (std::size_t i = 0; i < newcomers; ++i) {
    kept.push_back(connectTo("127.0.0.1", port, PROMPTLY));
    ASSERT_TRUE(kept.back().valid()) << "newcomer " << i;
    ASSERT_TRUE(kept.back().send(getRequest("/a.txt"), PROMPTLY));
    const std::optional<Response> r = kept.back().readResponse(PROMPTLY);
    ASSERT_TRUE(r) << "newcomer " << i << " of " << newcomers << " not served within "
                   << PROMPTLY.count() << " ms; connections per loop:"
                   << ::testing::PrintToString(connectionsPerLoop(server.pid()));
    EXPECT_EQ(r->body, A_BODY);
  }
  std::cout << "[ figures  ] " << newcomers
            << " newcomers served while every client of one loop of " << loopsWanted
            << " held a file; connections per loop:";
  for (const std::size_t n : connectionsPerLoop(server.pid())) std::cout << ' ' << n;
  std::cout << '\n';
  EXPECT_TRUE(server.running());
  if (vptrCheck == VptrCheck::NONE) expectNoSanitizerReport(server.stderrText());
}

TEST(HostileClients, ALoopTakesOnlyTheClientsItCanServe) {
  constexpr std::uint64_t MAX_FILES = 64;
  constexpr std::size_t BIG = 8 * 1024 * 1024;
  constexpr int RECEIVE_BUFFER = 4096;
  constexpr int REQUESTS = 5;
  // Long enough for an accepted client's head to come, short enough for the count of tries.
  constexpr Millis ANSWER_WAIT{1500};
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ASSERT_TRUE(dir.writeFile("big.bin", std::string(BIG, 'x')));
  const VptrCheck vptrCheck = serverVptrCheck();
  if (vptrCheck == VptrCheck::ABORTING) GTEST_SKIP() << VPTR_ABORTS;
  // One loop: every client below is its.
  ServerProcess server = startWithLoops(dir, 1, MAX_FILES);
  ASSERT_TRUE(server.running());
  const int port = server.port();
  Conn keeper = connectTo("127.0.0.1", port);
  ASSERT_TRUE(keeper.send(getRequest("/a.txt")));
  const std::optional<Response> first = keeper.readResponse();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::vector<LoopTable> loops = loopTables(server.pid());
  if (loops.empty()) GTEST_SKIP() << SHARED_TABLE;
  ASSERT_EQ(loops.size(), 1u);

  // Clients that each hold the large file, read no further than its head, until one is not
  // answered: the loop has stopped accepting, and that one waits in the accept queue.
  const std::string fetch = getRequest("/big.bin");
  std::vector<Conn> holders;
  std::string refused;
  Conn waiting;
  for (std::uint64_t i = 0; i < MAX_FILES && !waiting.valid(); ++i) {
    Conn c = connectTo("127.0.0.1", port, DEFAULT_TIMEOUT, RECEIVE_BUFFER);
    ASSERT_TRUE(c.valid()) << "holder " << i;
    ASSERT_TRUE(c.send(fetch));
    const std::string got = c.recvSome(ANSWER_WAIT);
    if (got.empty()) {
      waiting = std::move(c);
    } else {
      // One refused stays connected and holds a socket all the same.
      if (!got.starts_with("HTTP/1.1 200 ") && refused.empty()) refused = printable(got);
      holders.push_back(std::move(c));
    }
  }
  EXPECT_EQ(refused, "") << "the first holder not sent the file";
  ASSERT_TRUE(waiting.valid()) << "the loop never stopped accepting";
  ASSERT_GE(holders.size(), 2u);
  const std::size_t descriptors = openDescriptors(loops[0].task);
  const std::size_t connections = connectionsPerLoop(server.pid()).at(0);
  std::cout << "[ figures  ] under a limit of " << MAX_FILES << " one loop took " << holders.size()
            << " clients holding a file and a keep-alive one, " << connections
            << " connections in a table of " << descriptors << " descriptors\n";
  EXPECT_EQ(connections, holders.size() + 1);
  EXPECT_LE(descriptors + 2, MAX_FILES);

  // The client connected first is served every time, and every exchange is recorded.
  for (int i = 0; i < REQUESTS; ++i) {
    ASSERT_TRUE(keeper.send(getRequest("/a.txt")));
    const std::optional<Response> r = keeper.readResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200) << "request " << i;
    EXPECT_EQ(r->body, A_BODY) << "request " << i;
  }
  const std::regex KEPT_RECORD(R"re(.*"GET /a\.txt HTTP/1\.1" 200 .*)re");
  const auto recorded = [&] {
    const std::optional<std::string> text = dir.readFile("logs/access.log");
    return text ? countMatching(lines(*text), KEPT_RECORD) : 0;
  };
  EXPECT_EQ(recorded(), static_cast<std::size_t>(REQUESTS + 1));

  // A holder leaves: the waiting client is taken and answered; another leaves, a newcomer is.
  holders.erase(holders.begin());
  const std::string taken = waiting.recvSome(DEFAULT_TIMEOUT);
  EXPECT_TRUE(taken.starts_with("HTTP/1.1 200 ")) << printable(taken);
  holders.erase(holders.begin());
  Conn newcomer = connectTo("127.0.0.1", port);
  ASSERT_TRUE(newcomer.send(getRequest("/a.txt")));
  const std::optional<Response> late = newcomer.readResponse();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, A_BODY);

  // Not accepting was no failure: nothing on standard error but the start-up line.
  for (const std::string& line : lines(server.stderrText())) {
    if (vptrCheck == VptrCheck::REPORTING && isFalseVptrReport(line)) continue;
    EXPECT_NE(line.find("Server started on port"), std::string::npos) << line;
  }
  EXPECT_TRUE(server.running());
  if (vptrCheck == VptrCheck::NONE) expectNoSanitizerReport(server.stderrText());
}

// ---- clients that vanish, heads that never end ----

TEST(HostileClients, ClientLeavingInTheMiddleOfALongBodyIsRecordedWithTheBytesSent) {
  constexpr std::size_t BIG = 10 * 1024 * 1024, READ_FIRST = 1024 * 1024;
  TempDir dir;
  std::string big(BIG, '\0');
  for (std::size_t i = 0; i < BIG; ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  ASSERT_TRUE(dir.writeFile("big.txt", big));
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ServerProcess server = startServing(dir);
  ASSERT_TRUE(server.running());

  Conn slow = connectTo("127.0.0.1", server.port(), DEFAULT_TIMEOUT, 4096);
  ASSERT_TRUE(slow.valid()) << errnoText();
  ASSERT_TRUE(slow.send(getRequest("/big.txt")));
  std::string got;
  const auto deadline = Clock::now() + DEFAULT_TIMEOUT;
  while (got.size() < READ_FIRST && Clock::now() < deadline) {
    const std::string more = slow.recvSome(Millis(msLeft(deadline)));
    if (more.empty()) break;
    got += more;
  }
  ASSERT_GE(got.size(), READ_FIRST);
  // Others are served while that response is stuck.
  EXPECT_EQ(exchange(server.port(), getRequest("/a.txt")).body, A_BODY);
  slow = Conn();  // closed with unread bytes: a reset

  const std::optional<std::string> log =
      waitForText(dir, "logs/access.log", "\"GET /big.txt HTTP/1.1\"", DEFAULT_TIMEOUT);
  ASSERT_TRUE(log) << "no record of the abandoned request; access.log: "
                   << dir.readFile("logs/access.log").value_or("(none)");
  long long sent = -1;
  for (const std::string& line : lines(*log)) {
    std::smatch m;
    if (std::regex_match(line, m, ACCESS_RECORD) && m[RECORD_REQUEST] == "GET /big.txt HTTP/1.1") {
      EXPECT_EQ(m[RECORD_STATUS], "200");
      sent = std::stoll(m[RECORD_BYTES]);
    }
  }
  // What the client saw after the head: the chunk-size line, then body bytes.
  const std::size_t bodySeen = got.size() - got.find("\r\n\r\n") - 4 - std::strlen("a00000\r\n");
  std::cout << "[ figures  ] abandoned 10 MiB body: client read " << bodySeen
            << " body bytes, record says " << sent << '\n';
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<long long>(BIG));
  EXPECT_GE(sent, static_cast<long long>(bodySeen));

  // The next client still gets the whole file, in one piece.
  const Response whole = exchange(server.port(), getRequest("/big.txt"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << "body of " << whole.body.size() << " bytes differs";
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

// The kernel memory of the server's established connections on `port`, as ss shows it: per
// socket the bytes received but unread (r, its limit rb) and the bytes queued for sending (w).
struct SocketMemory {
  long r = 0, rb = 0, w = 0;
};
std::vector<SocketMemory> serverSocketMemory(int port) {
  const std::string command =
      "ss -Htmn state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
  std::vector<SocketMemory> found;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return found;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  ::pclose(out);
  static const std::regex SKMEM(R"(skmem:\(r(\d+),rb(\d+),t\d+,tb\d+,f\d+,w(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), SKMEM);
       it != std::sregex_iterator(); ++it) {
    found.push_back({std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3])});
  }
  return found;
}

// Clients that ask for a large file, or pipeline requests for it, and never read: what each
// leaves queued in the kernel, buffers and all, stays within 64 KiB instead of a send buffer
// grown to megabytes, with small and with the system's own receive buffers.
TEST(HostileClients, ClientsThatNeverReadPinLittleKernelMemory) {
  if (std::system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
  constexpr long MAX_QUEUED = 64 * 1024, MAX_UNREAD = 256 * 1024;
  constexpr int READERS = 20, PIPELINERS = 4;
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("big.bin", std::string(10 * 1024 * 1024, 'b')));
  ServerProcess server = startServing(dir);
  ASSERT_TRUE(server.running());
  std::string many;
  for (int i = 0; i < 1000; ++i) many += getRequest("/big.bin");
  for (const int receiveBuffer : {4096, 0}) {
    SCOPED_TRACE("receive buffer " + std::to_string(receiveBuffer));
    std::vector<Conn> clients;
    for (int i = 0; i < READERS + PIPELINERS; ++i) {
      clients.push_back(connectTo("127.0.0.1", server.port(), DEFAULT_TIMEOUT, receiveBuffer));
      ASSERT_TRUE(clients.back().valid()) << errnoText();
    }
    for (int i = 0; i < READERS; ++i) ASSERT_TRUE(clients[i].send(getRequest("/big.bin")));
    // The pipeliners send what the connection takes without blocking, then stop.
    for (int i = READERS; i < READERS + PIPELINERS; ++i) {
      for (int round = 0; round < 100; ++round) {
        if (::send(clients[i].fd(), many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) {
          break;
        }
      }
    }
    // Until every connection's queues have stopped growing, at most 10 s.
    std::vector<SocketMemory> now, before;
    const auto deadline = Clock::now() + DEFAULT_TIMEOUT;
    for (;;) {
      std::this_thread::sleep_for(Millis(300));
      now = serverSocketMemory(server.port());
      const auto total = [](const std::vector<SocketMemory>& v) {
        long sum = 0;
        for (const SocketMemory& m : v) sum += m.w + m.r;
        return sum;
      };
      if ((now.size() == clients.size() && total(now) == total(before)) ||
          Clock::now() > deadline) {
        break;
      }
      before = now;
    }
    ASSERT_EQ(now.size(), clients.size()) << "the server's connections as ss lists them";
    long maxW = 0, maxR = 0;
    for (const SocketMemory& m : now) {
      EXPECT_LE(m.w, MAX_QUEUED) << "bytes queued for sending on one connection";
      EXPECT_LE(m.r, MAX_UNREAD) << "bytes received and unread on one connection";
      maxW = std::max(maxW, m.w);
      maxR = std::max(maxR, m.r);
    }
    std::cout << "[ figures  ] stalled readers, receive buffer " << receiveBuffer << ": at most "
              << maxW << " bytes queued to send, " << maxR
              << " received and unread per connection\n";
    clients.clear();
    // Until the server has let go of these connections, at most 10 s.
    for (int i = 0; i < 100 && !serverSocketMemory(server.port()).empty(); ++i) {
      std::this_thread::sleep_for(Millis(100));
    }
  }
  EXPECT_EQ(exchange(server.port(), getRequest("/big.bin")).status, 200) << "others are served";
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

// A reader that keeps up with the server never lets its socket fill, so the bound on what one
// call asks is all that gives the loop's other clients a turn. Started by a launcher that
// refuses every sendfile call asking for more than 1 MiB, the server still sends a larger
// file whole, chunked and close-delimited.
TEST(HostileClients, NoCallAsksForMoreThanAMebibyteOfAFile) {
  constexpr std::size_t BIG = 8 << 20;
  TempDir dir;
  std::string big(BIG, 'x');
  for (std::size_t i = 0; i < BIG; ++i) big[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(dir.writeFile("big.bin", big));
  ServerProcess server;
  server.setLauncher({CALL_LIMIT_BINARY, "1048576"});
  const int port = freePort();
  ASSERT_TRUE(server.start({"-p", std::to_string(port)}, dir.path()));
  if (!server.waitForPort(port)) {
    if (server.waitExit(Millis(1000)) == 77) GTEST_SKIP() << "no seccomp filter here";
    FAIL() << "quillo did not accept; stderr: " << server.stderrText();
  }
  for (const std::string& request :
       {getRequest("/big.bin"), std::string("GET /big.bin HTTP/1.0\r\n\r\n")}) {
    const Response r = quillo::testing::exchange(port, request);
    EXPECT_EQ(r.status, 200) << request;
    EXPECT_TRUE(r.body == big) << request << ": body of " << r.body.size() << " bytes";
  }
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

struct HugeHeadCase {
  std::string head;
  const char* note;
};

TEST(HostileClients, HeadPastTheLimitGetsExactly431AndTheClose) {
  std::string manyHeaders = "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; manyHeaders.size() <= HEAD_LIMIT; ++i) {
    manyHeaders += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  }
  manyHeaders += "\r\n";
  const HugeHeadCase CASES[] = {
      {"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(HEAD_LIMIT, 'v') +
           "\r\n\r\n",
       "one header value longer than the limit"},
      {manyHeaders, "ordinary headers adding up to more than the limit"},
  };
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ServerProcess server = startServing(dir);
  ASSERT_TRUE(server.running());
  for (const HugeHeadCase& c : CASES) {
    SCOPED_TRACE(c.note);
    ASSERT_GT(c.head.size(), HEAD_LIMIT);
    Conn conn = connectTo("127.0.0.1", server.port());
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(conn.send(c.head));
    EXPECT_EQ(printable(conn.recvUntilClosed()), printable(REJECTED_431));
    EXPECT_TRUE(conn.peerClosed());
    EXPECT_EQ(exchange(server.port(), getRequest("/a.txt")).body, A_BODY);
  }
  // Rejected heads never reach the file handler, so they leave no record.
  EXPECT_EQ(countLines(dir.readFile("logs/access.log")), std::size(CASES));
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

// ---- log faults ----

constexpr int LOGGED_EXCHANGES = 5;

// An access log that cannot be written: every exchange is still answered, and standard error
// gets one line for the first failure, not one per exchange.
struct UnwritableLogCase {
  const char* note;
  std::vector<std::string> args;  // besides the port
  bool fullDevice;                // logs/access.log is a link to /dev/full
  std::string line;               // the failure's line after the stamp, as a regex
  std::string absent;             // a path in the tree that must not be created, or empty
};

TEST(HostileClients, UnwritableAccessLogIsReportedWithoutAFlood) {
  const UnwritableLogCase CASES[] = {
      {"a full device: a failed write",
       {},
       true,
       "couldn't write log access file at logs/access\\.log",
       ""},
      {"a log folder with a missing parent gives only fallback lines",
       {"-l", "missing/logs"},
       false,
       "couldn't open log access file at missing/logs/access\\.log",
       "missing"},
  };
  for (const UnwritableLogCase& c : CASES) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
    if (c.fullDevice) {
      ASSERT_TRUE(dir.mkdir("logs"));
      ASSERT_TRUE(dir.symlink("/dev/full", "logs/access.log"));
    }
    ServerProcess server = startServing(dir, c.args);
    ASSERT_TRUE(server.running());
    for (int i = 0; i < LOGGED_EXCHANGES; ++i) {
      const Response r = exchange(server.port(), getRequest("/a.txt"));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, A_BODY);
    }
    // The first failure is told at once; later ones only in a line a second or more after it,
    // with the count lost since, so how many of those come depends on the pace.
    const std::regex LINE("^" + LOG_STAMP + c.line + "$");
    const std::regex LATER("^" + LOG_STAMP + c.line + "; [1-9][0-9]* more records lost$");
    const std::vector<std::string> stderrLines = lines(server.stderrText());
    EXPECT_EQ(countMatching(stderrLines, LINE), 1u) << server.stderrText();
    EXPECT_EQ(countMatching(stderrLines, LINE) + countMatching(stderrLines, LATER) + 1,
              stderrLines.size())
        << server.stderrText();
    if (!c.absent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir.path(c.absent)));
    }
    EXPECT_TRUE(server.running());
    expectNoSanitizerReport(server.stderrText());
  }
}

TEST(HostileClients, LogFolderDeletedWhileServingIsCreatedAgain) {
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  ServerProcess server = startServing(dir);
  ASSERT_TRUE(server.running());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(exchange(server.port(), getRequest("/a.txt")).body, A_BODY);
    const std::optional<std::string> log = dir.readFile("logs/access.log");
    ASSERT_TRUE(log) << "no logs/access.log";
    EXPECT_EQ(countLines(log), 1u);
    EXPECT_TRUE(std::regex_match(log->substr(0, log->size() - 1), ACCESS_RECORD)) << *log;
    std::error_code ec;
    std::filesystem::remove_all(dir.path("logs"), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(lines(server.stderrText()).size(), 1u) << server.stderrText();
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

// ---- many clients at once ----

constexpr int CLIENT_THREADS = 64, REQUESTS_PER_CLIENT = 500;
// Around the end of the sniffed bytes and the line between Content-Length and chunked framing,
// and well past them.
constexpr std::size_t SNIFFED = quillo::http::SNIFF_BYTES;
constexpr auto HELD = static_cast<std::size_t>(quillo::http::MAX_HELD_BODY);
constexpr std::size_t FILE_SIZES[] = {
    0,        1,    17,   300,  SNIFFED - 1, SNIFFED, SNIFFED + 1, 1024,  HELD - 1, HELD,
    HELD + 1, 2100, 4096, 6000, 8192,        12345,   16384,       30000, 65536,    70001};
constexpr std::size_t FILE_COUNT = std::size(FILE_SIZES);

std::string filePath(std::size_t index) {
  return "/f" + std::to_string(index) + ".txt";
}

std::string fileContent(std::size_t index) {
  std::string s(FILE_SIZES[index], '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + (i * 31 + index * 5) % 26);
  }
  return s;
}

std::size_t fileFor(int client, int request) {
  return static_cast<std::size_t>(client * 7 + request) % FILE_COUNT;
}

std::string agentOf(int client, int request) {
  return "c" + std::to_string(client) + "-" + std::to_string(request);
}

// Empty when the response carries the file with the framing its size calls for.
std::string checkFileResponse(const Response& r, const std::string& content) {
  if (r.status != 200) return "status " + std::to_string(r.status);
  if (content.size() <= HELD) {
    if (r.chunked || r.header("Content-Length") != std::to_string(content.size())) {
      return "expected Content-Length " + std::to_string(content.size()) + ": " +
             printable(r.raw.substr(0, 300));
    }
  } else if (!r.chunked || r.headerCount("Content-Length") != 0) {
    return "expected chunked framing: " + printable(r.raw.substr(0, 300));
  }
  if (r.body != content) return "body of " + std::to_string(r.body.size()) + " bytes differs";
  return "";
}

// One client: a kept-alive connection, one request at a time or pipelined batches of 2-10 in
// one write. Sets `failure` at the first thing that goes wrong.
void runClient(int port, int client, const std::vector<std::string>& contents,
               std::string& failure) {
  Conn conn = connectTo("127.0.0.1", port);
  if (!conn.valid()) {
    failure = "cannot connect";
    return;
  }
  const bool pipelined = client % 2 == 1;
  int batchNo = 0;
  for (int i = 0; i < REQUESTS_PER_CLIENT;) {
    const int n = pipelined ? std::min(2 + batchNo % 9, REQUESTS_PER_CLIENT - i) : 1;
    ++batchNo;
    std::string batch;
    for (int k = 0; k < n; ++k) {
      batch += getRequest(filePath(fileFor(client, i + k)),
                          "User-Agent: " + agentOf(client, i + k) + "\r\n");
    }
    if (!conn.send(batch)) {
      failure = "send failed at request " + std::to_string(i);
      return;
    }
    for (int k = 0; k < n; ++k, ++i) {
      const std::optional<Response> r = conn.readResponse();
      const std::string problem =
          r ? checkFileResponse(*r, contents[fileFor(client, i)]) : "no response";
      if (!problem.empty()) {
        failure = "request " + std::to_string(i) + " for " + filePath(fileFor(client, i)) + ": " +
                  problem;
        return;
      }
    }
  }
}

TEST(HostileClients, ManyPipeliningClientsGetExactBytesAndOneRecordEach) {
  constexpr std::size_t TOTAL = CLIENT_THREADS * REQUESTS_PER_CLIENT;
  TempDir dir;
  std::vector<std::string> contents;
  for (std::size_t f = 0; f < FILE_COUNT; ++f) {
    contents.push_back(fileContent(f));
    ASSERT_TRUE(dir.writeFile(filePath(f).substr(1), contents.back()));
  }
  ServerProcess server = startServing(dir);
  ASSERT_TRUE(server.running());

  std::vector<std::string> failures(CLIENT_THREADS);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < CLIENT_THREADS; ++t) {
      threads.emplace_back([&, t] { runClient(server.port(), t, contents, failures[t]); });
    }
  }
  for (int t = 0; t < CLIENT_THREADS; ++t) {
    EXPECT_EQ(failures[t], "") << "client " << t << (t % 2 ? " (pipelining)" : "");
  }

  // Every complete response had its record written first, so all are there now.
  const std::optional<std::string> log = dir.readFile("logs/access.log");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->empty() || log->back() == '\n') << "the last record is cut short";
  std::vector<int> seen(TOTAL, 0);
  std::size_t records = 0, malformed = 0, duplicated = 0, wrong = 0;
  std::string firstProblem;
  for (const std::string& line : lines(*log)) {
    ++records;
    std::smatch m;
    int client = -1, request = -1;
    if (!std::regex_match(line, m, ACCESS_RECORD) ||
        std::sscanf(m[RECORD_AGENT].str().c_str(), "c%d-%d", &client, &request) != 2 ||
        client < 0 || client >= CLIENT_THREADS || request < 0 || request >= REQUESTS_PER_CLIENT ||
        m[RECORD_AGENT] != agentOf(client, request)) {
      ++malformed;
      if (firstProblem.empty()) firstProblem = "malformed: " + printable(line);
      continue;
    }
    const std::size_t f = fileFor(client, request);
    if (m[RECORD_REQUEST] != "GET " + filePath(f) + " HTTP/1.1" || m[RECORD_STATUS] != "200" ||
        m[RECORD_BYTES] != std::to_string(FILE_SIZES[f])) {
      ++wrong;
      if (firstProblem.empty()) firstProblem = "wrong fields: " + printable(line);
    }
    if (++seen[static_cast<std::size_t>(client * REQUESTS_PER_CLIENT + request)] > 1) {
      ++duplicated;
    }
  }
  const auto lost = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 0));
  std::cout << "[ figures  ] " << TOTAL << " requests: " << records << " records, " << lost
            << " lost, " << duplicated << " duplicated, " << malformed << " malformed, " << wrong
            << " with wrong fields\n";
  EXPECT_EQ(records, TOTAL) << firstProblem;
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(duplicated, 0u);
  EXPECT_EQ(malformed, 0u) << firstProblem;
  EXPECT_EQ(wrong, 0u) << firstProblem;
  EXPECT_TRUE(server.running());
  expectNoSanitizerReport(server.stderrText());
}

// ---- standard error without a reader ----

TEST(HostileClients, ServerOutlivesTheReaderOfItsStandardError) {
  constexpr int AFTER = 5;
  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", A_BODY));
  const int port = freePort();
  ASSERT_NE(port, 0);
  ServerProcess server;
  // Each record fails to open and so writes a fallback line to standard error.
  ASSERT_TRUE(
      server.startWithStderrPipe({"-p", std::to_string(port), "-l", "missing/logs"}, dir.path()));
  const std::optional<std::string> startup = server.readStderrUntil(
      "Server started on port " + std::to_string(port) + "\n", DEFAULT_TIMEOUT);
  ASSERT_TRUE(startup) << "no start-up line";
  ASSERT_TRUE(server.waitForPort(port));
  server.closeStderrReader();

  for (int i = 0; i < AFTER; ++i) {
    const Response r = quillo::testing::exchange(port, getRequest("/a.txt"));
    EXPECT_EQ(r.status, 200) << "request " << i << " after the reader went away";
    EXPECT_EQ(r.body, A_BODY);
  }
  EXPECT_TRUE(server.running());
}

}  // namespace

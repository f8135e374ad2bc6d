// The bytes the server holds for heads and answers stay within a budget set by the memory the
// process may use: started in a memory cgroup of the test's own, heads beyond its budget wait
// in the kernel, unread, and are served whole once the others leave.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

using namespace quillo::testing;
using Clock = std::chrono::steady_clock;

// A memory cgroup made for one test, with a limit; removed, once empty, on destruction.
class MemoryCgroup {
 public:
  // Under cgroup v1's memory hierarchy, else under a cgroup v2 mount with the controller on.
  MemoryCgroup(std::uint64_t limit) {
    const std::string name = "quillo-budget-test-" + std::to_string(::getpid());
    for (const auto& [root, file] : {std::pair{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
                                     std::pair{"/sys/fs/cgroup", "memory.max"}}) {
      std::error_code ec;
      if (!std::filesystem::exists(root + std::string("/cgroup.procs"), ec)) continue;
      const std::string dir = root + std::string("/") + name;
      if (!std::filesystem::create_directory(dir, ec)) continue;
      std::ofstream(dir + "/" + file) << limit;
      std::ifstream check(dir + "/" + file);
      std::uint64_t set = 0;
      if (check >> set && set == limit) {
        dir_ = dir;
        return;
      }
      std::filesystem::remove(dir, ec);
    }
  }
  ~MemoryCgroup() {
    if (dir_.empty()) return;
    // Its processes were stopped; one that is still being reaped leaves it busy a moment.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::rmdir(dir_.c_str()) != 0 && errno == EBUSY && Clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(20));
    }
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  bool made() const { return !dir_.empty(); }
  // A shell command line that moves the shell into the cgroup, then runs the server in it.
  std::string enterAndRun() const {
    return "echo $$ > " + dir_ + "/cgroup.procs && exec \"$0\" \"$@\"";
  }

 private:
  std::string dir_;
};

// A connection that sends without blocking the test.
struct Pusher {
  Conn conn;
  std::string bytes;
  std::size_t sent = 0;
  bool done() const { return sent == bytes.size(); }
};

// Sends for all of them at once until each is sent whole or none has taken a byte for
// `quiet`: the rest then waits in the server's kernel, unread.
void pushAll(std::vector<Pusher*> pushers, Millis quiet, Millis limit) {
  const auto deadline = Clock::now() + limit;
  auto lastProgress = Clock::now();
  while (Clock::now() < deadline && Clock::now() - lastProgress < quiet) {
    std::vector<pollfd> fds;
    std::vector<Pusher*> waiting;
    for (Pusher* p : pushers) {
      if (p->done()) continue;
      fds.push_back({p->conn.fd(), POLLOUT, 0});
      waiting.push_back(p);
    }
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLOUT)) continue;
      Pusher& p = *waiting[i];
      const ssize_t n = ::send(p.conn.fd(), p.bytes.data() + p.sent, p.bytes.size() - p.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        p.sent += static_cast<std::size_t>(n);
        lastProgress = Clock::now();
      }
    }
  }
}

// The bytes sent to the server on `port` that it has not read: in its connections' receive
// queues, and still in the clients' send queues.
std::uint64_t unreadBytes(pid_t pid, int port) {
  std::uint64_t unread = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = local.rfind(':'), split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos) continue;
      const std::size_t remoteColon = remote.rfind(':');
      if (colon == std::string::npos || remoteColon == std::string::npos || state == "0A") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        unread += std::stoull(queues.substr(split + 1), nullptr, 16);
      } else if (std::stoi(remote.substr(remoteColon + 1), nullptr, 16) == port) {
        unread += std::stoull(queues.substr(0, split), nullptr, 16);
      }
    }
  }
  return unread;
}

TEST(MemoryBudget, HeadsBeyondTheBudgetWaitUnreadAndAreServedWholeOnceTheOthersLeave) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a memory cgroup needs root";
#if defined(__SANITIZE_THREAD__)
  // The shadow of every byte the server touches is charged to the cgroup too, several times
  // over: the cgroup's limit would end the server long before its budget could matter.
  GTEST_SKIP() << "ThreadSanitizer's shadow memory counts against the cgroup's limit";
#endif
  // Half of the limit is the budget: about 16 unfinished heads of a megabyte, which count three
  // times (their bytes, and what their requests copy out of them), of the 64 sent.
  constexpr std::uint64_t LIMIT = 96ull << 20;
  constexpr std::size_t HOSTILE = 64;
  constexpr std::size_t HEAD_BYTES = 1'000'000;
  MemoryCgroup cgroup(LIMIT);
  if (!cgroup.made()) GTEST_SKIP() << "no memory cgroup can be made here";

  TempDir dir;
  ASSERT_TRUE(dir.writeFile("a.txt", "budget\n"));
  ServerProcess server;
  server.setLauncher({"/bin/sh", "-c", cgroup.enterAndRun()});
  const int port = freePort();
  // The sanitizer's quarantine would keep every freed buffer resident, in the cgroup.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string("ASAN_OPTIONS=") +
                                  (asan && *asan ? std::string(asan) + ":" : "") +
                                  "quarantine_size_mb=0";
  ASSERT_TRUE(server.start({"-p", std::to_string(port)}, dir.path(), {asanOptions}));
  ASSERT_TRUE(server.waitForPort(port)) << printable(server.stderrText());

  // Heads that never end, each with its own request line.
  std::vector<Pusher> hostile(HOSTILE);
  std::vector<Pusher*> all;
  for (Pusher& p : hostile) {
    p.conn = connectTo("127.0.0.1", port);
    ASSERT_TRUE(p.conn.valid());
    p.bytes = "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(HEAD_BYTES, 'p');
    all.push_back(&p);
  }
  pushAll(all, Millis(1000), Millis(60'000));

  // A whole head of the same size: it too has to be held while it is read, and waits.
  const std::string request =
      "GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(HEAD_BYTES, 'q') + "\r\n\r\n";
  Pusher late;
  late.conn = connectTo("127.0.0.1", port);
  ASSERT_TRUE(late.conn.valid());
  late.bytes = request;
  pushAll({&late}, Millis(1000), Millis(10'000));
  EXPECT_EQ(late.conn.recvSome(Millis(1000)), "") << "answered although over the budget";
  // What the server read it holds, and that is within the budget, give or take what a loop
  // may take beside another before it sees the other's count.
  std::uint64_t sent = late.sent;
  for (const Pusher& p : hostile) sent += p.sent;
  const std::uint64_t unread = unreadBytes(server.pid(), port);
  std::cout << "[ figures  ] " << sent - unread << " of " << sent << " bytes read by the server\n";
  EXPECT_LE(sent - unread, LIMIT / 2 + (2 << 20));
  ASSERT_TRUE(server.running()) << "the server ended: " << printable(server.stderrText());

  // The others leave, reset: closed in order, each would leave the rest of its head queued on
  // this side, still being sent. What waited is read and answered whole.
  for (Pusher& p : hostile) {
    const linger reset{1, 0};
    ::setsockopt(p.conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    p.conn = Conn();
  }
  pushAll({&late}, Millis(10'000), Millis(30'000));
  ASSERT_TRUE(late.done()) << late.sent << " of " << late.bytes.size() << " bytes taken";
  const std::optional<Response> answer = late.conn.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "budget\n");
  // Byte for byte what a server with nothing else to hold answers.
  const Response fresh = quillo::testing::exchange(port, request);
  EXPECT_EQ(withoutDate(answer->raw), withoutDate(fresh.raw));
  EXPECT_TRUE(server.running());
  server.stop();
  EXPECT_EQ(server.stderrText().find("Sanitizer"), std::string::npos)
      << server.stderrText().substr(0, 4000);
}

}  // namespace

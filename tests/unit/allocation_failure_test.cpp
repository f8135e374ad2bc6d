// A connection whose allocations fail, one at a time: this executable's operator new fails the
// n-th allocation made on the loop's thread while it is armed, for every n, through the whole
// life of one connection served below the socket by the real connection code and the file
// handler. Each failure must end that connection alone: its descriptor comes back, nothing it
// held leaks, one line tells of it, what reached the client is a beginning of the true answers,
// and another connection of the same loop goes on answering byte for byte as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "file_server.h"
#include "http/connection.h"
#include "http/event_loop.h"
#include "http/task.h"
#include "integration/support/hand_over.h"
#include "logging.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<bool> armed{false};
std::atomic<long> counted{0};
std::atomic<long> failAt{0};
thread_local bool onLoopThread = false;

// Whether this allocation is the one to fail.
bool failsNow() {
  if (!onLoopThread || !armed.load()) return false;
  return counted.fetch_add(1) + 1 == failAt.load();
}

void* allocate(std::size_t bytes) {
  return std::malloc(bytes == 0 ? 1 : bytes);
}

}  // namespace

void* operator new(std::size_t bytes) {
  void* p = failsNow() ? nullptr : allocate(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t bytes) {
  return ::operator new(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return failsNow() ? nullptr : allocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return ::operator new(bytes, std::nothrow);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace quillo::http {
namespace {

constexpr auto WAIT = std::chrono::seconds(10);
const std::string FILE_BODY = "file body\n";
const std::string REPORT_LINE = "http: Out of memory; closed the connection it was for\n";

// Served from one socket's bytes at hand: a file, a discarded chunked body with a 404 and its
// error record, a 301 for an unclean path, and a file again, after which the server closes.
const std::string PIPELINE =
    "GET /file.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n\r\n"
    "POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n0\r\n\r\n"
    "GET //a/../b%20c&d?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
    "GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Whether a descriptor of this process is `what` ("socket:[INODE]").
bool isOpen(const std::string& what) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code err;
    if (std::filesystem::read_symlink(entry.path(), err) == what) return true;
  }
  return false;
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Waits for `fd` to be readable; false after WAIT.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())) == 1;
}

// Everything the peer sends until it closes.
std::string readToEnd(int fd) {
  std::string got;
  char buf[4096];
  while (readable(fd)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "the server never closed";
  return got;
}

// One answer with a Content-Length, whole.
std::string readAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const std::size_t headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd &&
          got.size() >= headEnd + 4 + std::stoul(got.substr(at + 16))) {
        return got;
      }
    }
    if (!readable(fd)) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no whole answer: " << got;
  return got;
}

// The bytes with each Date header's value blanked: the only thing that may differ.
std::string withoutDates(std::string bytes) {
  const std::string name = "\r\nDate: ";
  for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const std::size_t end = bytes.find("\r\n", at + name.size());
    bytes.replace(at + name.size(), end - at - name.size(), "-");
  }
  return bytes;
}

bool writeAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tree_);
    std::ofstream(tree_ / "file.txt") << FILE_BODY;
    ASSERT_EQ(::chdir(tree_.c_str()), 0);
    _logFolder = (dir_ / "logs").string();
    startLoop();
  }
  void TearDown() override {
    stopLoop();
    ASSERT_EQ(::chdir("/"), 0);
    std::filesystem::remove_all(dir_);
  }

  // A loop on a thread of its own, whose caches and free lists start empty.
  void startLoop() {
    loop_ = std::make_unique<EventLoop>();
    handOver_ = std::make_unique<testing::HandOver>(*loop_, FILE_HANDLER);
    ASSERT_TRUE(loop_->valid() && handOver_->watched());
    thread_ = std::thread([this] {
      onLoopThread = true;
      loop_->run();
      dropConnections();
    });
  }
  void stopLoop() {
    if (!thread_.joinable()) return;
    handOver_->give(-1);
    thread_.join();
    handOver_.reset();
    loop_.reset();
  }

  // The client's end of a connection the loop serves, after `bytes` are sent on it; `served`
  // is the server's end as /proc/self/fd names it.
  int connect(const std::string& bytes, std::string* served = nullptr) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return -1;
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    struct stat info {};
    ::fstat(ends[0], &info);
    if (served) *served = "socket:[" + std::to_string(info.st_ino) + "]";
    EXPECT_TRUE(writeAll(ends[1], bytes));
    handOver_->give(ends[0]);
    return ends[1];
  }

  // The pipeline's answers, Dates blanked, on a connection of its own, once the server has
  // closed its end (a server that lingers closes it only after the client's). Then every other
  // descriptor of that connection is closed too, and the loop has done all it was given.
  std::string answerPipeline() {
    std::string served;
    const int client = connect(PIPELINE, &served);
    std::string got = withoutDates(readToEnd(client));
    ::close(client);
    bool closed = false;
    for (int i = 0; i < 10'000 && !(closed = !isOpen(served)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(closed) << "the server's end stayed open";
    return got;
  }

  // The pipeline on a connection whose n-th allocation fails, and what the failure did: true
  // when the connection made fewer than n, and so ran to its end.
  bool pipelineFailingAt(long n, const std::string& answers, int descriptors) {
    outOfMemoryReport().succeeded();  // so that this failure is told at once
    ::testing::internal::CaptureStderr();
    counted = 0;
    failAt = n;
    armed = true;
    const std::string got = answerPipeline();
    armed = false;
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor was kept";
    const bool completed = counted.load() < n;
    if (completed) {
      EXPECT_EQ(got, answers);
      EXPECT_EQ(told, "");
    } else {
      EXPECT_EQ(answers.substr(0, got.size()), got) << "not a beginning of the answers";
      // "YYYY/MM/DD HH:MM:SS " before the line.
      EXPECT_EQ(told.size() > 20 ? told.substr(20) : told, REPORT_LINE);
    }
    return completed;
  }

  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("allocation-failure-" + std::to_string(::getpid()));
  const std::filesystem::path tree_ = dir_ / "tree";
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<testing::HandOver> handOver_;
  std::thread thread_;
};

// Every allocation a connection makes on a loop that has served nothing yet, where each of
// them is its first of a kind; then the next connection of that loop is answered as ever.
TEST_F(AllocationFailureTest, EachFailedAllocationOfAFreshLoopEndsItsConnectionAlone) {
  const std::string answers = answerPipeline();
  const int descriptors = openDescriptors();
  for (const char* status : {"200 OK", "404 Not Found", "301 Moved Permanently"}) {
    ASSERT_NE(answers.find(std::string("HTTP/1.1 ") + status), std::string::npos) << answers;
  }
  long n = 1;
  for (; n <= 10'000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    stopLoop();
    startLoop();
    const bool completed = pipelineFailingAt(n, answers, descriptors);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(answerPipeline(), answers) << "the next connection";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the next connection";
    if (completed || ::testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(::testing::Test::HasFailure());
  EXPECT_GT(n, 20) << "fewer allocations than a fresh loop makes";
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// The few allocations left once the loop's caches are warm, while another connection of the
// loop stays open beside the one that fails, and answers byte for byte as before.
TEST_F(AllocationFailureTest, AFailedAllocationLeavesTheLoopsOtherConnectionsAsTheyWere) {
  const std::string KEPT_REQUEST = "GET /file.txt HTTP/1.1\r\nHost: kept\r\n\r\n";
  const int kept = connect(KEPT_REQUEST);
  const std::string keptAnswer = withoutDates(readAnswer(kept));
  ASSERT_EQ(keptAnswer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << keptAnswer;
  const std::string answers = answerPipeline();
  const int descriptors = openDescriptors();
  long n = 1;
  for (; n <= 10'000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const bool completed = pipelineFailingAt(n, answers, descriptors);
    ASSERT_TRUE(writeAll(kept, KEPT_REQUEST));
    EXPECT_EQ(withoutDates(readAnswer(kept)), keptAnswer);
    if (completed || ::testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(::testing::Test::HasFailure());
  EXPECT_GT(n, 1);
  ::close(kept);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// A coroutine started from inside another is kept for the running pump; with no memory to keep
// it, it runs at once instead, and nothing is lost.
Spawned noteOrder(int& order, int& at) {
  at = ++order;
  co_return;
}
Spawned startsAnother(const Spawned& other, int& order, int& at) {
  other.start();
  at = ++order;
  co_return;
}

TEST(AllocationFailure, ACoroutineThePumpCannotKeepForLaterRunsAtOnce) {
  int order = 0;
  int innerAt = 0;
  int outerAt = 0;
  const Spawned inner = noteOrder(order, innerAt);
  const Spawned outer = startsAnother(inner, order, outerAt);
  onLoopThread = true;
  counted = 0;
  failAt = 1;
  armed = true;
  outer.start();
  armed = false;
  onLoopThread = false;
  ASSERT_EQ(counted.load(), 1) << "the pump kept it without allocating";
  EXPECT_EQ(innerAt, 1);
  EXPECT_EQ(outerAt, 2);
}

}  // namespace
}  // namespace quillo::http

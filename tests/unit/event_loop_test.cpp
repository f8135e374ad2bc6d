// One event loop, below any connection: watching, changing and dropping descriptors, the timer,
// the turns of coroutines that give way, objects freed while their events are at hand, and a
// readiness wait that fails.
#include "http/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "http/task.h"

namespace quillo::http {
namespace {

// An eventfd that is readable once signalled, and stays so until drained.
sys::UniqueFd signalled() {
  sys::UniqueFd fd(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  EXPECT_TRUE(fd.valid());
  return fd;
}

// Counts its events and stops the loop at the first.
class Counter final : public Watched {
 public:
  explicit Counter(EventLoop& loop) : loop_(loop) {}
  void ready(std::uint32_t events) override {
    ++calls;
    last = events;
    loop_.stop();
  }
  int calls = 0;
  std::uint32_t last = 0;

 private:
  EventLoop& loop_;
};

TEST(EventLoop, WatchedDescriptorsGetTheirEventsChangedOnesTheNewOnesDroppedOnesNone) {
  EventLoop loop;
  ASSERT_TRUE(loop.valid());
  Counter counter(loop);
  sys::UniqueFd fd = signalled();
  ASSERT_TRUE(loop.watch(fd.get(), EPOLLOUT, &counter));
  EXPECT_FALSE(loop.watch(fd.get(), EPOLLOUT, &counter)) << "watched twice";
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(counter.last, std::uint32_t{EPOLLOUT});

  ASSERT_TRUE(loop.rewatch(fd.get(), EPOLLIN, &counter));
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(counter.last, std::uint32_t{EPOLLIN});

  // Dropped: the timer is all that ends the next turn.
  loop.unwatch(fd.get());
  EXPECT_FALSE(loop.rewatch(fd.get(), EPOLLIN, &counter)) << "no longer in the set";
  Counter timer(loop);
  loop.after(10, &timer);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(timer.calls, 1);
  EXPECT_EQ(timer.last, 0u);
}

TEST(EventLoop, TheTimerComesNoSoonerThanAskedAndALaterCallReplacesIt) {
  EventLoop loop;
  Counter first(loop);
  Counter second(loop);
  const auto start = std::chrono::steady_clock::now();
  loop.after(1000, &first);
  loop.after(30, &second);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
}

// A coroutine that gives way runs after the events at hand; one that gives way again waits for
// the next turn, so two that keep giving way take turns.
Spawned takeTurns(EventLoop& loop, std::vector<std::string>& log, std::string name, int turns) {
  for (int i = 0; i < turns; ++i) {
    log.push_back(name + std::to_string(i));
    co_await loop.turn();
  }
  if (name == "b") loop.stop();
}

TEST(EventLoop, CoroutinesThatGiveWayTakeTurns) {
  EventLoop loop;
  std::vector<std::string> log;
  takeTurns(loop, log, "a", 3).start();
  takeTurns(loop, log, "b", 3).start();
  EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0"}));
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

// Two objects whose events come in the same batch: whichever comes first frees the other, whose
// event then reaches nobody, and which is freed once the batch is handed out.
class Partner final : public Watched {
 public:
  Partner(EventLoop& loop, std::vector<std::string>& log, std::string name)
      : loop_(loop), log_(log), name_(std::move(name)) {}
  ~Partner() override { log_.push_back(name_ + " freed"); }
  void ready(std::uint32_t) override {
    log_.push_back(name_ + " ready");
    if (other) {
      loop_.release(other);
      other->other = nullptr;
      other = nullptr;
    }
    loop_.stop();
  }
  Partner* other = nullptr;

 private:
  EventLoop& loop_;
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(EventLoop, AnObjectFreedByAnEventBeforeItsOwnGetsNoneAndGoesAfterTheBatch) {
  EventLoop loop;
  std::vector<std::string> log;
  auto* a = new Partner(loop, log, "a");
  auto* b = new Partner(loop, log, "b");
  a->other = b;
  b->other = a;
  sys::UniqueFd fa = signalled();
  sys::UniqueFd fb = signalled();
  ASSERT_TRUE(loop.watch(fa.get(), EPOLLIN, a));
  ASSERT_TRUE(loop.watch(fb.get(), EPOLLIN, b));
  EXPECT_EQ(loop.run(), 0);
  ASSERT_EQ(log.size(), 2u);
  const bool aFirst = log[0] == "a ready";
  EXPECT_EQ(log, (std::vector<std::string>{aFirst ? "a ready" : "b ready",
                                           aFirst ? "b freed" : "a freed"}));
  Partner* survivor = aFirst ? a : b;
  loop.unwatch(fa.get());
  loop.unwatch(fb.get());
  loop.release(survivor);
  Counter timer(loop);
  loop.after(0, &timer);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_EQ(log.back(), aFirst ? "a freed" : "b freed");
}

// The epoll sets this process holds, by descriptor number.
std::set<int> epollSets() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventpoll]") {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

TEST(EventLoop, AFailedWaitEndsTheRunWithItsErrno) {
  const std::set<int> before = epollSets();
  EventLoop loop;
  ASSERT_TRUE(loop.valid());
  std::vector<int> added;
  for (const int fd : epollSets()) {
    if (!before.contains(fd)) added.push_back(fd);
  }
  ASSERT_EQ(added.size(), 1u) << "the loop's epoll set";
  // Something that is not an epoll set where the loop's was: epoll_wait refuses it.
  sys::UniqueFd other = signalled();
  ASSERT_EQ(::dup2(other.get(), added[0]), added[0]);
  EXPECT_EQ(loop.run(), EINVAL);
}

}  // namespace
}  // namespace quillo::http

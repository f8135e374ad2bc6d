// The coroutine tasks and their pump: results handed back, a stack that stays as deep as one
// coroutine however many awaits complete without suspending, frames reused from the pool, and
// a coroutine resumed from inside another waiting for the running chain to suspend.
#include "http/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quillo::http {
namespace {

// The address of a local of the innermost frame: how deep the machine stack is at that point.
std::uintptr_t stackMark() {
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
}

Task<int> plusOne(int x, std::uintptr_t& lowest) {
  lowest = std::min(lowest, stackMark());
  co_return x + 1;
}

// A million awaits that complete without suspending, in one coroutine: every so many transfers
// the pump takes over, so the stack stays within a bound whether or not each transfer was a tail
// call (unoptimised, a million nested transfers overflow it).
Spawned countUp(int times, int& result, std::uintptr_t& lowest) {
  int x = 0;
  for (int i = 0; i < times; ++i) x = co_await plusOne(x, lowest);
  result = x;
}

TEST(Task, AMillionAwaitsThatCompleteAtOnceKeepTheStackWithinABound) {
  int result = 0;
  std::uintptr_t lowest = UINTPTR_MAX;
  const std::uintptr_t top = stackMark();
  countUp(1'000'000, result, lowest).start();
  EXPECT_EQ(result, 1'000'000);
  ASSERT_LT(lowest, top);
  EXPECT_LT(top - lowest, 256u * 1024) << "the stack grew by " << top - lowest << " bytes";
}

// A task's value, through tasks that await tasks, with and without a suspension between.
struct Gate {
  std::coroutine_handle<> waiting;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiting = h; }
  void await_resume() const noexcept {}
};

Task<std::string> word(Gate* gate, std::string w) {
  if (gate) co_await *gate;
  co_return w;
}

Task<std::string> sentence(Gate* gate) {
  std::string s = co_await word(nullptr, "a");
  s += co_await word(gate, "b");
  s += co_await word(nullptr, "c");
  co_return s;
}

Spawned keep(Gate* gate, std::string& out, bool& done) {
  out = co_await sentence(gate);
  done = true;
}

TEST(Task, ValuesComeBackWhetherATaskSuspendsOrNot) {
  std::string out;
  bool done = false;
  keep(nullptr, out, done).start();
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "abc");

  Gate gate;
  out.clear();
  done = false;
  keep(&gate, out, done).start();
  EXPECT_FALSE(done) << "ran past a suspension";
  ASSERT_TRUE(gate.waiting);
  Pump::run(gate.waiting);
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "abc");
}

// The frame of a task that ended is the next one of its size.
Task<std::uintptr_t> ownFrame() {
  struct Self {
    std::uintptr_t address = 0;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) noexcept {
      address = reinterpret_cast<std::uintptr_t>(h.address());
      return false;
    }
    std::uintptr_t await_resume() const noexcept { return address; }
  };
  co_return co_await Self{};
}

Spawned twoFrames(std::vector<std::uintptr_t>& frames) {
  frames.push_back(co_await ownFrame());
  frames.push_back(co_await ownFrame());
}

TEST(Task, AFrameIsReusedOnceItsTaskEnded) {
  std::vector<std::uintptr_t> frames;
  twoFrames(frames).start();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
}

// A coroutine resumed from inside another runs once the running chain has suspended, on the
// same pump, not on top of the running coroutine's frame.
Spawned note(std::vector<std::string>& log, std::string what) {
  log.push_back(what);
  co_return;
}

Spawned resumesAnother(std::vector<std::string>& log) {
  log.push_back("outer starts");
  note(log, "inner").start();
  log.push_back("outer goes on");
  co_return;
}

TEST(Task, ACoroutineStartedFromInsideAnotherRunsAfterIt) {
  std::vector<std::string> log;
  resumesAnother(log).start();
  EXPECT_EQ(log, (std::vector<std::string>{"outer starts", "outer goes on", "inner"}));
}

}  // namespace
}  // namespace quillo::http

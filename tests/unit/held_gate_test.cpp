// Connections waiting for held bytes to fall, below any socket: a wait announced on one loop is
// ended by a release on another thread, through the loop's wake-up alone.
#include "http/held_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/event_loop.h"
#include "http/task.h"

namespace quillo::http {
namespace {

// Stops the loop when the timer fires: a lost wake-up fails the test instead of hanging it.
struct Watchdog final : Watched {
  explicit Watchdog(EventLoop& loop) : loop(loop) {}
  void ready(std::uint32_t) override {
    fired = true;
    loop.stop();
  }
  EventLoop& loop;
  bool fired = false;
};

struct Park {
  HeldGate& gate;
  HeldGate::Waiter& w;
  bool await_ready() const noexcept { return !gate.park(w); }
  void await_suspend(std::coroutine_handle<> h) noexcept { w.handle = h; }
  void await_resume() const noexcept {}
};

// Waits in the gate for `more` bytes, then takes them and stops the loop.
Spawned waitThenHold(HeldGate& gate, HeldGate::Waiter& w, HeldBytes& account, EventLoop& loop,
                     int& resumed) {
  co_await Park{gate, w};
  ++resumed;
  account.charge(w.more);
  loop.stop();
}

struct GateCase {
  const char* note;
  std::uint64_t budget, heldElsewhere, more, released;
  bool forHead;
  bool goesOn;
};

const GateCase GATE_CASES[] = {
    {"a head goes on once the release makes room", 100000, 100000, 30000, 40000, true, true},
    {"a release too small for it leaves a head waiting", 100000, 100000, 30000, 20000, true, false},
    {"an answer goes on once the count is below the budget", 100000, 100000, 1, 1, false, true},
};

TEST(HeldGate, AReleaseOnAnotherThreadWakesTheLoopOfThoseItMakesRoomFor) {
  for (const GateCase& c : GATE_CASES) {
    HeldBytes account;
    account.setBudget(c.budget);
    // Held by a connection that is not waiting, which lets some go on another thread.
    account.charge(c.heldElsewhere);
    HeldGates gates(1, account);
    ASSERT_TRUE(gates.descriptorsMade());
    EventLoop loop;
    HeldGate gate(loop, gates, 0);
    ASSERT_TRUE(gate.valid());
    ASSERT_EQ(HeldGate::current(), &gate);
    HeldGate::Waiter w;
    w.more = c.more;
    w.forHead = c.forHead;
    int resumed = 0;
    const Spawned waiting = waitThenHold(gate, w, account, loop, resumed);
    // Run on the pump the loop would use; a loop that parks it resumes it from there.
    waiting.start();
    ASSERT_EQ(resumed, 0) << c.note << ": waits";
    std::thread other([&account, &c] { account.release(c.released); });
    other.join();
    Watchdog watchdog(loop);
    loop.after(c.goesOn ? 5000 : 200, &watchdog);
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(resumed, c.goesOn ? 1 : 0) << c.note;
    EXPECT_EQ(watchdog.fired, !c.goesOn) << c.note;
    if (!c.goesOn) {
      gate.leave(w);
      waiting.handle.destroy();
    }
  }
}

TEST(HeldGate, AnAnswerGoesOnWhenEverythingHeldIsHeldByThoseWaitingButAHeadDoesNot) {
  for (const bool forHead : {true, false}) {
    HeldBytes account;
    account.setBudget(1000);
    HeldGates gates(1, account);
    EventLoop loop;
    HeldGate gate(loop, gates, 0);
    // Two connections hold more than the budget together; one waits with part of a head.
    account.charge(600 + 500);
    HeldGate::Waiter other;
    other.more = 500;
    other.mine = 600;
    other.forHead = true;
    ASSERT_TRUE(gate.park(other));
    // The other comes to wait too: nothing is held by one that is not waiting.
    HeldGate::Waiter w;
    w.more = forHead ? 500 : 1;
    w.mine = 500;
    w.forHead = forHead;
    EXPECT_EQ(gate.park(w), forHead) << (forHead ? "a head waits" : "an answer goes on");
    gate.leave(w);
    gate.leave(other);
  }
}

}  // namespace
}  // namespace quillo::http

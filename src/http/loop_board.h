// The share rule of the event loops: what they tell each other about the connections they hold,
// which of them take new ones, and how a new connection's wake-up goes on from a loop that leaves
// it pending to one that takes it. It touches no socket: a loop asks it before each accept and
// acts on the answer, so a test can drive it with counts and wake-ups alone.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "http/connection.h"
#include "http/core/serve_failure.h"
#include "sys/fd.h"

namespace quillo::http {

// How many connections above the loops' average a loop may hold before it leaves new ones to
// the others.
inline constexpr int SHARE_SLACK = 2;

// For each loop its count of connections, whether it is backing off after a temporary accept
// failure, whether it waits for its share, and a descriptor that wakes it; the first failure
// that ends serving, and a descriptor that, once readable, ends every loop. The descriptors are
// made before any loop takes its own table, so each table holds them all under the same numbers;
// writing to them is the only way into a loop from another thread, as no other thread may touch
// its event loop. A loop's own entries are changed only on its own thread.
class LoopBoard {
 public:
  explicit LoopBoard(unsigned loops);
  LoopBoard(const LoopBoard&) = delete;
  LoopBoard& operator=(const LoopBoard&) = delete;

  // False when an eventfd could not be made; errno is then that of the failed call.
  bool descriptorsMade() const;
  unsigned loops() const { return loops_; }
  // The connections loop `index` holds; its changes bring waiting loops within their share.
  ConnectionCount& count(unsigned index) { return loop_[index].count; }
  // Readable once loop `index` is woken; the loop reads it empty.
  int wakeFd(unsigned index) const { return loop_[index].wake.get(); }
  // Readable once serving ends.
  int stopFd() const { return stop_.get(); }

  // Whether loop `index` holds no more than its share, give or take SHARE_SLACK, of the
  // connections of the loops that can take new ones: itself and those not backing off. A loop
  // out of descriptors would otherwise hold the average down and make the others step aside
  // for it. The loop with the fewest among those not backing off is always within its share,
  // so some loop always accepts unless all back off, and those retry on their timers.
  //
  // `pending` counts connections still waiting to be accepted: the average is then what the
  // loops would hold with those spread evenly too, so in a burst a loop takes its part of it at
  // once, as the others do theirs, instead of all going up in steps of two as they come round
  // to the listening socket in turn; with none pending the rule is unchanged.
  bool withinShare(unsigned index, long pending = 0) const;
  bool backingOff(unsigned index) const { return loop_[index].backingOff.load(); }
  bool parked(unsigned index) const { return loop_[index].parked.load(); }
  // Whether loop `index` holds as many connections as its descriptors allow (see setRoom()):
  // it takes no new ones and, like one backing off, counts in no other loop's share.
  bool full(unsigned index) const { return loop_[index].full.load(); }

  // The connections loop `index` may hold, each with a socket and the file it may still open;
  // unlimited until set. Set on the loop's thread before it accepts.
  void setRoom(unsigned index, int connections) { loop_[index].room.store(connections); }

  // Asked by loop `index` before it takes a connection: true when it may. False when it is
  // full: it then waits, silently, until one of its connections closes, and the wake-up went on
  // to another loop. False when it holds more than its share: it then waits for its share (parked),
  // no longer backing off, and the wake-up went on to another loop; it stops watching the listening
  // socket until it is woken. A loop that waits may ask again, and stops waiting once it is within
  // its share. `pending` as for withinShare().
  bool mayAccept(unsigned index, long pending = 0);
  // Loop `index` was woken: whether it looks at the listening socket now. One backing off hands
  // the wake-up on to a loop that takes new connections and waits for its retry timer.
  bool takeWakeUp(unsigned index);
  // Loop `index` met a temporary accept failure: it backs off, counts for nothing in the
  // others' shares until it accepts again, and hands the pending connection on.
  void acceptFailed(unsigned index);
  // Loop `index` accepted a connection: it no longer backs off.
  void accepted(unsigned index);

  // A new connection wakes one sleeping loop only. One that leaves it pending (above its share,
  // or backing off) hands the wake-up on to the loop with the fewest connections among those
  // that take new ones, which looks at the listening socket again. Returns the loop woken, or
  // loops() when none takes new ones.
  unsigned handOn(unsigned index);

  // Keeps the first failure that ends serving; waitForFailure() returns it.
  void fail(ServeFailure what);
  ServeFailure waitForFailure();
  // Makes stopFd() readable.
  void stopAll();

 private:
  struct Loop {
    ConnectionCount count;
    std::atomic<bool> backingOff{false};
    std::atomic<bool> parked{false};
    std::atomic<bool> full{false};
    std::atomic<int> room{INT_MAX};
    sys::UniqueFd wake;
  };

  bool hasRoom(unsigned index) const {
    return loop_[index].count.open.load() < loop_[index].room.load();
  }
  void setBackingOff(unsigned index, bool on);
  void setFull(unsigned index, bool on);
  bool park(unsigned index, long pending);
  void unpark(unsigned index);
  void changed();
  void wake(unsigned index);

  const unsigned loops_;
  const std::unique_ptr<Loop[]> loop_;
  // Loops parked or full: those a change may have to wake.
  std::atomic<int> waitingLoops_{0};
  std::mutex mutex_;
  std::condition_variable failed_;
  std::optional<ServeFailure> failure_;
  sys::UniqueFd stop_;
};

}  // namespace quillo::http

// The share rule: counts read by every loop, flags written each by its own loop, and eventfds as
// the only way to wake another loop.
#include "http/loop_board.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace quillo::http {

LoopBoard::LoopBoard(unsigned loops)
    : loops_(loops), loop_(new Loop[loops]), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (unsigned i = 0; i < loops_; ++i) {
    loop_[i].wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    loop_[i].count.changed = [](void* board) { static_cast<LoopBoard*>(board)->changed(); };
    loop_[i].count.context = this;
  }
}

bool LoopBoard::descriptorsMade() const {
  for (unsigned i = 0; i < loops_; ++i) {
    if (!loop_[i].wake.valid()) return false;
  }
  return stop_.valid();
}

bool LoopBoard::withinShare(unsigned index, long pending) const {
  long all = 0;
  long counted = 0;
  for (unsigned i = 0; i < loops_; ++i) {
    if (i != index && (loop_[i].backingOff.load() || loop_[i].full.load())) continue;
    all += loop_[i].count.open.load();
    ++counted;
  }
  const long mine = loop_[index].count.open.load();
  return mine * counted <= all + pending + static_cast<long>(SHARE_SLACK) * counted;
}

bool LoopBoard::mayAccept(unsigned index, long pending) {
  if (!hasRoom(index)) {
    // Full, it no longer retries on a timer either: a loop backing off ignores its wake-ups.
    if (backingOff(index)) setBackingOff(index, false);
    if (!full(index)) setFull(index, true);
    handOn(index);
    return false;
  }
  if (full(index)) setFull(index, false);
  if (parked(index)) {
    // Looking again while it waits: within now, it waits no more.
    if (!withinShare(index, pending)) return false;
    unpark(index);
    return true;
  }
  if (withinShare(index, pending) || !park(index, pending)) return true;
  // Waiting for its share, it no longer retries on a timer: a loop that both backed off and
  // waited would ignore the wake-up that brings it within its share, and never accept again.
  if (backingOff(index)) setBackingOff(index, false);
  handOn(index);
  return false;
}

bool LoopBoard::takeWakeUp(unsigned index) {
  if (backingOff(index)) {
    // Handed a wake-up just as it began backing off, when the loop it hands its own on to may
    // not have taken new connections yet: the wake-up goes on, not to its retry timer.
    handOn(index);
    return false;
  }
  if (parked(index)) unpark(index);
  return true;
}

void LoopBoard::acceptFailed(unsigned index) {
  if (!backingOff(index)) setBackingOff(index, true);
  handOn(index);
}

void LoopBoard::accepted(unsigned index) {
  if (backingOff(index)) setBackingOff(index, false);
}

void LoopBoard::setBackingOff(unsigned index, bool on) {
  loop_[index].backingOff.store(on);
  changed();
}

// Only the loop's own connections change its room, on its own thread: no wake-up to lose here.
void LoopBoard::setFull(unsigned index, bool on) {
  loop_[index].full.store(on);
  waitingLoops_.fetch_add(on ? 1 : -1);
  changed();
}

// Announces that loop `index` waits for its share, then looks again: false, and no longer
// waiting, when it is within its share after all. Both this and a change followed by changed()
// write first and then read what the other side writes, all sequentially consistent: of a wait
// and a change at the same time, at least one side sees the other, so no wake-up is lost.
bool LoopBoard::park(unsigned index, long pending) {
  loop_[index].parked.store(true);
  waitingLoops_.fetch_add(1);
  if (!withinShare(index, pending)) return true;
  unpark(index);
  return false;
}

void LoopBoard::unpark(unsigned index) {
  loop_[index].parked.store(false);
  waitingLoops_.fetch_sub(1);
}

// Called after every change of a count or of the loops backing off or full, which are all that
// can bring a waiting loop within its share (its own count falling, the others' total growing, a
// loop with few connections starting to back off or one with many ending) or give a full one
// room (its own count falling). Wakes each waiting loop that may now accept; while none waits,
// costs one load.
void LoopBoard::changed() {
  if (waitingLoops_.load() == 0) return;
  for (unsigned i = 0; i < loops_; ++i) {
    if (loop_[i].full.load() ? hasRoom(i) : loop_[i].parked.load() && withinShare(i)) wake(i);
  }
}

unsigned LoopBoard::handOn(unsigned index) {
  unsigned best = loops_;
  for (unsigned i = 0; i < loops_; ++i) {
    if (i == index || loop_[i].backingOff.load() || loop_[i].parked.load() ||
        loop_[i].full.load()) {
      continue;
    }
    if (best == loops_ || loop_[i].count.open.load() < loop_[best].count.open.load()) best = i;
  }
  if (best != loops_) wake(best);
  return best;
}

void LoopBoard::wake(unsigned index) {
  const std::uint64_t one = 1;
  if (::write(loop_[index].wake.get(), &one, sizeof one) < 0) {
    // Fails only with the counter near its limit, when the loop has a wake-up pending.
  }
}

void LoopBoard::fail(ServeFailure what) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(what);
  }
  failed_.notify_all();
}

ServeFailure LoopBoard::waitForFailure() {
  std::unique_lock lock(mutex_);
  failed_.wait(lock, [this] { return failure_.has_value(); });
  return *failure_;
}

void LoopBoard::stopAll() {
  const std::uint64_t one = 1;
  if (::write(stop_.get(), &one, sizeof one) < 0) {
    // Cannot fail on an eventfd short of its counter's limit, which one write never reaches.
  }
}

}  // namespace quillo::http

#include "http/held_gate.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "http/task.h"

namespace quillo::http {
namespace {

constinit thread_local HeldGate* currentGate = nullptr;

}  // namespace

HeldGates::HeldGates(unsigned loops, HeldBytes& account)
    : account_(account), loops_(loops), slot_(new Slot[loops]) {
  for (unsigned i = 0; i < loops_; ++i) {
    slot_[i].wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  account_.onRelease(&HeldGates::wakeAll, this);
}

HeldGates::~HeldGates() {
  account_.onRelease(nullptr, nullptr);
}

bool HeldGates::descriptorsMade() const {
  for (unsigned i = 0; i < loops_; ++i) {
    if (!slot_[i].wake.valid()) return false;
  }
  return true;
}

// From any thread: each loop with someone waiting is written to once until it has looked.
void HeldGates::wakeAll(void* context) {
  auto* gates = static_cast<HeldGates*>(context);
  for (unsigned i = 0; i < gates->loops_; ++i) {
    Slot& slot = gates->slot_[i];
    if (slot.queued.load() == 0 || slot.signalled.exchange(true)) continue;
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the loop is woken anyway.
    [[maybe_unused]] const ssize_t n = ::write(slot.wake.get(), &one, sizeof one);
  }
}

HeldGate::HeldGate(EventLoop& loop, HeldGates& gates, unsigned index)
    : loop_(loop), gates_(gates), slot_(gates.slot_[index]) {
  // Watched through a copy in the loop's own table, which it closes when it ends; the others
  // write to the first number.
  watchedFd_.reset(::fcntl(slot_.wake.get(), F_DUPFD_CLOEXEC, 0));
  watched_ = watchedFd_.valid() && loop_.watch(watchedFd_.get(), EPOLLIN, this);
  if (watched_) currentGate = this;
}

HeldGate::~HeldGate() {
  if (currentGate == this) currentGate = nullptr;
  if (watched_) loop_.unwatch(watchedFd_.get());
}

HeldGate* HeldGate::current() {
  return currentGate;
}

bool HeldGate::mayGo(const Waiter& w) const {
  HeldBytes& account = gates_.account_;
  return account.mayHold(w.more, w.mine) ||
         ((!w.forHead || w.peerEnded) && account.held() <= gates_.parkedHeld_.load());
}

bool HeldGate::park(Waiter& w) {
  w.next = nullptr;
  if (tail_) {
    tail_->next = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
  w.queued = true;
  slot_.queued.fetch_add(1);
  gates_.parkedHeld_.fetch_add(w.mine);
  gates_.account_.startWaiting();
  // Announced first, then checked: a release after the check wakes this loop.
  if (!mayGo(w)) return true;
  leave(w);
  return false;
}

void HeldGate::leave(Waiter& w) {
  if (!w.queued) return;
  unlink(w);
  w.queued = false;
  slot_.queued.fetch_sub(1);
  gates_.parkedHeld_.fetch_sub(w.mine);
  gates_.account_.stopWaiting();
}

void HeldGate::unlink(Waiter& w) {
  Waiter* before = nullptr;
  for (Waiter* at = head_; at != &w; at = at->next) before = at;
  (before ? before->next : head_) = w.next;
  if (tail_ == &w) tail_ = before;
  w.next = nullptr;
}

// Bytes were let go: those that fit go on, in the order they came. Each runs until it waits
// again, having taken what it holds, before the next is asked; one that does not fit is passed
// over, since one behind it may (its client ended its stream, or it wants less). Only those
// queued now are asked: one may queue again behind them.
void HeldGate::ready(std::uint32_t) {
  std::uint64_t wakeUps = 0;
  [[maybe_unused]] const ssize_t n = ::read(watchedFd_.get(), &wakeUps, sizeof wakeUps);
  slot_.signalled.store(false);
  Waiter* last = tail_;
  for (Waiter* w = head_; w != nullptr;) {
    Waiter* next = w->next;
    const bool lastAsked = w == last;
    if (mayGo(*w)) {
      leave(*w);
      Pump::run(w->handle);
    }
    if (lastAsked) break;
    w = next;
  }
}

}  // namespace quillo::http

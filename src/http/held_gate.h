// Where connections wait while the process holds its budget of bytes (core/held_bytes.h): each
// loop has a queue of them and an eventfd that any thread writes when bytes are let go, so a
// waiting connection costs no coroutine run and no poll, and is woken on its own loop's thread.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>

#include "http/core/held_bytes.h"
#include "http/event_loop.h"
#include "sys/fd.h"

namespace quillo::http {

// The loops' wake-ups, made before any loop takes a descriptor table of its own, so each table
// holds them under the same numbers. While it lives, every release of `account` with someone
// waiting wakes the loops that have someone waiting.
class HeldGates {
 public:
  HeldGates(unsigned loops, HeldBytes& account);
  ~HeldGates();
  HeldGates(const HeldGates&) = delete;
  HeldGates& operator=(const HeldGates&) = delete;

  // False when an eventfd could not be made; errno is then that of the failed call.
  bool descriptorsMade() const;

 private:
  friend class HeldGate;
  struct Slot {
    sys::UniqueFd wake;
    std::atomic<int> queued{0};
    std::atomic<bool> signalled{false};
  };
  static void wakeAll(void* gates);

  HeldBytes& account_;
  const unsigned loops_;
  const std::unique_ptr<Slot[]> slot_;
  // What the waiting connections hold: once it is all that is held, no release will come but
  // from a client that leaves, so one of them goes on.
  std::atomic<std::uint64_t> parkedHeld_{0};
};

// One loop's queue, on the loop's thread for as long as it runs.
class HeldGate final : public Watched {
 public:
  // A connection waiting for room; it owns this and must leave() before it goes.
  struct Waiter {
    Waiter* next = nullptr;
    std::coroutine_handle<> handle;
    std::uint64_t more = 0;  // what it wants to hold
    std::uint64_t mine = 0;  // what it holds
    bool forHead = false;    // wants to read more of a head, not to build an answer
    bool peerEnded = false;  // its client has ended its stream: no more of its head can come
    bool queued = false;
  };

  HeldGate(EventLoop& loop, HeldGates& gates, unsigned index);
  ~HeldGate() override;
  HeldGate(const HeldGate&) = delete;
  HeldGate& operator=(const HeldGate&) = delete;

  // False when the loop cannot watch its wake-up; errno is then that of the failed call.
  bool valid() const { return watched_; }

  // The gate of the loop running on this thread, if any.
  static HeldGate* current();

  // Whether `w` may go on now: within the budget; or when everything held is held by those
  // waiting, since then only a client that leaves would let any go on, if it wants an answer or
  // has ended its stream. A head still coming would only hold more and wait again: heads wait
  // for their clients to end or leave instead.
  bool mayGo(const Waiter& w) const;
  // Queues `w` to be resumed once it may go on; false, not queued, when it may go on already.
  bool park(Waiter& w);
  // Takes `w` out of the queue without resuming it.
  void leave(Waiter& w);

  void ready(std::uint32_t events) override;

 private:
  void unlink(Waiter& w);

  EventLoop& loop_;
  HeldGates& gates_;
  HeldGates::Slot& slot_;
  sys::UniqueFd watchedFd_;
  bool watched_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace quillo::http

// The bytes the process holds for heads being read and answers waiting to go out, against one
// budget for the whole process. Each connection counts what its buffers hold; over the budget
// it reads no further head and builds no new answer until the count falls, and whoever lowers
// the count wakes those waiting (see the gate in http/held_gate.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillo::http {

// A buffer holding at most this many bytes is not counted: it is part of what every
// connection costs anyway, and counting it would put a shared counter on every request.
inline constexpr std::size_t SMALL_HELD_BYTES = 4096;
inline constexpr std::size_t countedBytes(std::size_t capacity) {
  return capacity > SMALL_HELD_BYTES ? capacity : 0;
}

class HeldBytes {
 public:
  // 0 for no bound, the default.
  void setBudget(std::uint64_t bytes) { budget_.store(bytes); }
  std::uint64_t budget() const { return budget_.load(std::memory_order_relaxed); }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // Whether one holding `mine` of the count may hold `more`: within the budget, or when nobody
  // else holds anything, so that a budget too small for one head still lets one through at a
  // time.
  bool mayHold(std::uint64_t more, std::uint64_t mine) const {
    const std::uint64_t limit = budget();
    if (limit == 0) return true;
    const std::uint64_t now = held_.load();
    return now + more <= limit || now <= mine;
  }

  // Bytes now held or no longer held; charged whatever the budget, once they were let in.
  void charge(std::uint64_t bytes) { held_.fetch_add(bytes); }
  void release(std::uint64_t bytes) {
    held_.fetch_sub(bytes);
    // Read after the count fell: one that announced its wait before rechecking the count
    // either sees the fall or is seen here.
    if (waiting_.load() > 0 && wake_ != nullptr) wake_(wakeContext_);
  }

  // Those waiting for the count to fall, announced before they check it a last time.
  void startWaiting() { waiting_.fetch_add(1); }
  void stopWaiting() { waiting_.fetch_sub(1); }
  // Called after a release while some wait; set once, before anything is held.
  void onRelease(void (*wake)(void*), void* context) {
    wakeContext_ = context;
    wake_ = wake;
  }

 private:
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> budget_{0};
  std::atomic<int> waiting_{0};
  void (*wake_)(void*) = nullptr;
  void* wakeContext_ = nullptr;
};

// The process's count.
HeldBytes& heldBytes();

// A part of the count held by one owner, given back when it is destroyed.
class HeldShare {
 public:
  explicit HeldShare(HeldBytes& account) : account_(&account) {}
  ~HeldShare() { set(0); }
  HeldShare(const HeldShare&) = delete;
  HeldShare& operator=(const HeldShare&) = delete;

  std::uint64_t bytes() const { return bytes_; }
  void set(std::uint64_t bytes) {
    if (bytes > bytes_) account_->charge(bytes - bytes_);
    if (bytes < bytes_) account_->release(bytes_ - bytes);
    bytes_ = bytes;
  }

 private:
  HeldBytes* account_;
  std::uint64_t bytes_ = 0;
};

}  // namespace quillo::http

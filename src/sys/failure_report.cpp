/*
 * Decides under a mutex whether a lost record earns a line now or is only counted.
 */
#include "sys/failure_report.h"

namespace quillo::sys {

FailureReport::Verdict FailureReport::failed(std::string_view path, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!failing_.load(std::memory_order_relaxed) || path != path_) {
    failing_.store(true, std::memory_order_relaxed);
    path_ = path;
    lastLine_ = now;
    lostSinceLine_ = 0;
    return {true, 0};
  }
  ++lostSinceLine_;
  // Losses 0.4 s and 1.1 s after a line give silence, then a verdict with lost = 2.
  if (now - lastLine_ < INTERVAL) return {};
  const Verdict verdict{true, lostSinceLine_};
  lastLine_ = now;
  lostSinceLine_ = 0;
  return verdict;
}

void FailureReport::recover() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // path_ and lastLine_ may stay stale, since the next failure overwrites both.
  failing_.store(false, std::memory_order_relaxed);
  lostSinceLine_ = 0;
}

}  // namespace quillo::sys

// How often the failures of one log file are told on standard error: the first at once, then
// at most one line a second with a count of what was lost meanwhile, so a full disk cannot
// flood standard error with a line per lost record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quillo::sys {

class FailureReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration INTERVAL = std::chrono::seconds(1);

  // Whether to write a line for a failure, and how many records were lost since the previous
  // line, this one included; `lost` is 0 for the first failure, which is told alone.
  struct Verdict {
    bool report = false;
    std::uint64_t lost = 0;
  };

  // A record lost at `now` in the file at `path`. The first failure, the first after a
  // success, and the first at another path (the log folder changes only in tests) are
  // reported at once; after that one line per INTERVAL while the file keeps failing.
  Verdict failed(std::string_view path, Clock::time_point now);
  // A record written: the next failure is reported at once. While nothing fails this is one
  // relaxed load, so the threads' appends share nothing on their way.
  void succeeded() {
    if (failing_.load(std::memory_order_relaxed)) recover();
  }

 private:
  void recover();

  std::atomic<bool> failing_{false};
  std::mutex mutex_;  // taken only once something failed
  std::string path_;
  Clock::time_point lastLine_{};
  std::uint64_t lostSinceLine_ = 0;
};

}  // namespace quillo::sys

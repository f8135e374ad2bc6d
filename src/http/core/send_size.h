// How much one call offers the socket: enough to keep the network busy, little enough that no
// call holds the loop for long and a client that does not read leaves little queued.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quillo::http {

// At most this much per call. A call is a copy into the socket that no other connection of
// the loop interrupts; at loopback speed this is well under a millisecond.
inline constexpr std::int64_t CALL_BYTES = 512 * 1024;
// Queued beyond what the windows let go at once, so that the kernel has the next bytes at hand
// when an acknowledgement opens them again.
inline constexpr std::int64_t QUEUE_BYTES = 16 * 1024;

// A connection's sending side as the kernel reports it, in bytes.
struct SendRoom {
  std::int64_t unsent = 0;  // queued and not yet sent
  std::int64_t window = 0;  // what the congestion and receive windows let go now
};

// Bytes the next call offers of the `left` still to write, 0 when it must wait until the
// kernel has sent what is queued. Only a call after one that took bytes (`mayWait`) waits: the
// bytes queued before the first may be a head held back to fill the first segment, and those
// go out only with more. Without a report (`room` empty) only the size of a call is bounded.
std::int64_t sendBytes(std::int64_t left, const std::optional<SendRoom>& room, bool mayWait);

// A connection's room for new bytes as of its last report, less what it has written since:
// the windows only open between reports (unless a loss shrinks the congestion window), so a
// call it covers goes out at once and leaves nothing queued, and needs no report of its own.
class SendBudget {
 public:
  // Bytes the next call offers of `left`, as sendBytes(); `report()` gives the kernel's
  // SendRoom and is asked only when the budget does not cover a whole call.
  template <typename Report>
  std::int64_t next(std::int64_t left, bool mayWait, Report report) {
    const std::int64_t most = std::min(left, CALL_BYTES);
    if (most > 0 && free_ >= most) return most;
    const std::optional<SendRoom> room = report();
    free_ = room ? std::max<std::int64_t>(room->window - room->unsent, 0) : 0;
    return sendBytes(left, room, mayWait);
  }
  // `bytes` were written.
  void took(std::int64_t bytes) { free_ = std::max<std::int64_t>(free_ - bytes, 0); }

 private:
  std::int64_t free_ = 0;
};

}  // namespace quillo::http

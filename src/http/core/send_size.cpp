#include "http/core/send_size.h"

#include <algorithm>

namespace quillo::http {

std::int64_t sendBytes(std::int64_t left, const std::optional<SendRoom>& room, bool mayWait) {
  const std::int64_t most = std::min(left, CALL_BYTES);
  if (most <= 0) return 0;
  if (!room) return most;
  if (mayWait && room->unsent > 0) return 0;
  // What is queued goes out first; what the windows leave of this call waits in the kernel.
  const std::int64_t fits = std::max<std::int64_t>(room->window, 0) - room->unsent + QUEUE_BYTES;
  return std::clamp<std::int64_t>(fits, 1, most);
}

}  // namespace quillo::http

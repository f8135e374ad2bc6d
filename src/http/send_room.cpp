#include "http/send_room.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quillo::http {

std::optional<SendRoom> sendRoom(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    return std::nullopt;
  }
  // Segments in flight as the congestion control counts them, and the bytes sent but not yet
  // acknowledged, against which the receiver's window is counted.
  const std::int64_t segments =
      std::int64_t{info.tcpi_unacked} - info.tcpi_sacked - info.tcpi_lost + info.tcpi_retrans;
  const std::int64_t byCongestion =
      (std::int64_t{info.tcpi_snd_cwnd} - segments) * std::int64_t{info.tcpi_snd_mss};
  const auto unacknowledged = static_cast<std::int64_t>(
      info.tcpi_bytes_sent - info.tcpi_bytes_retrans - info.tcpi_bytes_acked);
  const std::int64_t byReceiver = std::int64_t{info.tcpi_snd_wnd} - unacknowledged;
  return SendRoom{std::int64_t{info.tcpi_notsent_bytes},
                  std::max<std::int64_t>(0, std::min(byCongestion, byReceiver))};
}

}  // namespace quillo::http

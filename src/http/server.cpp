// The listener: the port on every local address, and one event loop per usable CPU, all
// watching it, each accepting and serving its own connections.
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>

#include "http/core/held_bytes.h"
#include "http/loop_threads.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/memory_limit.h"

namespace quillo::http {
namespace {

// Decimal 0-65535 with an optional leading "+", a service name, or empty for any free port.
ServeFailure resolvePort(const std::string& port, int& number) {
  number = 0;
  if (port.empty()) return {};
  std::string_view digits(port);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec == std::errc() && value <= 65535) {
      number = static_cast<int>(value);
      return {};
    }
    return ServeFailure{"listen", ":" + port, "address " + port, "invalid port"};
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    number = ntohs(static_cast<uint16_t>(found->s_port));
    return {};
  }
  return ServeFailure{"listen", ":" + port, "lookup tcp/" + port, "unknown port"};
}

// Unsent bytes at which the kernel takes no new buffer and reports no room: 1, so a writer waits
// until all it queued has gone out. The kernel still fills the buffer at hand, so each call is
// sized to what the windows let go (http/core/send_size.h).
constexpr int UNSENT_LIMIT = 1;

int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

// One IPv6 socket that also takes IPv4 clients where the system allows it, else IPv4; bound to
// the port and listening. Non-blocking, as every loop accepts until nothing is pending.
ServeFailure openListener(int port, const std::string& portText, sys::UniqueFd& fd) {
  const auto failed = [&portText](const char* step) {
    return ServeFailure::fromErrno("listen", ":" + portText, step, errno);
  };
  constexpr int TYPE = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
  fd.reset(::socket(AF_INET6, TYPE, 0));
  bool v6 = fd.valid();
  if (!v6) fd.reset(::socket(AF_INET, TYPE, 0));
  if (!fd.valid()) return failed("socket");
  const int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc < 0) return failed("bind");
  // A connection reaches accept only once its first bytes have come (or, silent, after about a
  // second, when the system gives it over anyway): the loop's first read then finds the request
  // instead of waiting a turn for it, which saves a wake-up of the loop and two calls for
  // every new connection. A system without the option accepts connections at once.
  const int deferSeconds = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  // What an answer may leave queued in the kernel beyond what the network has taken: without
  // a bound, a client that never reads pins a send buffer autotuned to megabytes, and enough
  // of them throttle every TCP socket of the host. Accepted connections inherit it. The bytes
  // in flight stay the network's, so a long path loses no throughput.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UNSENT_LIMIT, sizeof UNSENT_LIMIT);
  // Every write is sent as soon as it is made: an answer is written whole or in steps that
  // each fill their segments (a head before a file goes with MSG_MORE), so holding a short
  // last segment back for an acknowledgement would only delay it, by up to the client's
  // delayed ACK. Accepted connections inherit it.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::listen(fd.get(), listenBacklog()) < 0) return failed("listen");
  return {};
}

// The address the listener is bound to, as accept failures name it: "[::]:8040".
std::string boundAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return "";
  if (addr.ss_family == AF_INET6) {
    return "[::]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port));
  }
  return "0.0.0.0:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port));
}

// The CPUs this process may run on, so a pinned server uses exactly its cores.
unsigned usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

ServeFailure listenAndServe(const std::string& port, Handler handler) {
  int portNumber = 0;
  if (ServeFailure failure = resolvePort(port, portNumber)) return failure;
  sys::UniqueFd fd;
  if (ServeFailure failure = openListener(portNumber, port, fd)) return failure;
  heldBytes().setBudget(sys::heldBytesBudget(sys::readMemoryLimits()));
  return runEventLoops(Listener{fd.get(), boundAddress(fd.get())}, usableCpus(), handler);
}

}  // namespace quillo::http

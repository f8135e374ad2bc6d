// The loop threads and their accepting. The board makes every loop's wake-up descriptor before
// any thread starts; each loop thread then takes a descriptor table of its own, copies the
// listening socket, the stop and its wake-up descriptor into it and makes its epoll set there,
// so that set, its connections and the log files it opens and closes for every record all live
// in that table: no loop's opens and closes wait for another's. Every loop watches the one
// listening socket, accepts for itself and serves what it accepted; a loop that holds clearly more
// than its share of the connections leaves new ones to the others until the counts change, so
// long-lived connections spread evenly too, and one whose table has no room for another
// connection's socket and file leaves them all.
#include "http/loop_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/core/limits.h"
#include "http/event_loop.h"
#include "http/held_gate.h"
#include "http/loop_board.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/logger.h"

namespace quillo::http {
namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps one record per descriptor number for the whole process and has no way
// to key them per table, so with a table per loop it reports races between unrelated
// descriptors that share a number (it does at once, on two loops' epoll_create1) and links
// their uses by happens-before edges that could hide real races: its builds keep one table.
constexpr bool OWN_TABLE = false;
#else
constexpr bool OWN_TABLE = true;
#endif

// A loop holding at least BATCH_FROM connections takes up to ACCEPT_BATCH of those pending per
// readiness of the listening socket, fewer only one.
constexpr int BATCH_FROM = 64;
constexpr int ACCEPT_BATCH = 64;

// Failures after which accepting goes on after a pause, as opposed to giving up.
bool isTemporaryAcceptFailure(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Failures of one pending connection, not of the listener: the next accept is fine.
bool isConnectionAcceptFailure(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Connections waiting in the listening socket's accept queue, as the system counts them for a
// listening socket in tcpi_unacked; 0 when it cannot tell.
long queuedConnections(int listenFd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return static_cast<long>(info.tcpi_unacked);
}

// Descriptors a connection may hold at once: its socket and the file it sends.
constexpr int PER_CONNECTION = 2;
// Beyond those, at any time: one log record (error.log and access.log are each opened, written
// and closed on the loop's thread, never both at once) and the next accept.
constexpr int SPARE = 2;
// Above this many descriptors a table is not probed number by number when /proc cannot list it.
constexpr int PROBE_MAX = 65536;

// The descriptor limit: numbers at or above it are never handed out, in any table.
int descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return INT_MAX;
  }
  return static_cast<int>(lim.rlim_cur);
}

// Descriptors open below `limit` in the calling thread's table: those a new one cannot take.
int openBelow(int limit) {
  if (DIR* dir = ::opendir("/proc/thread-self/fd")) {
    const int own = ::dirfd(dir);
    int open = 0;
    while (const dirent* entry = ::readdir(dir)) {
      int fd = -1;
      const char* end = entry->d_name + std::strlen(entry->d_name);
      if (std::from_chars(entry->d_name, end, fd).ptr != end) continue;
      if (fd != own && fd < limit) ++open;
    }
    ::closedir(dir);
    return open;
  }
  int open = 0;
  for (int fd = 0; fd < std::min(limit, PROBE_MAX); ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++open;
  }
  return open;
}

std::string formatDelay(int ms) {
  return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Calls `f(events)` when what it watches is ready.
template <typename F>
struct On final : Watched {
  explicit On(F f) : f(std::move(f)) {}
  void ready(std::uint32_t events) override { f(events); }
  F f;
};

// One loop's accepting: takes a connection whenever the listening socket is readable and
// serves it at once, leaves new ones to the other loops while it holds more than its share,
// and after a temporary failure waits before it tries again. The listening socket is in the
// epoll set only while the loop accepts, level-triggered and exclusive: a new connection wakes
// one loop that sleeps, not all of them, and a loop that is busy finds it pending when it
// comes round.
class LoopAcceptor {
 public:
  LoopAcceptor(EventLoop& loop, unsigned index, int listenFd, int wakeFd, const std::string& where,
               Handler handler, LoopBoard& board)
      : loop_(loop),
        index_(index),
        listenFd_(listenFd),
        wakeFd_(wakeFd),
        where_(where),
        handler_(std::move(handler)),
        board_(board) {}

  // False (the failure on the board) when the loop cannot watch its descriptors.
  bool start() {
    if (!loop_.watch(wakeFd_, EPOLLIN, &woken_)) {
      board_.fail(ServeFailure::fromErrno("accept", where_, "epoll_ctl", errno));
      return false;
    }
    acceptPending();
    return true;
  }

 private:
  // What is pending, in batches: a loop holding few connections takes one per readiness, as
  // its rounds are short and the listening socket, still readable, brings it back at once
  // without an accept4 that only hears that nothing is left. One holding many would come round
  // to the socket only after serving every ready connection once, so a burst taken a few per
  // round of its ready list would wait seconds with its requests at hand: it takes up to
  // ACCEPT_BATCH, each served at once, and looks again at the end of the same epoll round
  // while the batches come full. Before each accept the share rule is asked again, so a batch
  // stops where the loop's share does.
  void acceptPending() {
    const int batch = board_.count(index_).open.load() < BATCH_FROM ? 1 : ACCEPT_BATCH;
    for (int taken = 0; taken < batch;) {
      // Above its share of what the loops hold, it asks how many wait to be accepted, which
      // costs a call but only then: in a burst its share of those is its to take.
      const long pending = board_.withinShare(index_) ? 0 : queuedConnections(listenFd_);
      if (!board_.mayAccept(index_, pending)) return stopListening();
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        retryMs_ = 0;
        board_.accepted(index_);
        startListening();
        serveConnection(loop_, fd, peer, handler_, &board_.count(index_));
        ++taken;
        continue;
      }
      const int err = errno;
      // Nothing pending, or another loop was quicker.
      if (err == EAGAIN || err == EWOULDBLOCK) return startListening();
      if (isConnectionAcceptFailure(err)) {
        ++taken;
        continue;
      }
      if (!isTemporaryAcceptFailure(err)) {
        return board_.fail(ServeFailure::fromErrno("accept", where_, "accept4", err));
      }
      retryMs_ =
          retryMs_ == 0 ? ACCEPT_RETRY_FIRST_MS : std::min(retryMs_ * 2, ACCEPT_RETRY_MAX_MS);
      // Out of memory the line is lost, but the pause and the retry still come.
      try {
        const ServeFailure what = ServeFailure::fromErrno("accept", where_, "accept4", err);
        sys::logLine("http: Accept error: " + what.text() + "; retrying in " +
                     formatDelay(retryMs_));
      } catch (const std::bad_alloc&) {
      }
      // The pending connection keeps the socket readable: watched, it would wake the loop over
      // and over. The timer tries again at once when it fires; until the loop accepts again,
      // the others no longer count it when they work out their shares.
      stopListening();
      loop_.after(retryMs_, &pending_);
      return board_.acceptFailed(index_);
    }
    startListening();
    // A full batch: more may be pending. The loop's timer, at 0, fires after this round's
    // events; a batch of one leaves it to the listening socket, as the round is short.
    if (batch > 1) loop_.after(0, &pending_);
  }

  void startListening() {
    if (listening_) return;
    listening_ = loop_.watch(listenFd_, EPOLLIN | EPOLLEXCLUSIVE, &pending_);
    // A kernel without exclusive wake-ups wakes every loop instead; that only costs calls.
    if (!listening_ && errno == EINVAL) listening_ = loop_.watch(listenFd_, EPOLLIN, &pending_);
    if (!listening_) board_.fail(ServeFailure::fromErrno("accept", where_, "epoll_ctl", errno));
  }

  // Not the listening socket, which may stay readable while the other loops take what is
  // pending: watching it would wake the loop over and over. Another loop, or this one's
  // closing connection, writes to the wake-up descriptor once this loop is within its share.
  void stopListening() {
    if (!listening_) return;
    loop_.unwatch(listenFd_);
    listening_ = false;
  }

  // Within its share again, or handed a pending connection: looks at the listening socket.
  void wokenUp() {
    std::uint64_t wakeUps = 0;
    // Empties the counter, or the descriptor would stay readable.
    if (::read(wakeFd_, &wakeUps, sizeof wakeUps) < 0) return;
    if (board_.takeWakeUp(index_)) acceptPending();
  }

  EventLoop& loop_;
  unsigned index_;
  int listenFd_;
  int wakeFd_;
  bool listening_ = false;
  int retryMs_ = 0;
  const std::string& where_;
  Handler handler_;
  LoopBoard& board_;
  // The listening socket's readiness, and the retry timer's expiry.
  On<std::function<void(std::uint32_t)>> pending_{[this](std::uint32_t) { acceptPending(); }};
  On<std::function<void(std::uint32_t)>> woken_{[this](std::uint32_t) { wokenUp(); }};
};

void runLoop(unsigned index, const Listener& listener, const Handler& handler, LoopBoard& board,
             HeldGates& gates) {
  // Without a table of its own (a kernel that refuses) the loop still works, sharing the
  // process's table.
  const bool ownTable = OWN_TABLE && ::unshare(CLONE_FILES) == 0;
  // Duplicates in this loop's own table, which the loop closes when it ends whatever the table
  // it got; the listening one is the same socket as every other loop's. Other loops write to
  // the wake-up descriptor under its first number, which stays open.
  sys::UniqueFd fds[3];
  const int originals[3] = {listener.fd, board.stopFd(), board.wakeFd(index)};
  for (int i = 0; i < 3; ++i) {
    fds[i].reset(::fcntl(originals[i], F_DUPFD_CLOEXEC, 0));
    if (!fds[i].valid()) {
      return board.fail(ServeFailure::fromErrno("accept", listener.where, "fcntl", errno));
    }
  }
  // Its epoll set is made now: made later, it could be asked for while descriptors are
  // exhausted, and that failure could not be handled.
  EventLoop loop;
  if (!loop.valid()) {
    return board.fail(ServeFailure::fromErrno("accept", listener.where, "epoll_create1", errno));
  }
  On stopWatch([&loop](std::uint32_t) { loop.stop(); });
  if (!loop.watch(fds[1].get(), EPOLLIN, &stopWatch)) {
    return board.fail(ServeFailure::fromErrno("accept", listener.where, "epoll_ctl", errno));
  }
  // Its connections wait here while the process holds its budget of bytes.
  HeldGate gate(loop, gates, index);
  if (!gate.valid()) {
    return board.fail(ServeFailure::fromErrno("accept", listener.where, "epoll_ctl", errno));
  }
  // With a table of its own, what the loop has opened so far stays open until it ends, and
  // everything else in it belongs to its connections: it takes only those it can serve, so that
  // none of them finds the descriptors used up by the others when it opens a file or a log.
  if (ownTable) {
    const int limit = descriptorLimit();
    if (limit != INT_MAX) {
      board.setRoom(index, std::max(1, (limit - openBelow(limit) - SPARE) / PER_CONNECTION));
    }
  }
  LoopAcceptor acceptor(loop, index, fds[0].get(), fds[2].get(), listener.where, handler, board);
  if (acceptor.start()) {
    if (const int err = loop.run()) {
      board.fail(ServeFailure::fromErrno("accept", listener.where, "epoll_wait", err));
    }
  }
  dropConnections();
}

}  // namespace

ServeFailure runEventLoops(const Listener& listener, unsigned loops, Handler handler) {
  LoopBoard board(loops);
  if (!board.descriptorsMade()) {
    return ServeFailure::fromErrno("accept", listener.where, "eventfd", errno);
  }
  HeldGates gates(loops, heldBytes());
  if (!gates.descriptorsMade()) {
    return ServeFailure::fromErrno("accept", listener.where, "eventfd", errno);
  }
  std::vector<std::thread> threads;
  threads.reserve(loops);
  for (unsigned i = 0; i < loops; ++i) {
    threads.emplace_back(
        [i, &listener, &handler, &board, &gates] { runLoop(i, listener, handler, board, gates); });
  }
  ServeFailure failure = board.waitForFailure();
  board.stopAll();
  for (std::thread& t : threads) t.join();
  return failure;
}

}  // namespace quillo::http

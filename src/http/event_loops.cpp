// The event loops. Each loop thread first takes a descriptor table of its own, then creates
// its event loop, so its epoll and wake-up descriptors, its connections and the log files it
// opens and closes for every record all live in that table: no loop's opens and closes wait
// for another's. Every loop watches the one listening socket, accepts for itself and serves
// what it accepted; a loop that holds clearly more than its share of the connections leaves
// new ones to the others until the counts change, so long-lived connections spread evenly too.
#include "http/event_loops.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/core/limits.h"
#include "http/event_loop.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/logger.h"

namespace quillo::http {
namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keys its descriptor bookkeeping on numbers that it takes as the process's:
// with a table per loop, the same number in two loops would look like one descriptor used
// without synchronisation. Its builds keep one table for the whole process.
constexpr bool OWN_TABLE = false;
#else
constexpr bool OWN_TABLE = true;
#endif

// How many connections above the loops' average a loop may hold before it leaves new ones to
// the others.
constexpr int SHARE_SLACK = 2;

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

std::string formatDelay(int ms) {
  return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// What the loops share: for each loop its count of connections, whether it is backing off
// after a temporary accept failure, whether it waits for its share, and a descriptor that wakes
// it; the first failure that ends serving, and a descriptor that, once readable, ends every
// loop. The descriptors are made before any loop takes its own table, so each table holds them
// all under the same numbers; writing to them is the only way into a loop from another thread,
// as no other thread may touch its event loop.
struct LoopBoard {
  struct Loop {
    ConnectionCount count;
    std::atomic<bool> backingOff{false};
    std::atomic<bool> parked{false};
    sys::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  };

  explicit LoopBoard(unsigned loops) : loops(loops), loop(new Loop[loops]) {
    for (unsigned i = 0; i < loops; ++i) {
      loop[i].count.changed = [](void* board) { static_cast<LoopBoard*>(board)->changed(); };
      loop[i].count.context = this;
    }
  }

  bool descriptorsMade() const {
    for (unsigned i = 0; i < loops; ++i) {
      if (!loop[i].wake.valid()) return false;
    }
    return event.valid();
  }

  // Whether loop `index` holds no more than its share, give or take SHARE_SLACK, of the
  // connections of the loops that can take new ones: itself and those not backing off. A loop
  // out of descriptors would otherwise hold the average down and make the others step aside
  // for it. The loop with the fewest among those not backing off is always within its share,
  // so some loop always accepts unless all back off, and those retry on their timers.
  bool withinShare(unsigned index) const {
    long all = 0;
    long counted = 0;
    for (unsigned i = 0; i < loops; ++i) {
      if (i != index && loop[i].backingOff.load()) continue;
      all += loop[i].count.open.load();
      ++counted;
    }
    const long mine = loop[index].count.open.load();
    return mine * counted <= all + static_cast<long>(SHARE_SLACK) * counted;
  }

  void setBackingOff(unsigned index, bool on) {
    loop[index].backingOff.store(on);
    changed();
  }

  // Announces that loop `index` waits for its share, then looks again: false, and no longer
  // waiting, when it is within its share after all. Both this and a change followed by
  // changed() write first and then read what the other side writes, all sequentially
  // consistent: of a wait and a change at the same time, at least one side sees the other, so
  // no wake-up is lost.
  bool park(unsigned index) {
    loop[index].parked.store(true);
    parkedLoops.fetch_add(1);
    if (!withinShare(index)) return true;
    unpark(index);
    return false;
  }

  void unpark(unsigned index) {
    loop[index].parked.store(false);
    parkedLoops.fetch_sub(1);
  }

  // Called after every change of a count or of the loops backing off, which are all that can
  // bring a waiting loop within its share (its own count falling, the others' total growing,
  // a loop with few connections starting to back off or one with many ending). Wakes each
  // waiting loop that is now within it; while none waits, costs one load.
  void changed() {
    if (parkedLoops.load() == 0) return;
    for (unsigned i = 0; i < loops; ++i) {
      if (loop[i].parked.load() && withinShare(i)) wake(i);
    }
  }

  // A new connection wakes one sleeping loop only. One that leaves it pending (above its share,
  // or backing off) hands the wake-up on to the loop with the fewest connections among those
  // that take new ones, which looks at the listening socket again.
  void handOn(unsigned index) {
    unsigned best = loops;
    for (unsigned i = 0; i < loops; ++i) {
      if (i == index || loop[i].backingOff.load() || loop[i].parked.load()) continue;
      if (best == loops || loop[i].count.open.load() < loop[best].count.open.load()) best = i;
    }
    if (best != loops) wake(best);
  }

  void wake(unsigned index) {
    const std::uint64_t one = 1;
    if (::write(loop[index].wake.get(), &one, sizeof one) < 0) {
      // Fails only with the counter near its limit, when the loop has a wake-up pending.
    }
  }

  const unsigned loops;
  const std::unique_ptr<Loop[]> loop;
  std::atomic<int> parkedLoops{0};
  std::mutex mutex;
  std::condition_variable failed;
  std::optional<ServeFailure> failure;
  sys::UniqueFd event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void fail(ServeFailure what) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(what);
    }
    failed.notify_all();
  }
};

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
    acceptOne();
    return true;
  }

 private:
  // One connection per readiness: the listening socket stays readable while more are pending,
  // so the loop comes back for them after the events at hand, and never calls accept4 only to
  // hear that nothing is left.
  void acceptOne() {
    for (;;) {
      if (!board_.withinShare(index_) && board_.park(index_)) {
        stopListening();
        return board_.handOn(index_);
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        retryMs_ = 0;
        if (backingOff_) {
          backingOff_ = false;
          board_.setBackingOff(index_, false);
        }
        startListening();
        serveConnection(loop_, fd, peer, handler_, &board_.loop[index_].count);
        return;
      }
      const int err = errno;
      // Nothing pending, or another loop was quicker.
      if (err == EAGAIN || err == EWOULDBLOCK) return startListening();
      if (isConnectionAcceptFailure(err)) continue;
      ServeFailure what = ServeFailure::fromErrno("accept", where_, "accept4", err);
      if (!isTemporaryAcceptFailure(err)) return board_.fail(std::move(what));
      // Until it accepts again the loop leaves new connections to the others, which no longer
      // count it when they work out their shares.
      if (!backingOff_) {
        backingOff_ = true;
        board_.setBackingOff(index_, true);
      }
      retryMs_ =
          retryMs_ == 0 ? ACCEPT_RETRY_FIRST_MS : std::min(retryMs_ * 2, ACCEPT_RETRY_MAX_MS);
      sys::logLine("http: Accept error: " + what.text() + "; retrying in " + formatDelay(retryMs_));
      // The pending connection keeps the socket readable: watched, it would wake the loop over
      // and over. The timer tries again at once when it fires.
      stopListening();
      loop_.after(retryMs_, &pending_);
      return board_.handOn(index_);
    }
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
    if (backingOff_) return;  // its timer looks again
    if (board_.loop[index_].parked.load()) board_.unpark(index_);
    acceptOne();
  }

  EventLoop& loop_;
  unsigned index_;
  int listenFd_;
  int wakeFd_;
  bool listening_ = false;
  int retryMs_ = 0;
  bool backingOff_ = false;
  const std::string& where_;
  Handler handler_;
  LoopBoard& board_;
  // The listening socket's readiness, and the retry timer's expiry.
  On<std::function<void(std::uint32_t)>> pending_{[this](std::uint32_t) { acceptOne(); }};
  On<std::function<void(std::uint32_t)>> woken_{[this](std::uint32_t) { wokenUp(); }};
};

void runLoop(unsigned index, const Listener& listener, const Handler& handler, LoopBoard& board) {
  // Without a table of its own (a kernel that refuses) the loop still works, sharing the
  // process's table.
  if (OWN_TABLE) ::unshare(CLONE_FILES);
  // Duplicates in this loop's own table, which the loop closes when it ends whatever the table
  // it got; the listening one is the same socket as every other loop's. Other loops write to
  // the wake-up descriptor under its first number, which stays open.
  sys::UniqueFd fds[3];
  const int originals[3] = {listener.fd, board.event.get(), board.loop[index].wake.get()};
  for (int i = 0; i < 3; ++i) {
    fds[i].reset(::fcntl(originals[i], F_DUPFD_CLOEXEC, 0));
    if (!fds[i].valid()) {
      return board.fail(ServeFailure::fromErrno("accept", listener.where, "fcntl", errno));
    }
  }
  // Its epoll set and wake-up descriptor are made now: made later, they could be asked for
  // while descriptors are exhausted, and that failure could not be handled.
  EventLoop loop;
  if (!loop.valid()) {
    return board.fail(ServeFailure::fromErrno("accept", listener.where, "epoll_create1", errno));
  }
  On stopWatch([&loop](std::uint32_t) { loop.stop(); });
  if (!loop.watch(fds[1].get(), EPOLLIN, &stopWatch)) {
    return board.fail(ServeFailure::fromErrno("accept", listener.where, "epoll_ctl", errno));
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
  std::vector<std::thread> threads;
  threads.reserve(loops);
  for (unsigned i = 0; i < loops; ++i) {
    threads.emplace_back(
        [i, &listener, &handler, &board] { runLoop(i, listener, handler, board); });
  }
  ServeFailure failure;
  {
    std::unique_lock lock(board.mutex);
    board.failed.wait(lock, [&board] { return board.failure.has_value(); });
    failure = *board.failure;
  }
  const std::uint64_t one = 1;
  if (::write(board.event.get(), &one, sizeof one) < 0) {
    // Cannot fail on an eventfd short of its counter's limit, which one write never reaches.
  }
  for (std::thread& t : threads) t.join();
  return failure;
}

}  // namespace quillo::http

// The event loops. Each loop thread first takes a descriptor table of its own, then creates
// its I/O context, so its epoll and wake-up descriptors, its connections and the log files it
// opens and closes for every record all live in that table: no loop's opens and closes wait
// for another's. Every loop watches the one listening socket, accepts for itself and serves
// what it accepted; a loop that holds clearly more than its share of the connections leaves
// new ones to the others until the counts change, so long-lived connections spread evenly too.
#include "http/event_loops.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/core/limits.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/logger.h"

namespace quillo::http {
namespace {

using Descriptor = asio::posix::stream_descriptor;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keys its descriptor bookkeeping on numbers that it takes as the process's:
// with a table per loop, the same number in two loops would look like one descriptor used
// without synchronisation. Its builds keep one table for the whole process.
constexpr bool OWN_TABLE = false;
#else
constexpr bool OWN_TABLE = true;
#endif

// Connections accepted in one turn before the loop lets its connections run.
constexpr int ACCEPT_BATCH = 16;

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
// as no other thread may touch its I/O context.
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
      if (!loop[i].parked.load() || !withinShare(i)) continue;
      const std::uint64_t one = 1;
      if (::write(loop[i].wake.get(), &one, sizeof one) < 0) {
        // Fails only with the counter near its limit, when the loop has a wake-up pending.
      }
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

// One loop's accepting: takes up to a batch of connections whenever the listening socket is
// readable, leaves them to the other loops while it holds more than its share, and after a
// temporary failure waits before it tries again. At any time it waits for one thing only:
// the listening socket, its wake-up descriptor or its retry timer.
class LoopAcceptor {
 public:
  LoopAcceptor(asio::io_context& ioc, unsigned index, int listenFd, int wakeFd,
               const std::string& where, Handler handler, LoopBoard& board)
      : ioc_(ioc),
        index_(index),
        listener_(ioc, listenFd),
        listenFd_(listenFd),
        wake_(ioc, wakeFd),
        retry_(ioc),
        where_(where),
        handler_(std::move(handler)),
        board_(board) {}

  void acceptSome() {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      if (!board_.withinShare(index_) && board_.park(index_)) return waitForShare();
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
        serveConnection(ioc_, fd, peer, handler_, &board_.loop[index_].count);
        continue;
      }
      const int err = errno;
      // Nothing pending, or another loop was quicker.
      if (err == EAGAIN || err == EWOULDBLOCK) return waitForConnections();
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
      return retryAfter(std::chrono::milliseconds(retryMs_));
    }
    // More may be pending: take them after the connections that are ready now.
    asio::post(ioc_, [this] { acceptSome(); });
  }

 private:
  void waitForConnections() {
    listener_.async_wait(Descriptor::wait_read, [this](const asio::error_code& ec) {
      if (!ec) acceptSome();
    });
  }

  // Not the listening socket, which may stay readable while the other loops take what is
  // pending: waiting on it again would return at once, over and over. Another loop, or this
  // one's closing connection, writes to the wake-up descriptor once this loop is within its
  // share; the loop sleeps until then.
  void waitForShare() {
    wake_.async_wait(Descriptor::wait_read, [this](const asio::error_code& ec) {
      if (ec) return;
      std::uint64_t wakeUps = 0;
      // Empties the counter, or the next wait would end at once.
      if (::read(wake_.native_handle(), &wakeUps, sizeof wakeUps) < 0) {
        // Readable, so the read succeeds; and the loop looks at the counts again anyway.
      }
      board_.unpark(index_);
      acceptSome();
    });
  }

  // Accepting goes on after the delay and tries at once: a readiness that came meanwhile is
  // not reported again.
  void retryAfter(std::chrono::milliseconds delay) {
    retry_.expires_after(delay);
    retry_.async_wait([this](const asio::error_code& ec) {
      if (!ec) acceptSome();
    });
  }

  asio::io_context& ioc_;
  unsigned index_;
  Descriptor listener_;
  int listenFd_;
  Descriptor wake_;
  asio::steady_timer retry_;
  int retryMs_ = 0;
  bool backingOff_ = false;
  const std::string& where_;
  Handler handler_;
  LoopBoard& board_;
};

void runLoop(unsigned index, const Listener& listener, const Handler& handler, LoopBoard& board) {
  // Without a table of its own (a kernel that refuses) the loop still works, sharing the
  // process's table.
  if (OWN_TABLE) ::unshare(CLONE_FILES);
  // Duplicates in this loop's own table, which the loop may close when it ends whatever the
  // table it got; the listening one is the same socket as every other loop's. Other loops
  // write to the wake-up descriptor under its first number, which stays open.
  int fds[3] = {-1, -1, -1};
  const int originals[3] = {listener.fd, board.event.get(), board.loop[index].wake.get()};
  for (int i = 0; i < 3; ++i) {
    fds[i] = ::fcntl(originals[i], F_DUPFD_CLOEXEC, 0);
    if (fds[i] >= 0) continue;
    const int err = errno;
    for (int j = 0; j < i; ++j) ::close(fds[j]);
    return board.fail(ServeFailure::fromErrno("accept", listener.where, "fcntl", err));
  }
  const auto [listenFd, stopFd, wakeFd] = fds;
  {
    // Only this thread ever touches the context, so it needs no locks at all.
    asio::io_context ioc{ASIO_CONCURRENCY_HINT_UNSAFE};
    // Makes the loop create its epoll and wake-up descriptors now: created lazily, they would
    // be asked for while descriptors may be exhausted, and that failure cannot be handled.
    asio::steady_timer reactorOwner{ioc};
    Descriptor stopWatch(ioc, stopFd);
    stopWatch.async_wait(Descriptor::wait_read, [&ioc](const asio::error_code&) { ioc.stop(); });
    LoopAcceptor acceptor(ioc, index, listenFd, wakeFd, listener.where, handler, board);
    acceptor.acceptSome();
    ioc.run();
  }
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

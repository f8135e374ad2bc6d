// The event loops. Each loop thread first takes a descriptor table of its own, then creates
// its I/O context, so its epoll and wake-up descriptors, its connections and the log files it
// opens and closes for every record all live in that table: no loop's opens and closes wait
// for another's. Each loop accepts for itself and serves what it accepted.
#include "http/event_loops.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "http/connection.h"
#include "http/limits.h"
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

// What the loops share: the first failure that ends serving, and a descriptor that, once
// readable, ends every loop. It is made before any loop takes its own table, so each table
// holds it; writing to it is the only way in from outside, as no other thread may touch a
// loop's descriptors.
struct Stop {
  std::mutex mutex;
  std::condition_variable failed;
  std::optional<std::string> failure;
  sys::UniqueFd event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void fail(std::string what) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(what);
    }
    failed.notify_all();
  }
};

// One loop's accepting: takes up to a batch of connections whenever its listening socket is
// readable, and after a temporary failure waits before it tries again.
class LoopAcceptor {
 public:
  LoopAcceptor(asio::io_context& ioc, int listenFd, const std::string& where, Handler handler,
               Stop& stop)
      : ioc_(ioc),
        listener_(ioc, listenFd),
        listenFd_(listenFd),
        backOff_(ioc),
        where_(where),
        handler_(std::move(handler)),
        stop_(stop) {}

  void acceptSome() {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        retryMs_ = 0;
        serveConnection(ioc_, fd, peer, handler_);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return waitForConnections();
      if (isConnectionAcceptFailure(err)) continue;
      const std::string what = "accept tcp " + where_ + ": accept4: " + sys::describeErrno(err);
      if (!isTemporaryAcceptFailure(err)) return stop_.fail(what);
      retryMs_ =
          retryMs_ == 0 ? ACCEPT_RETRY_FIRST_MS : std::min(retryMs_ * 2, ACCEPT_RETRY_MAX_MS);
      sys::logLine("http: Accept error: " + what + "; retrying in " + formatDelay(retryMs_));
      backOff_.expires_after(std::chrono::milliseconds(retryMs_));
      // The retry accepts first and waits only when nothing is pending: a readiness that came
      // during the pause is not reported again.
      backOff_.async_wait([this](const asio::error_code& ec) {
        if (!ec) acceptSome();
      });
      return;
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

  asio::io_context& ioc_;
  Descriptor listener_;
  int listenFd_;
  asio::steady_timer backOff_;
  int retryMs_ = 0;
  const std::string& where_;
  Handler handler_;
  Stop& stop_;
};

void runLoop(std::size_t index, const Listeners& listeners, const Handler& handler, Stop& stop) {
  // Without a table of its own (a kernel that refuses) the loop still works, sharing the
  // process's table.
  if (OWN_TABLE) ::unshare(CLONE_FILES);
  // Duplicates in this loop's own table, which the loop may close when it ends whatever the
  // table it got.
  const int listenFd = ::fcntl(listeners.perLoop[index], F_DUPFD_CLOEXEC, 0);
  const int stopFd = listenFd < 0 ? -1 : ::fcntl(stop.event.get(), F_DUPFD_CLOEXEC, 0);
  if (stopFd < 0) {
    const int err = errno;
    if (listenFd >= 0) ::close(listenFd);
    return stop.fail("accept tcp " + listeners.where + ": fcntl: " + sys::describeErrno(err));
  }
  {
    // Only this thread ever touches the context, so it needs no locks at all.
    asio::io_context ioc{ASIO_CONCURRENCY_HINT_UNSAFE};
    // Makes the loop create its epoll and wake-up descriptors now: created lazily, they would
    // be asked for while descriptors may be exhausted, and that failure cannot be handled.
    asio::steady_timer reactorOwner{ioc};
    Descriptor stopWatch(ioc, stopFd);
    stopWatch.async_wait(Descriptor::wait_read, [&ioc](const asio::error_code&) { ioc.stop(); });
    LoopAcceptor acceptor(ioc, listenFd, listeners.where, handler, stop);
    acceptor.acceptSome();
    ioc.run();
  }
}

}  // namespace

std::string runEventLoops(const Listeners& listeners, Handler handler) {
  Stop stop;
  if (!stop.event.valid()) {
    return "accept tcp " + listeners.where + ": eventfd: " + sys::describeErrno(errno);
  }
  const std::size_t n = listeners.perLoop.size();
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back(
        [i, &listeners, &handler, &stop] { runLoop(i, listeners, handler, stop); });
  }
  std::string failure;
  {
    std::unique_lock lock(stop.mutex);
    stop.failed.wait(lock, [&stop] { return stop.failure.has_value(); });
    failure = *stop.failure;
  }
  const std::uint64_t one = 1;
  if (::write(stop.event.get(), &one, sizeof one) < 0) {
    // Cannot fail on an eventfd short of its counter's limit, which one write never reaches.
  }
  for (std::thread& t : threads) t.join();
  return failure;
}

}  // namespace quillo::http

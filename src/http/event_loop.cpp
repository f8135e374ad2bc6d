// The event loop's turn: one epoll_wait, which blocks only when nothing is queued, then the
// events in the order they came, then the due timer, then the coroutines that gave way.
#include "http/event_loop.h"

#include <sys/epoll.h>

#include <cerrno>
#include <chrono>

#include "http/task.h"

namespace quillo::http {
namespace {

constexpr int EVENTS_PER_TURN = 256;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool EventLoop::watch(int fd, std::uint32_t events, Watched* who) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = who;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::rewatch(int fd, std::uint32_t events, Watched* who) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = who;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::unwatch(int fd) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::release(Watched* who) {
  who->released_ = true;
  who->nextReleased_ = released_;
  released_ = who;
  if (timerFor_ == who) timerFor_ = nullptr;
}

void EventLoop::freeReleased() {
  while (Watched* who = released_) {
    released_ = who->nextReleased_;
    delete who;
  }
}

void EventLoop::after(int ms, Watched* who) {
  timerFor_ = who;
  timerDueNs_ = nowNs() + static_cast<std::int64_t>(ms) * 1'000'000;
}

int EventLoop::timeoutMs() const {
  if (!later_.empty()) return 0;
  if (timerFor_ == nullptr) return -1;
  const std::int64_t left = timerDueNs_ - nowNs();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999'999) / 1'000'000);
}

int EventLoop::run() {
  epoll_event events[EVENTS_PER_TURN];
  while (!stopped_) {
    const int n = ::epoll_wait(epoll_.get(), events, EVENTS_PER_TURN, timeoutMs());
    if (n < 0 && errno != EINTR) return errno;
    for (int i = 0; i < n; ++i) {
      Watched* who = static_cast<Watched*>(events[i].data.ptr);
      if (!who->released_) who->ready(events[i].events);
    }
    if (timerFor_ != nullptr && nowNs() >= timerDueNs_) {
      Watched* who = timerFor_;
      timerFor_ = nullptr;
      who->ready(0);
    }
    // Only those that gave way before this point: one that gives way again waits a turn.
    running_.swap(later_);
    for (std::coroutine_handle<> h : running_) Pump::run(h);
    running_.clear();
    freeReleased();
  }
  stopped_ = false;
  return 0;
}

}  // namespace quillo::http

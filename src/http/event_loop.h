// One event loop: an epoll set, the coroutines due to run again and one timer. Only its own
// thread touches it; other threads reach it through descriptors it watches. Connections are
// registered edge-triggered once, when they first have to wait, and never re-armed; so a request
// whose bytes are at hand costs no call to the epoll set.
#pragma once

#include <coroutine>
#include <cstdint>
#include <vector>

#include "sys/fd.h"

namespace quillo::http {

// Something the loop watches; `ready` gets the epoll events that came for it.
class Watched {
 public:
  virtual void ready(std::uint32_t events) = 0;

 protected:
  virtual ~Watched() = default;

 private:
  friend class EventLoop;
  bool released_ = false;
  Watched* nextReleased_ = nullptr;  // linked, so that releasing one never allocates
};

class EventLoop {
 public:
  // Makes the epoll set; valid() tells whether that worked, and errno is then that of the
  // failed call.
  EventLoop();
  ~EventLoop() { freeReleased(); }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool valid() const { return epoll_.valid(); }

  // Runs until stop(): waits for events, hands them out, runs what was queued; the turn at hand
  // ends first, and a later run() goes on. Returns 0, or the errno of a failed wait, which ends
  // the loop.
  int run();
  void stop() { stopped_ = true; }

  // Adds, changes or removes `fd` in the epoll set; false (errno set) when the set refuses.
  bool watch(int fd, std::uint32_t events, Watched* who);
  bool rewatch(int fd, std::uint32_t events, Watched* who);
  void unwatch(int fd);

  // Frees `who` once the events at hand are handed out, and hands it none of them meanwhile:
  // an event fetched with the others may name an object that one before it freed. Its
  // descriptors must be closed or unwatched already.
  void release(Watched* who);

  // Resumes `h` after the events at hand are handed out: a turn for everything else. Throws
  // std::bad_alloc when memory is out; in a turn's await_suspend, the awaiting coroutine gets it.
  void later(std::coroutine_handle<> h) { later_.push_back(h); }

  // Calls `who->ready(0)` once `ms` milliseconds have passed; one timer per loop, a later call
  // replaces it.
  void after(int ms, Watched* who);

  // An awaitable turn: the coroutine goes on after the other work at hand.
  auto turn() {
    struct Turn {
      EventLoop& loop;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { loop.later(h); }
      void await_resume() const noexcept {}
    };
    return Turn{*this};
  }

 private:
  int timeoutMs() const;

  void freeReleased();

  sys::UniqueFd epoll_;
  bool stopped_ = false;
  std::vector<std::coroutine_handle<>> later_;
  std::vector<std::coroutine_handle<>> running_;
  Watched* released_ = nullptr;
  Watched* timerFor_ = nullptr;
  std::int64_t timerDueNs_ = 0;
};

}  // namespace quillo::http

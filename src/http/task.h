// Coroutines for the event loop: a lazily started Task<T> that a caller co_awaits, and a Spawned
// coroutine that frees itself when it ends, both resumed only from the thread's pump. Frames come
// from the thread's free lists, so a request's coroutines allocate nothing once the loop has
// served a few.
//
// Memory that runs out ends the work it was for, not the thread: a task whose frame or body fails
// to allocate hands the failure to the coroutine that awaits it, as if the co_await had thrown,
// and so on up to the spawned coroutine at the top, which catches it (a connection's ends the
// connection). A spawned coroutine whose own frame cannot be made is not started at all.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "http/loop_state.h"

namespace quillo::http {

// Takes and gives back coroutine frames through the thread's free lists (loop_state.h).
class FramePool {
 public:
  // Throws std::bad_alloc when memory is out, or returns null if `orNull`.
  static void* take(std::size_t bytes, bool orNull = false) {
    const std::size_t cls = classOf(bytes);
    if (cls >= FrameLists::CLASSES) return allocate(bytes, orNull);
    FrameLists& lists = frameLists();
    if (FrameLists::Node* node = lists.head[cls]) {
      lists.head[cls] = node->next;
      --lists.count[cls];
      return node;
    }
    return allocate((cls + 1) * FrameLists::GRAIN, orNull);
  }
  static void give(void* frame, std::size_t bytes) {
    const std::size_t cls = classOf(bytes);
    if (cls >= FrameLists::CLASSES) return ::operator delete(frame);
    FrameLists& lists = frameLists();
    if (lists.count[cls] >= FrameLists::KEEP) return ::operator delete(frame);
    auto* node = static_cast<FrameLists::Node*>(frame);
    node->next = lists.head[cls];
    lists.head[cls] = node;
    ++lists.count[cls];
  }

 private:
  static std::size_t classOf(std::size_t bytes) {
    return (bytes + FrameLists::GRAIN - 1) / FrameLists::GRAIN - 1;
  }
  static void* allocate(std::size_t bytes, bool orNull) {
    return orNull ? ::operator new(bytes, std::nothrow) : ::operator new(bytes);
  }
};

struct PooledFrame {
  static void* operator new(std::size_t bytes) { return FramePool::take(bytes); }
  static void operator delete(void* frame, std::size_t bytes) { FramePool::give(frame, bytes); }
};

// Every coroutine of a thread is resumed from one loop here. A coroutine that awaits a task, or a
// task that ends, passes control on by symmetric transfer, which is a tail call only where the
// optimiser makes it one: unoptimised, every transfer nests a call. So after MAX_TRANSFERS
// transfers the next coroutine is handed over to the pump instead, which resumes it once the
// nest has returned: the machine stack holds at most that many resumptions, however many awaits
// complete without suspending, at any optimisation level.
class Pump {
 public:
  // Resumes `h`, then whatever is handed over, until a coroutine suspends with nothing handed
  // over (it waits for an event) or the chain ends. Called from inside a coroutine, it leaves `h`
  // for the running pump to resume once the current chain suspends.
  static void run(std::coroutine_handle<> h) noexcept {
    PumpState& pump = pumpState;
    if (pump.active) {
      if (defer(pump, h)) return;
      // No memory to keep it for later: it runs now, on top of the running coroutine, which is
      // one chain deeper but never lost.
      const int transfers = pump.transfers;
      resumeChain(pump, h);
      pump.transfers = transfers;
      return;
    }
    pump.active = true;
    for (;;) {
      resumeChain(pump, h);
      if (pump.deferred == nullptr || pump.deferred->empty()) break;
      h = pump.deferred->back();
      pump.deferred->pop_back();
    }
    pump.active = false;
  }

  // What an await_suspend returns to pass control to `h`.
  static std::coroutine_handle<> transfer(std::coroutine_handle<> h) noexcept {
    PumpState& pump = pumpState;
    if (++pump.transfers < MAX_TRANSFERS) return h;
    pump.next = h;
    return std::noop_coroutine();
  }

 private:
  static constexpr int MAX_TRANSFERS = 32;

  static void resumeChain(PumpState& pump, std::coroutine_handle<> h) noexcept {
    while (h) {
      pump.transfers = 0;
      h.resume();
      h = std::exchange(pump.next, nullptr);
    }
  }
  // Keeps `h` for the running pump; false when memory is out.
  static bool defer(PumpState& pump, std::coroutine_handle<> h) noexcept {
    if (pump.deferred == nullptr) {
      pump.deferred = new (std::nothrow) std::vector<std::coroutine_handle<>>();
      if (pump.deferred == nullptr) return false;
    }
    try {
      pump.deferred->push_back(h);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

template <typename T>
struct TaskPromiseBase : PooledFrame {
  std::coroutine_handle<> continuation;

  struct Final {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
      return Pump::transfer(done.promise().continuation);
    }
    void await_resume() noexcept {}
  };
  // What ended the body instead of its co_return (memory exhausted): thrown again where the
  // task is awaited.
  std::exception_ptr failure;

  std::suspend_always initial_suspend() noexcept { return {}; }
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <typename T>
struct TaskPromise : TaskPromiseBase<T> {
  T value{};
  Task<T> get_return_object() noexcept;
  void return_value(T v) noexcept { value = std::move(v); }
  T take() noexcept { return std::move(value); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase<void> {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace detail

// Runs when awaited, and hands its result to the awaiting coroutine, to which it passes control
// when it ends. Owns its frame.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return Pump::transfer(h_);
  }
  T await_resume() {
    if (h_.promise().failure) std::rethrow_exception(h_.promise().failure);
    return h_.promise().take();
  }

 private:
  Handle h_;
};

namespace detail {
template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}
}  // namespace detail

// A coroutine nobody awaits: start() runs it on the pump, up to its first suspension, and its
// frame goes when it ends. When its frame cannot be made, the call returns one with no handle,
// and start() does nothing. Its body catches what it can fail with: nobody else could.
struct Spawned {
  struct promise_type {
    static void* operator new(std::size_t bytes) noexcept { return FramePool::take(bytes, true); }
    static void operator delete(void* frame, std::size_t bytes) { FramePool::give(frame, bytes); }
    static Spawned get_return_object_on_allocation_failure() noexcept { return Spawned{}; }
    Spawned get_return_object() noexcept {
      return Spawned{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  void start() const {
    if (handle) Pump::run(handle);
  }
  std::coroutine_handle<> handle;
};

}  // namespace quillo::http

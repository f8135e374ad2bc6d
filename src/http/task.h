// Coroutines for the event loop: a lazily started Task<T> that a caller co_awaits, and a Spawned
// coroutine that starts at once and frees itself when it ends. Frames come from per-thread free
// lists, so a request's coroutines allocate nothing once the loop has served a few.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace quillo::http {

// Free lists of coroutine frames by size class. A frame is freed on the thread that made it,
// since a loop's coroutines never leave its thread.
class FramePool {
 public:
  static void* take(std::size_t bytes) {
    const std::size_t cls = classOf(bytes);
    if (cls >= CLASSES) return ::operator new(bytes);
    Lists& lists = own();
    if (Node* node = lists.head[cls]) {
      lists.head[cls] = node->next;
      --lists.count[cls];
      return node;
    }
    return ::operator new((cls + 1) * GRAIN);
  }
  static void give(void* frame, std::size_t bytes) {
    const std::size_t cls = classOf(bytes);
    if (cls >= CLASSES) return ::operator delete(frame);
    Lists& lists = own();
    if (lists.count[cls] >= KEEP) return ::operator delete(frame);
    Node* node = static_cast<Node*>(frame);
    node->next = lists.head[cls];
    lists.head[cls] = node;
    ++lists.count[cls];
  }

 private:
  static constexpr std::size_t GRAIN = 64;
  static constexpr std::size_t CLASSES = 32;  // frames up to 2 KiB
  static constexpr std::size_t KEEP = 64;     // per class and thread
  struct Node {
    Node* next;
  };
  struct Lists {
    Node* head[CLASSES] = {};
    std::size_t count[CLASSES] = {};
    ~Lists() {
      for (Node* node : head) {
        while (node) ::operator delete(std::exchange(node, node->next));
      }
    }
  };
  static std::size_t classOf(std::size_t bytes) { return (bytes + GRAIN - 1) / GRAIN - 1; }
  static Lists& own() {
    thread_local Lists lists;
    return lists;
  }
};

struct PooledFrame {
  static void* operator new(std::size_t bytes) { return FramePool::take(bytes); }
  static void operator delete(void* frame, std::size_t bytes) { FramePool::give(frame, bytes); }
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
      return done.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  std::suspend_always initial_suspend() noexcept { return {}; }
  Final final_suspend() noexcept { return {}; }
  // Nothing in the loop throws on purpose; what does (memory exhausted) ends the process.
  void unhandled_exception() noexcept { std::terminate(); }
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

// Runs when awaited, and hands its result to the awaiting coroutine, which it resumes directly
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
    return h_;
  }
  T await_resume() noexcept { return h_.promise().take(); }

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

// A coroutine nobody awaits: it runs at once, up to its first suspension, and its frame goes
// when it ends. `handle` lets its owner destroy it while it is suspended.
struct Spawned {
  struct promise_type : PooledFrame {
    Spawned get_return_object() noexcept {
      return Spawned{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<> handle;
};

}  // namespace quillo::http

// What a thread that runs an event loop keeps for itself, all in this one header. A loop's
// connections and coroutines never leave its thread, so each loop's state is its thread's: no
// lock, no sharing, and a loop that ends takes it with its thread.
//
// The rooms below and above keep per-thread caches of their own on the loop threads, for the
// same reason, where their code is: the date and log stamps, made once a second
// (sys/clock.h, formattedNow), the words for an errno (sys/error.cpp, cachedDescription), the
// log lines and the log files' paths (logging.cpp), and the handler's path and record text
// (file_server.cpp): buffers reused by every request, so that a request allocates nothing, and
// kept between requests only while small (sys/kept_buffer.h).
#pragma once

#include <coroutine>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quillo::http {

// Objects with a destructor are reached through a function: it guards their construction where
// they are used, which costs less than a namespace-scope object's wrapper call.

// Read space shared by a loop's connections: nothing lives in it across a suspension, so one
// buffer serves them all. Made on first use, so a thread that never reads has none.
inline constexpr std::size_t READ_SPACE_BYTES = 64 * 1024;
inline char* readSpace() {
  thread_local std::unique_ptr<char[]> space(new char[READ_SPACE_BYTES]);
  return space.get();
}

// The objects a request uses (its parsed head, the answer's head bytes), reused within a loop so
// that an idle connection holds none and a busy one allocates none per request.
template <typename T>
struct FreeObjects {
  struct Kept {
    std::unique_ptr<T> object;
    std::size_t bytes;  // what it holds, as its pool counted it when it was given back
  };
  std::vector<Kept> list;
  std::size_t bytes = 0;  // what the listed objects hold together
};
template <typename T>
FreeObjects<T>& freeObjects() {
  thread_local FreeObjects<T> objects;
  return objects;
}

// Coroutine frames by size class: a frame is freed on the thread that made it, since a loop's
// coroutines never leave its thread.
struct FrameLists {
  static constexpr std::size_t GRAIN = 64;
  static constexpr std::size_t CLASSES = 32;  // frames up to 2 KiB
  static constexpr std::size_t KEEP = 64;     // per class
  struct Node {
    Node* next;
  };
  Node* head[CLASSES] = {};
  std::size_t count[CLASSES] = {};
  ~FrameLists() {
    for (Node* node : head) {
      while (node) ::operator delete(std::exchange(node, node->next));
    }
  }
};
inline FrameLists& frameLists() {
  thread_local FrameLists lists;
  return lists;
}

// The pump's place in the thread's chain of resumptions (see Pump in task.h). Plain values,
// constant-initialised and never destroyed, so that reaching them on every resumption costs no
// guard of a thread-local object's construction.
struct PumpState {
  std::coroutine_handle<> next{};  // handed over, to be resumed once the nest has returned
  int transfers = 0;               // symmetric transfers since the pump last resumed
  bool active = false;             // the pump is running on this thread
  // Coroutines started while the pump runs: rare, so made on first use, and kept for the
  // thread's life.
  std::vector<std::coroutine_handle<>>* deferred = nullptr;
};
constinit inline thread_local PumpState pumpState;

// The connections of the loops on this thread, linked, so that those a loop still holds when
// it ends can be closed (connection.cpp).
struct ConnectionLink {
  ConnectionLink* prev = nullptr;
  ConnectionLink* next = nullptr;
};
constinit inline thread_local ConnectionLink* liveConnections = nullptr;

}  // namespace quillo::http

// The connections an event loop serves.
#pragma once

#include <sys/socket.h>

#include <atomic>

#include "http/core/handler.h"
#include "sys/failure_report.h"

namespace quillo::http {

class EventLoop;

// The connections a loop holds. Only the loop's own thread changes it, through change(); other
// loops read it to see how the connections are spread. A cache line of its own, so the loops'
// counts never share one.
struct alignas(64) ConnectionCount {
  std::atomic<int> open{0};
  // When set, called on the loop's thread after every change: the loops wake one that waits
  // for the counts to change. The change is sequentially consistent, so that such a wait,
  // announced in the same order, cannot miss it.
  void (*changed)(void* context) = nullptr;
  void* context = nullptr;

  void change(int by) {
    open.fetch_add(by);
    if (changed != nullptr) changed(context);
  }
};

// Takes ownership of a connected, non-blocking socket and serves it on `loop` for as long as
// the client keeps it, starting at once: a request that came with the connection is answered
// before this returns unless something has to wait. Called on the loop's thread. `count`, when
// given, holds one more while the connection lives; it must outlive the connection.
void serveConnection(EventLoop& loop, int fd, const sockaddr_storage& peer, Handler handler,
                     ConnectionCount* count = nullptr);

// Closes every connection that loops on the calling thread still serve; for a loop that ended.
void dropConnections();

// A connection whose work cannot get the memory it needs (at its accept, or for anything it does
// later) is closed, and only it: its descriptor and what it held are given back, and the loop
// goes on. Each such end is told on standard error through this report, the first at once, then
// at most one line a second with the count since the previous line.
sys::FailureReport& outOfMemoryReport();

}  // namespace quillo::http

// The connections an event loop serves. Asio stays behind this header.
#pragma once

#include <sys/socket.h>

#include <atomic>

#include "http/core/handler.h"

namespace asio {
class io_context;
}

namespace quillo::http {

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

// Takes ownership of a connected, non-blocking socket and serves it as a coroutine on `ioc`
// for as long as the client keeps it. Called on the thread that runs `ioc`. `count`, when
// given, holds one more while the connection lives; it must outlive the connection.
void serveConnection(asio::io_context& ioc, int fd, const sockaddr_storage& peer, Handler handler,
                     ConnectionCount* count = nullptr);

}  // namespace quillo::http

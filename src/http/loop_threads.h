// The loop threads: N threads, each with its own epoll set and, where the system allows it,
// its own descriptor table, each accepting and serving its own connections.
#pragma once

#include <string>

#include "http/core/handler.h"
#include "http/core/serve_failure.h"

namespace quillo::http {

// The listening socket, which every loop watches: whichever loop is free first takes a new
// connection, so a new client never waits behind a busy loop while another is idle.
struct Listener {
  int fd = -1;
  // The bound address as accept failures name it, "[::]:8040".
  std::string where;
};

// Runs `loops` loops on the listener until one of them meets an accept failure that is not
// temporary, and returns it ("accept tcp [::]:8040: accept4: ..."). Temporary failures back
// off in the loop that met them. The listening descriptor stays the caller's.
ServeFailure runEventLoops(const Listener& listener, unsigned loops, Handler handler);

}  // namespace quillo::http

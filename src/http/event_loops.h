// The event loops: N threads, each with its own I/O context and, where the system allows it,
// its own descriptor table, each accepting and serving its own connections.
#pragma once

#include <string>
#include <vector>

#include "http/handler.h"

namespace quillo::http {

// The listening sockets, one per loop, all bound to the port with SO_REUSEPORT: the system
// spreads new connections over them, and each loop accepts from its own.
struct Listeners {
  std::vector<int> perLoop;
  // The bound address as accept failures name it, "[::]:8040".
  std::string where;
};

// Runs one loop per listening socket until one of them meets an accept failure that is not
// temporary, and returns its text ("accept tcp [::]:8040: accept4: ..."). Temporary failures
// back off in the loop that met them. The listening descriptors stay the caller's.
std::string runEventLoops(const Listeners& listeners, Handler handler);

}  // namespace quillo::http

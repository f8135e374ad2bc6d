// The event loops and the connections they run. Asio stays behind this header.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "http/handler.h"

namespace quillo::http {

// N event loops, each an OS thread with its own I/O context. Each adopted connection runs as
// a coroutine on the next loop in turn, for as long as the client keeps it.
class EventLoops {
 public:
  EventLoops(unsigned count, Handler handler);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Takes ownership of a connected, non-blocking socket.
  void adopt(int fd, const sockaddr_storage& peer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::http

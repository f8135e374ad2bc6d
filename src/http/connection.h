// The connections an event loop serves. Asio stays behind this header.
#pragma once

#include <sys/socket.h>

#include "http/handler.h"

namespace asio {
class io_context;
}

namespace quillo::http {

// Takes ownership of a connected, non-blocking socket and serves it as a coroutine on `ioc`
// for as long as the client keeps it. Called on the thread that runs `ioc`.
void serveConnection(asio::io_context& ioc, int fd, const sockaddr_storage& peer, Handler handler);

}  // namespace quillo::http

// The HTTP server: listens on every local address at a port and serves each connection.
#pragma once

#include <string>

#include "http/core/handler.h"
#include "http/core/serve_failure.h"

namespace quillo::http {

// Listens on ":" + port and serves until accepting fails for good. Returns the failure that
// ended serving ("listen tcp :PORT: bind: address already in use").
ServeFailure listenAndServe(const std::string& port, Handler handler);

}  // namespace quillo::http

// The HTTP server: listens on every local address at a port and serves each connection.
#pragma once

#include <string>

#include "http/handler.h"

namespace quillo::http {

// Listens on ":" + port and serves until accepting fails for good. Returns the failure that
// ended serving, in the form "listen tcp :PORT: bind: address already in use".
std::string listenAndServe(const std::string& port, Handler handler);

}  // namespace quillo::http

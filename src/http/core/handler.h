// What a request handler gives the HTTP layer: its decision about one request as a value, and
// the hook that records the exchange once the answer's body has been handed over.
#pragma once

#include <cstdint>

#include "http/core/answer.h"
#include "http/core/request.h"

namespace quillo::http {

struct Handler {
  // Decides the answer to a request the router passed on: 404 without a body, or 200 with an
  // opened file as the body.
  Answer (*answer)(const Request& req);
  // Called once per answered exchange, with the body bytes the writes reported, after the body
  // was handed over and before the response is complete on the wire.
  void (*record)(const Request& req, int status, std::int64_t sentBytes);
};

}  // namespace quillo::http

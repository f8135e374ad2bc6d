// What a request handler gives the HTTP layer: its decision about one request as a value, and
// the hook that records the exchange once the answer's body has been handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "sys/fd.h"

namespace quillo::http {

// The handler's answer: 404 without a body, or 200 with an opened file as the body.
struct HandlerAnswer {
  int status = 404;
  sys::UniqueFd fd;        // the file, streamed from here when it is too long to be held
  std::int64_t size = 0;   // the file's length in bytes
  std::string firstBytes;  // its first firstBytesWanted(size) bytes, already read
  // The type the file's name implies where sniffing finds only text (a web asset's extension);
  // empty when the name implies none.
  std::string_view typeHint;
};

// How many leading bytes of a body of `size` bytes the HTTP layer needs in memory: all of a
// body short enough to be held, else as many as sniffing looks at.
std::size_t firstBytesWanted(std::int64_t size);

struct Handler {
  // Decides the answer to a request the router passed on.
  HandlerAnswer (*answer)(const Request& req);
  // Called once per answered exchange, with the body bytes the writes reported, after the body
  // was handed over and before the response is complete on the wire.
  void (*record)(const Request& req, int status, std::int64_t sentBytes);
};

}  // namespace quillo::http

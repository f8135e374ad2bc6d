// The file handler: answers every request with a file below the working directory, or 404.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/core/handler.h"
#include "sys/error.h"

namespace quillo {

// The looked-up file, opened with its first bytes read, or the failure of the lookup.
struct FetchResult {
  sys::UniqueFd fd;
  std::int64_t size = 0;
  std::string firstBytes;  // the first http::firstBytesWanted(size) bytes
  std::string name;        // the path it was opened by
  sys::Error err;
};

// Maps the decoded request path to a file below the working directory and opens it.
FetchResult fetchFileContents(std::string_view filepath);

// The handler registered for every path: 200 with the file, or 404 after logging the failure.
http::Answer get(const http::Request& r);
// Appends the exchange's access record.
void recordAccess(const http::Request& r, int respStatusCode, std::int64_t sentBytes);

// Both, as the HTTP server calls them.
inline constexpr http::Handler FILE_HANDLER{&get, &recordAccess};

}  // namespace quillo

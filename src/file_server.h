// The file handler: answers every request with a file below the working directory, or 404.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "sys/error.h"

namespace quillo {

// The looked-up file, opened and ready to stream, or the failure of the lookup.
struct FetchResult {
  http::FileBody body;
  sys::Error err;
};

// Maps the decoded request path to a file below the working directory and opens it.
FetchResult fetchFileContents(std::string_view filepath);

// The handler registered for every path.
void get(http::ResponseWriter& w, const http::Request& r);

}  // namespace quillo

// Building response heads: status lines, reason phrases, the framing headers and the Date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::http {

enum class ConnectionHeader { None, Close, KeepAlive };

struct ResponseHead {
  int status = 200;
  bool http11 = true;         // "HTTP/1.1 " for 1.1 and later, "HTTP/1.0 " for 1.0
  std::string_view cause;     // after the reason phrase, behind ": ", when not empty
  std::string_view location;  // Location, when not empty
  // A Location whose value is sent apart, between the head's two parts: its name and line end
  // are written, and its value is not.
  bool locationApart = false;
  std::string_view contentType;     // Content-Type, when not empty
  std::int64_t contentLength = -1;  // Content-Length, when not negative
  bool chunked = false;             // Transfer-Encoding: chunked
  ConnectionHeader connection = ConnectionHeader::None;
  std::string_view date;  // the Date value, from the clock the caller read (sys::httpDateNow)
  // Bare: neither Date nor Content-Length, the rejection table's form.
  bool bare = false;
};

// The standard reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reasonPhrase(int status);

// Appends the status line, the headers and the empty line to `out`. Returns the offset in `out`
// of the Location's line end, where a value sent apart goes (0 without a Location).
std::size_t appendResponseHead(std::string& out, const ResponseHead& head);

}  // namespace quillo::http

// The one answer value: what the handler, the router and the rejection table each decide about
// a request, before the planner turns it into bytes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/core/text_pieces.h"
#include "sys/fd.h"

namespace quillo::http {

// Where the bytes of an answer's body come from.
enum class BodySource : std::uint8_t {
  None,    // no body
  Memory,  // Answer::bytes
  File,    // Answer::file
  Link,    // the Location as a link in HTML, written as it is sent
};

// An opened file as the body.
struct FileBody {
  sys::UniqueFd fd;        // streamed from here when it is too long to be held
  std::int64_t size = 0;   // its length in bytes
  std::string firstBytes;  // its first firstBytesWanted(size) bytes, already read
  // The type the file's name implies where sniffing finds only text (a web asset's extension);
  // empty when the name implies none.
  std::string_view typeHint;
};

struct Answer {
  int status = 404;  // a handler's answer is a 404 until it names a file
  // Location, when not empty: this path, percent-encoded where it cannot stand raw, then "?"
  // and locationQuery as sent when that is not empty. Written as it is sent, so a long target
  // is held once, however long its escaped forms.
  std::string location;
  std::string locationQuery;
  // Content-Type, when not empty: text that outlives the answer. A file's is sniffed instead.
  std::string_view contentType;
  BodySource body = BodySource::None;
  std::string bytes;  // the body, for BodySource::Memory
  FileBody file;      // for BodySource::File
  // The connection closes after the answer, and its head says so whatever the version.
  bool closes = false;
  // A bare head: HTTP/1.1 whatever the request's version, neither Date nor Content-Length, the
  // body ended by the close. The rejection table's form.
  bool bareHead = false;
  // Why the request is refused, written after the reason phrase (and in a rejection's body).
  std::string_view cause;
  // The exchange gets an access record: only the handler's answers do.
  bool recorded = false;
};

// The Location's pieces, and the link body's (the Location HTML-escaped inside its markup), as
// they are written; they point into the answer. The most pieces either takes:
inline constexpr std::size_t MAX_LOCATION_PIECES = 3;
inline constexpr std::size_t MAX_LINK_PIECES = 5;
std::size_t locationPieces(const Answer& answer, TextPiece* out);
std::size_t linkPieces(const Answer& answer, TextPiece* out);

// How many leading bytes of a body of `size` bytes the HTTP layer needs in memory: all of a
// body short enough to be held, else as many as sniffing looks at.
std::size_t firstBytesWanted(std::int64_t size);

}  // namespace quillo::http

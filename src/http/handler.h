// What a request handler sees of the HTTP layer: the parsed request and a response writer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "http/request.h"
#include "sys/fd.h"

namespace quillo::http {

// A file handed over as a response body. The writer streams it from the descriptor; `head`
// holds its first bytes, already read: the whole body when it is short enough to be held,
// else SNIFF_BYTES of it for sniffing the Content-Type.
struct FileBody {
  sys::UniqueFd fd;
  std::int64_t size = 0;
  std::string head;
  std::string name;  // the path it was opened by, for refining the sniffed type
};

class ResponseWriter {
 public:
  // Runs once the body has been handed over (for a long body: its bytes written; for a short
  // one: held for sending), with the count of body bytes the writes reported, and before the
  // response is complete on the wire.
  using Done = std::function<void(std::int64_t sentBytes)>;

  virtual ~ResponseWriter() = default;
  // The status to answer with; 200 when never set.
  virtual void setStatus(int code) = 0;
  // Answers with the file as the body.
  virtual void writeFile(FileBody body, Done done) = 0;
};

// A handler decides the answer. It either finishes before it returns, or hands a body to
// writeFile and finishes in its `done`.
using Handler = void (*)(ResponseWriter& w, const Request& req);

}  // namespace quillo::http

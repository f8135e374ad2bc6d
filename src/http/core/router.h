// The router: which requests the handler sees and which the HTTP layer answers itself.
#pragma once

#include <optional>
#include <string>

#include "http/core/answer.h"
#include "http/core/handler.h"
#include "http/core/request.h"

namespace quillo::http {

// Every method, host and path goes to the handler, except: a path not clean in its encoded
// form (301 to the cleaned path, percent-encoded where needed, plus "?" and the raw query),
// CONNECT to a host and port (301 to "/"), OPTIONS * (200, empty) and any other method with "*"
// (400; Connection: close for HTTP/1.1 and later).
// Returns the answer the HTTP layer gives itself (never recorded), or none for the handler.
std::optional<Answer> route(const Request& req);

// The answer to a request the parser accepted: the router's, or else the handler's. Only the
// handler's answers get an access record.
Answer answerRequest(const Request& req, const Handler& handler);

}  // namespace quillo::http

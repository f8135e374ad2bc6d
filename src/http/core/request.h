// A parsed request head, as the router and the handler see it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::http {

struct Header {
  std::string name;
  std::string value;
};

enum class TargetForm {
  Origin,     // "/path?query"
  Absolute,   // "http://user@host/path?query"
  Authority,  // "host:port", CONNECT only
  Asterisk,   // "*"
};

struct Request {
  std::string method;
  TargetForm form = TargetForm::Origin;
  std::string rawPath;   // the path still percent-encoded; empty for "*" and authority form
  std::string rawQuery;  // after "?", without it; empty when there is none
  std::string path;      // rawPath percent-decoded
  std::string userName;  // percent-decoded user name of an absolute target; empty otherwise
  int versionMajor = 1;
  int versionMinor = 1;
  // The headers read after the head, the first Host, Referer and User-Agent, in the order
  // sent, names as sent. The others are checked and not kept.
  std::vector<Header> headers;

  // Framing, decided by the parser from the headers.
  std::int64_t contentLength = 0;    // when !chunked; 0 without a Content-Length header
  bool chunked = false;              // Transfer-Encoding: chunked
  bool expectContinue = false;       // Expect: 100-continue
  bool connectionClose = false;      // Connection holds the token "close"
  bool connectionKeepAlive = false;  // Connection holds the token "keep-alive"

  // Filled in by the connection, not the parser.
  std::string peerAddress;  // client IP without port, as the access log writes it

  // Gives back the room of the request line's texts (the method, paths, query and user name),
  // for a head still arriving or an answer that needs none of them: a long target is then held
  // once, where it came from or in the answer.
  void releaseTarget();

  bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
  // First value of the header named `name`, compared without case; empty when absent.
  std::string_view header(std::string_view name) const;
};

}  // namespace quillo::http

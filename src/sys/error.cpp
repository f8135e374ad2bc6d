#include "sys/error.h"

#include <cctype>
#include <cstring>

namespace quillo::sys {

std::string describeErrno(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text(msg);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Error::text() const {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out += op;
  out += ' ';
  out += path;
  out += ": ";
  out += description.empty() ? describeErrno(code) : description;
  return out;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int code) {
  return Error{std::string(op), std::string(path), code, {}};
}

}  // namespace quillo::sys

#include "sys/error.h"

#include <array>
#include <cctype>
#include <cstring>

namespace quillo::sys {

namespace {

std::string lowerDescription(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text(msg);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The words for a number never change while the program runs: each thread lowers those of
// the common numbers once (a 404 names one for every request).
std::string_view cachedDescription(int code) {
  constexpr int CACHED = 160;
  if (code < 0 || code >= CACHED) {
    thread_local std::string other;
    other = lowerDescription(code);
    return other;
  }
  thread_local std::array<std::string, CACHED> cache;
  std::string& text = cache[static_cast<std::size_t>(code)];
  if (text.empty()) text = lowerDescription(code);
  return text;
}

}  // namespace

std::string describeErrno(int code) {
  return std::string(cachedDescription(code));
}

std::string Error::text() const {
  std::string out;
  appendText(out);
  return out;
}

void Error::appendText(std::string& out) const {
  out += op;
  out += ' ';
  out += path;
  out += ": ";
  out += description.empty() ? cachedDescription(code) : std::string_view(description);
}

Error Error::fromErrno(std::string_view op, std::string_view path, int code) {
  return Error{std::string(op), std::string(path), code, {}};
}

}  // namespace quillo::sys

#include "sys/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "sys/clock.h"

namespace quillo::sys {

void logLine(std::string_view message) {
  std::string line = formatLoggerStamp(std::time(nullptr));
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void logLine(std::string_view message, std::string_view path) {
  std::string joined;
  joined.reserve(message.size() + 1 + path.size());
  joined += message;
  joined += ' ';
  joined += path;
  logLine(joined);
}

}  // namespace quillo::sys

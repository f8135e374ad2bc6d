/*
 * Builds a stamped line in memory before a single write; the two-part overload joins its parts and
 * passes them through the one-part one.
 */
#include "sys/logger.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "sys/clock.h"
#include "sys/eintr.h"

namespace quillo::sys {

void logLine(std::string_view message) {
  std::string line = formatLoggerStamp(std::time(nullptr));
  // The 2 covers the space and the newline.
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  retryOnEintr([&] { return ::write(STDERR_FILENO, line.data(), line.size()); });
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

#include "sys/logger.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "sys/clock.h"
#include "sys/eintr.h"
#include "sys/fs.h"

namespace quillo::sys {

void logLine(std::string_view message) {
  std::string line = formatLoggerStamp(std::time(nullptr));
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  // error.log may be standard error too: a line must not land inside one of its records.
  const std::lock_guard<std::mutex> lock(streamWriteMutex());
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

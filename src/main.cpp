// Start-up: read the options, fix the log folder, announce the port and serve.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "file_server.h"
#include "http/server.h"
#include "logging.h"
#include "sys/eintr.h"
#include "sys/logger.h"

namespace {

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n =
        quillo::sys::retryOnEintr([&] { return ::write(STDOUT_FILENO, text.data(), text.size()); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Many idle clients each hold a descriptor; let the system's hard limit decide, not a low
// default soft limit.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Blocks of this size and more, such as the buffer of a long request head, get memory of their
// own, given back when they are freed. glibc would otherwise raise the threshold to the size of
// each such block freed, and hold the next ones in its heaps, whose freed space stays resident
// after the connections close. Setting it keeps it where it is.
constexpr int MMAP_THRESHOLD_BYTES = 128 * 1024;

}  // namespace

int main(int argc, char** argv) {
  // A client or a log reader that went away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a log append that starts at the file-size limit: the write fails with EFBIG instead and
  // is reported like any failed append.
  std::signal(SIGXFSZ, SIG_IGN);
  raiseDescriptorLimit();
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);

  const quillo::cli::Parser parser = quillo::cli::makeQuilloParser();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const quillo::cli::ParseResult outcome = parser.parse(args);
  if (outcome.help) {
    writeStdout(parser.helpText());
    return 0;
  }
  if (!outcome.error.empty()) {
    writeStdout(outcome.error + "\n" + parser.usage());
  }
  const std::string& port = outcome.port;
  quillo::_logFolder = outcome.logFolder;

  quillo::sys::logLine("Server started on port " + port);
  const quillo::http::ServeFailure failure =
      quillo::http::listenAndServe(port, quillo::FILE_HANDLER);
  // Serving only ends on a failure; say which, and say it in the exit status.
  quillo::sys::logLine(failure.text());
  return 1;
}

// The file handler: request path -> file below the working directory -> 200 with it, or 404.
#include "file_server.h"

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "http/limits.h"
#include "http/path_clean.h"
#include "logging.h"
#include "sys/clock.h"
#include "sys/fs.h"

namespace quillo {
namespace {

// Gathers the record's fields once the answer has been handed over, and appends it.
void recordAccess(const http::Request& r, int respStatusCode, std::int64_t sentBytes) {
  std::string request;
  request.reserve(r.method.size() + r.path.size() + 10);
  request += r.method;
  request += ' ';
  request += r.path;
  request += ' ';
  request += getHttpVersionString(r.versionMajor, r.versionMinor);
  logAccess(r.peerAddress, "-", getOrDash(r.userName), sys::formatAccessStamp(std::time(nullptr)),
            request, std::to_string(respStatusCode), std::to_string(sentBytes), r.header("Referer"),
            r.header("User-Agent"));
}

}  // namespace

FetchResult fetchFileContents(std::string_view filepath) {
  FetchResult result;
  // Resolved as a rooted path first, so ".." can never climb out of the working directory,
  // whatever percent-encoding it arrived in.
  const std::string rooted = http::cleanPath(filepath);
  std::string path = rooted == "/" ? std::string(".") : rooted.substr(1);

  struct stat info {};
  if ((result.err = sys::statPath(path, info))) return result;
  if (S_ISDIR(info.st_mode)) path += "/index.html";

  sys::UniqueFd fd;
  if ((result.err = sys::openForReading(path, fd))) return result;
  if (::fstat(fd.get(), &info) < 0) {
    result.err = sys::Error::fromErrno("read", path, errno);
    return result;
  }
  if (S_ISDIR(info.st_mode)) {
    result.err = sys::Error::fromErrno("read", path, EISDIR);
    return result;
  }
  // Pipes, sockets and devices could hold an exchange forever or never end.
  if (!S_ISREG(info.st_mode)) {
    result.err = sys::Error{"open", path, 0, "not a regular file"};
    return result;
  }
  if ((result.err = sys::readPrefix(fd.get(), path, http::SNIFF_BYTES, result.body.head))) {
    return result;
  }
  result.body.fd = std::move(fd);
  result.body.size = static_cast<std::int64_t>(info.st_size);
  result.body.name = std::move(path);
  return result;
}

void get(http::ResponseWriter& w, const http::Request& r) {
  FetchResult fetched = fetchFileContents(r.path);
  if (logIfError(fetched.err)) {
    w.setStatus(404);
    recordAccess(r, 404, 0);
    return;
  }
  w.writeFile(std::move(fetched.body),
              [&r](std::int64_t sentBytes) { recordAccess(r, 200, sentBytes); });
}

}  // namespace quillo

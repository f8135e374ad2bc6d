// The file handler: request path -> file below the working directory -> 200 with it, or 404.
#include "file_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "file_types.h"
#include "http/path_clean.h"
#include "logging.h"
#include "sys/clock.h"
#include "sys/fs.h"

namespace quillo {
namespace {

// Failures of resolving the path itself, which a status query of the same path meets alike.
bool isLookupFailure(int code) {
  return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG || code == ELOOP;
}

// Opens `path` for reading and learns what it is. The open comes first because it is the
// common case that succeeds; only when it fails does a status query decide, as a query before
// the open would have, whether the lookup failed ("stat"), the path is a directory (no error,
// no descriptor: its index is next) or the open itself failed ("open"). Where the open could
// not resolve the path, the query would fail the same way and is not made.
sys::Error openAndInspect(const std::string& path, bool queryFirst, sys::UniqueFd& fd,
                          struct stat& info) {
  if (sys::Error err = sys::openForReading(path, fd)) {
    if (queryFirst) {
      if (isLookupFailure(err.code)) {
        err.op = "stat";
        return err;
      }
      if (sys::Error statErr = sys::statPath(path, info)) return statErr;
      if (S_ISDIR(info.st_mode)) return {};
    }
    return err;
  }
  if (::fstat(fd.get(), &info) < 0) return sys::Error::fromErrno("read", path, errno);
  return {};
}

}  // namespace

FetchResult fetchFileContents(std::string_view filepath) {
  FetchResult result;
  // Resolved as a rooted path first, so ".." can never climb out of the working directory,
  // whatever percent-encoding it arrived in.
  std::string path = http::cleanPath(filepath);
  if (path == "/") {
    path = ".";
  } else {
    path.erase(0, 1);
  }

  sys::UniqueFd fd;
  struct stat info {};
  if ((result.err = openAndInspect(path, true, fd, info))) return result;
  if (S_ISDIR(info.st_mode)) {
    path += "/index.html";
    if ((result.err = openAndInspect(path, false, fd, info))) return result;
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
  // As much is read here as the HTTP layer wants in memory (all of a short body); the rest
  // is streamed from the descriptor.
  std::int64_t size = info.st_size;
  const std::size_t wanted = http::headBytesWanted(size);
  if ((result.err = sys::readPrefix(fd.get(), path, wanted, result.head))) return result;
  // A file that shrank between its status and its read is as long as what could be read.
  if (result.head.size() < wanted) size = static_cast<std::int64_t>(result.head.size());
  result.fd = std::move(fd);
  result.size = size;
  result.name = std::move(path);
  return result;
}

http::HandlerAnswer get(const http::Request& r) {
  FetchResult fetched = fetchFileContents(r.path);
  http::HandlerAnswer answer;
  if (logIfError(fetched.err)) return answer;
  answer.status = 200;
  answer.fd = std::move(fetched.fd);
  answer.size = fetched.size;
  answer.head = std::move(fetched.head);
  answer.typeHint = webAssetType(fetched.name);
  return answer;
}

// Gathers the record's fields once the answer has been handed over, and appends it.
void recordAccess(const http::Request& r, int respStatusCode, std::int64_t sentBytes) {
  // Reused by every record of this thread, so a record costs no allocation.
  thread_local std::string request;
  request.clear();
  request += r.method;
  request += ' ';
  request += r.path;
  request += ' ';
  request += getHttpVersionString(r.versionMajor, r.versionMinor);
  logAccess(r.peerAddress, "-", getOrDash(r.userName), sys::accessStampNow(), request,
            std::to_string(respStatusCode), std::to_string(sentBytes), r.header("Referer"),
            r.header("User-Agent"));
}

}  // namespace quillo

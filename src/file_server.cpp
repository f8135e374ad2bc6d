// The file handler: request path -> file below the working directory -> 200 with it, or 404.
#include "file_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "file_types.h"
#include "http/core/path_clean.h"
#include "logging.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/kept_buffer.h"

namespace quillo {
namespace {

// Opens the regular file whose status `queried` holds; pipes, sockets and devices could hold an
// exchange forever or never end. The status comes first, so a pipe or a device is never opened:
// opening a pipe releases a writer waiting for a reader, and opening a device runs its driver.
// Whatever is swapped in at the path after the query is still opened (non-blocking, so a pipe
// cannot hold the exchange) but refused unless it is the file queried.
sys::Error openQueried(const std::string& path, const struct stat& queried, sys::UniqueFd& fd,
                       struct stat& opened) {
  if (S_ISDIR(queried.st_mode)) return sys::Error::fromErrno("read", path, EISDIR);
  if (!S_ISREG(queried.st_mode)) return sys::Error{"open", path, 0, "not a regular file"};
  if (sys::Error err = sys::openForReading(path, fd)) return err;
  if (::fstat(fd.get(), &opened) < 0) return sys::Error::fromErrno("read", path, errno);
  if (opened.st_dev != queried.st_dev || opened.st_ino != queried.st_ino) {
    return sys::Error{"open", path, 0, "replaced while being opened"};
  }
  return {};
}

}  // namespace

FetchResult fetchFileContents(std::string_view filepath) {
  FetchResult result;
  // Keeps a failure; a success leaves result.err as it is, which saves moving three strings.
  const auto failed = [&result](sys::Error err) {
    if (!err) return false;
    result.err = std::move(err);
    return true;
  };
  // Resolved as a rooted path first, so ".." can never climb out of the working directory,
  // whatever percent-encoding it arrived in.
  // The thread's buffer, so a long path costs no allocation; the result copies it.
  thread_local std::string path;
  const sys::ReleaseIfGrown release(path);
  http::cleanPathInto(filepath, path);
  if (path == "/") {
    path = ".";
  } else {
    path.erase(0, 1);
  }

  struct stat queried {};
  if (failed(sys::statPath(path, queried))) return result;
  if (S_ISDIR(queried.st_mode)) {
    path += "/index.html";
    // A failed query of the index reads as the failed open it stands for ("open docs/index.html:
    // no such file or directory"), as the request named the folder, not the index.
    if (failed(sys::statPath(path, queried))) {
      result.err.op = "open";
      return result;
    }
  }
  sys::UniqueFd fd;
  struct stat info {};
  if (failed(openQueried(path, queried, fd, info))) return result;
  // As much is read here as the HTTP layer wants in memory (all of a short body); the rest
  // is streamed from the descriptor.
  std::int64_t size = info.st_size;
  const std::size_t wanted = http::firstBytesWanted(size);
  if (failed(sys::readPrefix(fd.get(), path, wanted, result.firstBytes))) return result;
  // A file that shrank between its status and its read is as long as what could be read.
  if (result.firstBytes.size() < wanted) size = static_cast<std::int64_t>(result.firstBytes.size());
  result.fd = std::move(fd);
  result.size = size;
  result.name = path;
  return result;
}

http::Answer get(const http::Request& r) {
  FetchResult fetched = fetchFileContents(r.path);
  http::Answer answer;
  if (logIfError(fetched.err)) return answer;
  answer.status = 200;
  answer.body = http::BodySource::File;
  answer.file.fd = std::move(fetched.fd);
  answer.file.size = fetched.size;
  answer.file.firstBytes = std::move(fetched.firstBytes);
  answer.file.typeHint = webAssetType(fetched.name);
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
  // The numbers in place on the stack, where std::to_string would build two strings.
  char status[12];
  char sent[24];
  const char* statusEnd = std::to_chars(status, status + sizeof status, respStatusCode).ptr;
  const char* sentEnd = std::to_chars(sent, sent + sizeof sent, sentBytes).ptr;
  logAccess(r.peerAddress, "-", getOrDash(r.userName), sys::accessStampNow(), request,
            std::string_view(status, statusEnd), std::string_view(sent, sentEnd),
            r.header("Referer"), r.header("User-Agent"));
  sys::releaseIfGrown(request);
}

}  // namespace quillo

#include "sys/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "sys/eintr.h"

namespace quillo::sys {

void (*_afterRepairCheck)() = nullptr;

Error statPath(const std::string& path, struct stat& out) {
  if (path.find('\0') != std::string::npos) return Error::fromErrno("stat", path, EINVAL);
  if (retryOnEintr([&] { return ::stat(path.c_str(), &out); }) < 0) {
    return Error::fromErrno("stat", path, errno);
  }
  return {};
}

Error openForReading(const std::string& path, UniqueFd& out) {
  if (path.find('\0') != std::string::npos) return Error::fromErrno("open", path, EINVAL);
  const int fd =
      retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return Error::fromErrno("open", path, errno);
  out.reset(fd);
  return {};
}

Error readPrefix(int fd, std::string_view path, std::size_t max, std::string& out) {
  out.resize(max);
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = retryOnEintr([&] { return ::pread(fd, out.data() + got, max - got, got); });
    if (n < 0) {
      out.clear();
      return Error::fromErrno("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return {};
}

void makeDirectory(const std::string& path, mode_t mode) {
  retryOnEintr([&] { return ::mkdir(path.c_str(), mode); });
}

namespace {

// Serialises the repairs of this process's threads (the event loops). Only a short write takes
// it; a whole write takes no lock.
std::mutex repairMutex;

// After a short append of `written` bytes, cuts the fragment off again so that the file holds
// whole lines only and the next line does not glue onto it. The append began where this
// descriptor's offset now is, less what was written. The file is cut only while it still ends
// where this write ended: when another appender has written behind the fragment, the fragment
// stays, as cutting would take that line with it.
//
// The size is read under the lock: without it another thread's repair could cut the file below
// this fragment between this check and this cut, and the cut would then lengthen the file with
// zeros. Under the lock the file can only have grown since the check (a whole append), so the
// cut only ever shortens it. A whole line appended between the check and the cut is cut with
// the fragment; appenders in other processes are not held off by this lock.
void undoShortAppend(int fd, std::size_t written) {
  const std::lock_guard<std::mutex> lock(repairMutex);
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat info {};
  if (end < 0 || ::fstat(fd, &info) < 0 || info.st_size != end) return;
  if (_afterRepairCheck != nullptr) _afterRepairCheck();
  retryOnEintr([&] { return ::ftruncate(fd, end - static_cast<off_t>(written)); });
}

}  // namespace

AppendResult appendOnce(const std::string& path, int flags, mode_t mode, std::string_view line) {
  const int fd = retryOnEintr([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return AppendResult::OpenFailed;
  const ssize_t n = retryOnEintr([&] { return ::write(fd, line.data(), line.size()); });
  const bool whole = n == static_cast<ssize_t>(line.size());
  if (n > 0 && !whole) undoShortAppend(fd, static_cast<std::size_t>(n));
  ::close(fd);
  return whole ? AppendResult::Ok : AppendResult::WriteFailed;
}

std::mutex& streamWriteMutex() {
  static std::mutex mutex;
  return mutex;
}

AppendResult appendWhole(const std::string& path, int flags, mode_t mode, std::string_view line) {
  // Opened outside the lock: opening a named pipe waits for its reader.
  const int fd = retryOnEintr([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return AppendResult::OpenFailed;
  std::size_t written = 0;
  {
    const std::lock_guard<std::mutex> lock(streamWriteMutex());
    while (written < line.size()) {
      const ssize_t n =
          retryOnEintr([&] { return ::write(fd, line.data() + written, line.size() - written); });
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return written == line.size() ? AppendResult::Ok : AppendResult::WriteFailed;
}

}  // namespace quillo::sys

#include "sys/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/eintr.h"

namespace quillo::sys {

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

AppendResult appendOnce(const std::string& path, int flags, mode_t mode, std::string_view line) {
  const int fd = retryOnEintr([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return AppendResult::OpenFailed;
  const ssize_t n = retryOnEintr([&] { return ::write(fd, line.data(), line.size()); });
  ::close(fd);
  return n == static_cast<ssize_t>(line.size()) ? AppendResult::Ok : AppendResult::WriteFailed;
}

}  // namespace quillo::sys

// Thin file-system calls that return failure values. Interrupted calls are retried.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/fd.h"

namespace quillo::sys {

// stat(2), following symbolic links. A path holding a NUL byte names no file: it fails with
// EINVAL and the whole path in the failure, and nothing is looked up.
Error statPath(const std::string& path, struct stat& out);
// Opens for reading, close-on-exec and non-blocking (so a named pipe cannot hold the caller).
Error openForReading(const std::string& path, UniqueFd& out);
// Reads up to `max` bytes from the start of the file into `out`.
Error readPrefix(int fd, std::string_view path, std::size_t max, std::string& out);
// mkdir(2), one level; every failure but an interruption is ignored.
void makeDirectory(const std::string& path, mode_t mode);

enum class AppendResult { Ok, OpenFailed, WriteFailed };
// Opens `path` with `flags` and `mode`, writes `line` in one write and closes it again.
// A write that fails or comes up short is a WriteFailed; `flags` must hold O_APPEND. After a
// short write the file is cut back to its length before it, unless something was appended
// behind the fragment meanwhile, so a line is there whole or not at all. The repairs of this
// process's threads exclude one another; a whole write takes no lock. After OpenFailed, errno
// holds open(2)'s error.
AppendResult appendOnce(const std::string& path, int flags, mode_t mode, std::string_view line);

// As appendOnce, for a target that is not a regular file (a pipe, terminal or other device),
// where a write of more than PIPE_BUF bytes is not atomic and a short one cannot be cut off
// again: `line` is written whole, short writes continued, and the writes of this process's
// threads to such targets exclude one another, so lines never mix however long. A reader that
// is slow holds the writer as a slow disk would.
AppendResult appendWhole(const std::string& path, int flags, mode_t mode, std::string_view line);
// The lock appendWhole takes, for other writers to such targets (the standard logger).
std::mutex& streamWriteMutex();

// Test seam: when set, a repair calls it after finding the file still ending at its fragment
// and before cutting it (with the repair lock held). Null outside tests.
extern void (*_afterRepairCheck)();

}  // namespace quillo::sys

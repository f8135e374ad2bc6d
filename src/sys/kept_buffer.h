// Buffers a thread reuses for every request, so that a request allocates nothing, are kept
// between requests only while they are small: one that grew for a rare huge request gives its
// memory back instead of holding it for the thread's life.
#pragma once

#include <cstddef>

namespace quillo::sys {

// What a reused buffer may keep between uses.
inline constexpr std::size_t KEPT_BUFFER_BYTES = 16 * 1024;

// Frees `buffer`'s memory, contents and all, when it holds more than KEPT_BUFFER_BYTES.
template <typename Buffer>
void releaseIfGrown(Buffer& buffer) {
  if (buffer.capacity() * sizeof(*buffer.data()) > KEPT_BUFFER_BYTES) Buffer().swap(buffer);
}

// Calls releaseIfGrown on `buffer` when the scope ends, whichever way it ends.
template <typename Buffer>
class ReleaseIfGrown {
 public:
  explicit ReleaseIfGrown(Buffer& buffer) : buffer_(buffer) {}
  ~ReleaseIfGrown() { releaseIfGrown(buffer_); }
  ReleaseIfGrown(const ReleaseIfGrown&) = delete;
  ReleaseIfGrown& operator=(const ReleaseIfGrown&) = delete;

 private:
  Buffer& buffer_;
};

}  // namespace quillo::sys

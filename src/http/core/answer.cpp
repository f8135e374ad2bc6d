#include "http/core/answer.h"

#include "http/core/limits.h"

namespace quillo::http {

std::size_t firstBytesWanted(std::int64_t size) {
  return size <= MAX_HELD_BODY ? static_cast<std::size_t>(size < 0 ? 0 : size) : SNIFF_BYTES;
}

}  // namespace quillo::http

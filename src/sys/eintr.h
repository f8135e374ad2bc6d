// A system call that a signal interrupted is simply made again.
#pragma once

#include <cerrno>

namespace quillo::sys {

// Calls `call` until it does not fail with EINTR, and returns its last result; errno is as
// that call left it.
template <typename Call>
auto retryOnEintr(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace quillo::sys

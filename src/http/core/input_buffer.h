// The bytes a connection has received and not yet taken: one owner for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/core/held_bytes.h"

namespace quillo::http {

class InputBuffer {
 public:
  // What the buffer holds is counted in `account`.
  explicit InputBuffer(HeldBytes& account = heldBytes()) : held_(account) {}

  std::string_view pending() const { return std::string_view(bytes_).substr(start_); }
  bool empty() const { return start_ >= bytes_.size(); }
  // The memory the buffer holds.
  std::size_t footprint() const { return bytes_.capacity(); }
  // The bytes it counts as held.
  std::size_t held() const { return held_.bytes(); }
  // How many more it would count once `more` bytes were appended.
  std::size_t growthFor(std::size_t more) const {
    const std::size_t wanted = pending().size() + more;
    if (wanted <= bytes_.capacity()) return 0;
    return countedBytes(grownCapacity(wanted)) - held();
  }

  // Takes `n` of the pending bytes. Once none are left the memory is given back, so an idle
  // connection holds no buffer; a buffer that grew for a long head gives back what was taken,
  // so the bytes behind the head do not keep a copy of it.
  void consume(std::size_t n) {
    start_ += n;
    if (start_ >= bytes_.size()) {
      std::string().swap(bytes_);
      start_ = 0;
    } else if (bytes_.capacity() > KEEP_BYTES && start_ >= bytes_.size() - start_) {
      std::string(pending()).swap(bytes_);
      start_ = 0;
    }
    held_.set(countedBytes(bytes_.capacity()));
  }
  // Adds bytes behind the pending ones.
  void append(std::string_view more) {
    if (start_ > 0) {
      bytes_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t wanted = bytes_.size() + more.size();
    // Grown here, so that growthFor() knows what a growth takes.
    if (wanted > bytes_.capacity()) bytes_.reserve(grownCapacity(wanted));
    bytes_.append(more);
    held_.set(countedBytes(bytes_.capacity()));
  }

 private:
  // Room kept however much of it was taken: as much as one read brings.
  static constexpr std::size_t KEEP_BYTES = 64 * 1024;

  std::size_t grownCapacity(std::size_t wanted) const {
    return std::max(wanted, 2 * bytes_.capacity());
  }

  std::string bytes_;
  std::size_t start_ = 0;
  HeldShare held_;
};

}  // namespace quillo::http

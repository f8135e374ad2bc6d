// The bytes a connection has received and not yet taken: one owner for them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::http {

class InputBuffer {
 public:
  std::string_view pending() const { return std::string_view(bytes_).substr(start_); }
  bool empty() const { return start_ >= bytes_.size(); }
  // The memory the buffer holds.
  std::size_t footprint() const { return bytes_.capacity(); }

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
  }
  // Adds bytes behind the pending ones.
  void append(std::string_view more) {
    if (start_ > 0) {
      bytes_.erase(0, start_);
      start_ = 0;
    }
    bytes_.append(more);
  }

 private:
  // Room kept however much of it was taken: as much as one read brings.
  static constexpr std::size_t KEEP_BYTES = 64 * 1024;

  std::string bytes_;
  std::size_t start_ = 0;
};

}  // namespace quillo::http

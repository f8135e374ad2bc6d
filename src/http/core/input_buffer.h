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

  // Takes `n` of the pending bytes. Once none are left the memory is given back, so an idle
  // connection holds no buffer.
  void consume(std::size_t n) {
    start_ += n;
    if (start_ >= bytes_.size()) {
      std::string().swap(bytes_);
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
  std::string bytes_;
  std::size_t start_ = 0;
};

}  // namespace quillo::http

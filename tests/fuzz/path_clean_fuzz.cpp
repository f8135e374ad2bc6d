// libFuzzer target: the laws every cleaned path obeys, for any input text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/core/path_clean.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// No "." or ".." segment anywhere, the last one included.
bool hasDotSegment(std::string_view path) {
  return path.find("/./") != std::string_view::npos ||
         path.find("/../") != std::string_view::npos || path.ends_with("/.") ||
         path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string clean = quillo::http::cleanPath(input);
  check(!clean.empty() && clean.front() == '/');
  check(quillo::http::isCleanPath(clean));
  check(quillo::http::cleanPath(clean) == clean);
  check(clean.find("//") == std::string::npos);
  check(!hasDotSegment(clean));
  // A trailing "/" comes from the input alone; only the root has one regardless.
  check((clean.back() == '/') == (clean == "/" || input.ends_with('/')));
  check(quillo::http::isCleanPath(input) == (clean == input));
  return 0;
}

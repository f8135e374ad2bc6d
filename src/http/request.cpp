/*
 * Finds a request header by name, ignoring ASCII case, with a linear scan of the parsed headers.
 */
#include "http/request.h"

namespace quillo::http {
namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

// The first match wins when a name repeats; an absent header and an empty value look alike.
std::string_view Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsNoCase(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace quillo::http

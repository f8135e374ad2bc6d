/*
 * Frees a request's line texts and scans its headers in order.
 */
#include "http/core/request.h"

#include "text/ascii.h"

namespace quillo::http {

using namespace text;  // the byte classes

void Request::releaseTarget() {
  // clear() would keep the capacity; the swapped temporary frees it.
  std::string().swap(method);
  std::string().swap(rawPath);
  std::string().swap(rawQuery);
  std::string().swap(path);
  std::string().swap(userName);
}

std::string_view Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    // The view points into `headers`, so changing them can invalidate it.
    if (equalsNoCase(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace quillo::http

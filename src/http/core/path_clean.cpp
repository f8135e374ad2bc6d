#include "http/core/path_clean.h"

namespace quillo::http {

namespace {

bool isDotSegment(std::string_view segment) {
  return segment == "." || segment == "..";
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanPathInto(path, out);
  return out;
}

void cleanPathInto(std::string_view path, std::string& out) {
  out.clear();
  out.reserve(path.size() + 1);
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      // Never above the root: at the root the segment simply goes away.
      out.erase(out.empty() ? 0 : out.rfind('/'));
    } else if (!segment.empty() && segment != ".") {
      out += '/';
      out += segment;
    }
    pos = end + 1;
  }
  // A final "." or ".." names what is left and adds no "/" of its own.
  if (out.empty() || path.ends_with('/')) out += '/';
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the leading "/" must be a name; only the last may be empty.
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if ((segment.empty() && !last) || isDotSegment(segment)) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace quillo::http

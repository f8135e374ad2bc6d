// The cleaning rule for request paths: a pure function over text.
#pragma once

#include <string>
#include <string_view>

namespace quillo::http {

// Resolves a path as a rooted path: drops empty and "." segments, lets ".." remove the
// segment before it (never above the root) and keeps a trailing "/": the result ends in "/"
// only when the path did, or when it is the root. So "/a/." gives "/a", "/a/./" gives "/a/".
// The empty path gives "/". Works on any text, encoded or not.
std::string cleanPath(std::string_view path);
// cleanPath's result written over `out`, whose room is reused (`path` must not point into it).
void cleanPathInto(std::string_view path, std::string& out);

// True when cleanPath would leave `path` unchanged.
bool isCleanPath(std::string_view path);

}  // namespace quillo::http

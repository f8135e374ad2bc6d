// Failure values of file-system calls: what was tried, on which path, and why it failed.
#pragma once

#include <string>
#include <string_view>

namespace quillo::sys {

// A failed call, or no failure when `failed()` is false. Never thrown.
struct Error {
  std::string op;           // operation word: "stat", "open", "read", ...
  std::string path;         // the path the operation was given
  int code = 0;             // errno, 0 when there is no failure
  std::string description;  // overrides strerror's text when not empty

  bool failed() const { return code != 0 || !description.empty(); }
  explicit operator bool() const { return failed(); }
  // "op path: description", the description lower-case as the system words it.
  std::string text() const;
  // Appends text() to `out`.
  void appendText(std::string& out) const;

  static Error fromErrno(std::string_view op, std::string_view path, int code);
};

// The lower-case system description of an error number, e.g. "no such file or directory".
std::string describeErrno(int code);

}  // namespace quillo::sys

// Why the server could not listen, or had to stop accepting: a value, as every failure is,
// whose text is built in one place.
#pragma once

#include <string>
#include <string_view>

namespace quillo::http {

struct ServeFailure {
  std::string_view action;  // "listen" or "accept"
  std::string address;      // ":8080" as given, or the bound "[::]:8080"
  std::string step;         // the call or lookup that failed: "bind", "accept4", "address 99999"
  std::string reason;       // "address already in use", "invalid port"; empty for no failure

  // A failure of `step` with the system's description of `err`.
  static ServeFailure fromErrno(std::string_view action, std::string address, std::string step,
                                int err);

  // "listen tcp :8080: bind: address already in use"
  std::string text() const;
  explicit operator bool() const { return !reason.empty(); }
};

}  // namespace quillo::http

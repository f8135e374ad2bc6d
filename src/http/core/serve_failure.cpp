/*
 * Captures a failed step's errno as descriptive text and joins the parts into one message on
 * request.
 */
#include "http/core/serve_failure.h"

#include <utility>

#include "sys/error.h"

namespace quillo::http {

ServeFailure ServeFailure::fromErrno(std::string_view action, std::string address, std::string step,
                                     int err) {
  // `action` stays a view, so its characters must outlive the failure.
  return ServeFailure{action, std::move(address), std::move(step), sys::describeErrno(err)};
}

std::string ServeFailure::text() const {
  std::string out(action);
  out += " tcp ";
  out += address;
  out += ": ";
  out += step;
  out += ": ";
  out += reason;
  return out;
}

}  // namespace quillo::http

// Clock readings and the three time formats the program writes.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quillo::sys {

// Local time as "YYYY/MM/DD HH:MM:SS", the standard logger's prefix.
std::string formatLoggerStamp(std::time_t t);
// IMF-fixdate in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", for the Date header.
std::string formatHttpDate(std::time_t t);
// Local time as "07/Mar/2025:14:05:09 +0100", the access-log time stamp. English month
// names and the numeric offset, whatever the locale.
std::string formatAccessStamp(std::time_t t);
// `format` of the current time, formatted at most once per second per thread: every format here
// changes only with the second (the zone is fixed for the process). The view lasts until this
// thread's next call with the same `format`.
template <std::string (*FORMAT)(std::time_t)>
std::string_view formattedNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = FORMAT(now);
    cachedSecond = now;
  }
  return cached;
}

// formatAccessStamp of the current time.
inline std::string_view accessStampNow() {
  return formattedNow<formatAccessStamp>();
}

// formatHttpDate of the current time: the Date header's value.
inline std::string_view httpDateNow() {
  return formattedNow<formatHttpDate>();
}

}  // namespace quillo::sys

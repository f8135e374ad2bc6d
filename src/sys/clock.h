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
// formatAccessStamp of the current time, read now. The zone is fixed for the process, so the
// text only changes with the second; it is formatted at most once per second per thread.
std::string_view accessStampNow();

}  // namespace quillo::sys

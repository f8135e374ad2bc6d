// The standard logger: one line per message on standard error, behind the local date and time.
#pragma once

#include <string_view>

namespace quillo::sys {

// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error in one write, so lines written by
// concurrent threads never interleave. A failed write loses that line and nothing else.
void logLine(std::string_view message);
// A diagnostic of two parts: the message and a path joined by one space.
void logLine(std::string_view message, std::string_view path);

}  // namespace quillo::sys

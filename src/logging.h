// The two log files: error.log for failed lookups, access.log for every exchange.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "sys/error.h"

namespace quillo {

// The log folder as given on the command line; set once at start-up, then only read.
extern std::string _logFolder;

inline constexpr int FLAGS_LOG_OPEN = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
inline constexpr mode_t PERMS_LOG_OPEN = 0777;

// Removes one trailing "/" and appends one: "logs" and "logs/" give "logs/".
std::string ensureSlashSuffix(std::string_view path);
// Appends `str` and a newline to error.log.
void logError(std::string_view str);
// With no failure returns false and touches nothing; else logs the failure's text.
bool logIfError(const sys::Error& err);
// "-" for the empty text, else the text.
std::string getOrDash(std::string_view s);
// "HTTP/" major "." minor.
std::string getHttpVersionString(int major, int minor);
// Formats one NCSA combined record and appends it to access.log.
void logAccess(std::string_view remoteAddr, std::string_view identifier, std::string_view authuser,
               std::string_view timestamp, std::string_view request, std::string_view status,
               std::string_view bytesSent, std::string_view referer, std::string_view user_agent);

// The record line logAccess appends, with its newline (exposed for tests).
std::string formatAccessRecord(std::string_view remoteAddr, std::string_view identifier,
                               std::string_view authuser, std::string_view timestamp,
                               std::string_view request, std::string_view status,
                               std::string_view bytesSent, std::string_view referer,
                               std::string_view user_agent);

}  // namespace quillo

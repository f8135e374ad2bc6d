#include "sys/clock.h"

#include <charconv>
#include <cstdlib>

namespace quillo::sys {
namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);  // reads the zone once per process (TZ, else /etc/localtime, else UTC)
  return tm;
}

// Appends `value` in decimal, zero-padded to at least `width` digits (a minus sign before them).
void appendNumber(std::string& out, long value, int width) {
  if (value < 0) out += '-';
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
  for (long n = end - digits; n < width; ++n) out += '0';
  out.append(digits, end);
}

// "HH:MM:SS", the part every stamp shares.
void appendClock(std::string& out, const std::tm& tm) {
  appendNumber(out, tm.tm_hour, 2);
  out += ':';
  appendNumber(out, tm.tm_min, 2);
  out += ':';
  appendNumber(out, tm.tm_sec, 2);
}

}  // namespace

std::string formatLoggerStamp(std::time_t t) {
  const std::tm tm = localTime(t);
  std::string out;
  out.reserve(19);
  appendNumber(out, tm.tm_year + 1900L, 4);
  out += '/';
  appendNumber(out, tm.tm_mon + 1, 2);
  out += '/';
  appendNumber(out, tm.tm_mday, 2);
  out += ' ';
  appendClock(out, tm);
  return out;
}

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out;
  out.reserve(29);
  out += WEEKDAYS[tm.tm_wday];
  out += ", ";
  appendNumber(out, tm.tm_mday, 2);
  out += ' ';
  out += MONTHS[tm.tm_mon];
  out += ' ';
  appendNumber(out, tm.tm_year + 1900L, 4);
  out += ' ';
  appendClock(out, tm);
  out += " GMT";
  return out;
}

std::string formatAccessStamp(std::time_t t) {
  const std::tm tm = localTime(t);
  // Whole minutes east of UTC; a zone's leftover seconds (old local mean times) are dropped.
  long minutes = tm.tm_gmtoff / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  std::string out;
  out.reserve(26);
  appendNumber(out, tm.tm_mday, 2);
  out += '/';
  out += MONTHS[tm.tm_mon];
  out += '/';
  appendNumber(out, tm.tm_year + 1900L, 4);
  out += ':';
  appendClock(out, tm);
  out += ' ';
  out += sign;
  appendNumber(out, minutes / 60, 2);
  appendNumber(out, minutes % 60, 2);
  return out;
}

}  // namespace quillo::sys

/*
 * Compares the time formatters with known texts for fixed times in several zones, then checks the
 * variants for the current time against those formatters. Zone and locale belong to the whole
 * process, so tests that need a certain zone set it through a scope object that puts the old state
 * back when it ends.
 */
#include "sys/clock.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillo::sys {
namespace {

// Sets TZ (and the locale from the environment) for one test, restoring both afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // Copied, since setenv may invalidate the pointer. With no TZ set, oldTz_ stays without a
    // value, which differs from a TZ holding an empty text.
    if (const char* old = std::getenv("TZ")) oldTz_ = old;
    // A null locale only asks for the current one; the text returned may be overwritten by the
    // later setlocale call, hence the copy.
    if (const char* loc = std::setlocale(LC_ALL, nullptr)) oldLocale_ = loc;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; without it localtime_r may go on using the old zone.
    tzset();
    std::setlocale(LC_ALL, "");
  }
  ~ZoneScope() {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      // An empty TZ would not do instead: glibc reads it as UTC, not as the system's own zone.
      unsetenv("TZ");
    }
    tzset();
    std::setlocale(LC_ALL, oldLocale_.c_str());
  }
  // A copy would restore the saved zone and locale a second time, perhaps while another scope is
  // in force.
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> oldTz_;
  std::string oldLocale_ = "C";
};

constexpr std::time_t MARCH_7_2025 = 1741352709;   // 2025-03-07 13:05:09 UTC, a Friday
constexpr std::time_t NEW_YEARS_EVE = 1735687800;  // 2024-12-31 23:30:00 UTC, a Tuesday
constexpr std::time_t NEW_YEAR_3AM = 1735700400;   // 2025-01-01 03:00:00 UTC, a Wednesday

TEST(Clock, LocalStampsFollowTheZone) {
  struct Case {
    const char* tz;
    std::time_t t;
    const char* access;
    const char* logger;
  };
  // POSIX zone texts count hours west of Greenwich, so <+0530>-5:30 is ahead of UTC: 23:30 on 31
  // December becomes 05:00 on 1 January of the next year. The -0330 row covers a negative offset
  // that is not a whole hour.
  const Case cases[] = {
      {"UTC", MARCH_7_2025, "07/Mar/2025:13:05:09 +0000", "2025/03/07 13:05:09"},
      {"UTC", 0, "01/Jan/1970:00:00:00 +0000", "1970/01/01 00:00:00"},
      {"<+01>-1", MARCH_7_2025, "07/Mar/2025:14:05:09 +0100", "2025/03/07 14:05:09"},
      {"<+0530>-5:30", MARCH_7_2025, "07/Mar/2025:18:35:09 +0530", "2025/03/07 18:35:09"},
      {"<+0530>-5:30", NEW_YEARS_EVE, "01/Jan/2025:05:00:00 +0530", "2025/01/01 05:00:00"},
      {"<-0700>7", MARCH_7_2025, "07/Mar/2025:06:05:09 -0700", "2025/03/07 06:05:09"},
      {"<-0700>7", NEW_YEAR_3AM, "31/Dec/2024:20:00:00 -0700", "2024/12/31 20:00:00"},
      {"<-0330>3:30", MARCH_7_2025, "07/Mar/2025:09:35:09 -0330", "2025/03/07 09:35:09"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(formatAccessStamp(c.t), c.access) << c.tz << " " << c.t;
    EXPECT_EQ(formatLoggerStamp(c.t), c.logger) << c.tz << " " << c.t;
  }
}

TEST(Clock, HttpDateIsGmtInEveryZone) {
  struct Case {
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {MARCH_7_2025, "Fri, 07 Mar 2025 13:05:09 GMT"},
      {NEW_YEARS_EVE, "Tue, 31 Dec 2024 23:30:00 GMT"},
      {NEW_YEAR_3AM, "Wed, 01 Jan 2025 03:00:00 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const char* tz : {"UTC", "<+0530>-5:30", "<-0700>7"}) {
    ZoneScope zone(tz);
    for (const Case& c : cases) EXPECT_EQ(formatHttpDate(c.t), c.want) << tz << " " << c.t;
  }
}

TEST(Clock, EnglishMonthNames) {
  const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  ZoneScope zone("UTC");
  for (int m = 0; m < 12; ++m) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = m;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    // timegm reads the fields as UTC whatever TZ says; tm_mon counts from 0, so m also picks the
    // expected name.
    const std::time_t t = timegm(&tm);
    const std::string want = "15/" + std::string(months[m]) + "/2025:12:00:00 +0000";
    EXPECT_EQ(formatAccessStamp(t), want);
    // In "Wed, 15 Jan 2025" the month is the three letters from offset 8.
    EXPECT_EQ(formatHttpDate(t).substr(8, 3), months[m]);
  }
}

// The cached stamp is the stamp of the current second (taken between two clock readings, so a
// second boundary in between cannot make the test fail falsely).
TEST(Clock, AccessStampNowIsTheCurrentSecond) {
  ZoneScope zone("<+0530>-5:30");
  for (int i = 0; i < 3; ++i) {
    const std::time_t before = std::time(nullptr);
    const std::string now(accessStampNow());
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(now == formatAccessStamp(before) || now == formatAccessStamp(after)) << now;
    EXPECT_TRUE(now.ends_with(" +0530")) << now;
  }
}

// Each format keeps its own cache: taking one in between does not change what the other gives.
TEST(Clock, FormattedNowKeepsOneTextPerFormat) {
  const std::time_t before = std::time(nullptr);
  const std::string stamp(accessStampNow());
  const std::string date(httpDateNow());
  const std::string stampAgain(accessStampNow());
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(date == formatHttpDate(before) || date == formatHttpDate(after)) << date;
  EXPECT_TRUE(stampAgain == formatAccessStamp(before) || stampAgain == formatAccessStamp(after))
      << stampAgain;
  // Only equal readings show that both stamps belong to one second; otherwise they may rightly
  // differ.
  if (before == after) {
    EXPECT_EQ(stampAgain, stamp);
  }
}

}  // namespace
}  // namespace quillo::sys

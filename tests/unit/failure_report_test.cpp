/*
 * Each row of the table is replayed in order into a FailureReport of its own, so state carries
 * from one event to the next but not from row to row. A failure goes in through failed() with its
 * path and a made-up time, and the verdict it returns is compared; a success goes in through
 * succeeded() and gives nothing to compare. No real clock is read, so the edges of the one-second
 * rule are exact.
 */
#include "sys/failure_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::sys {
namespace {

using std::chrono::milliseconds;

// One event in a file's life: a failure at `atMs` (with the verdict expected for it), or a
// success. Times are milliseconds after an arbitrary start.
struct Event {
  bool fails;
  int atMs;
  bool report;
  // Compared for silent failures too, where the verdict must carry 0.
  std::uint64_t lost;
  const char* path = "logs/access.log";
};
constexpr Event ok(int atMs) {
  return {false, atMs, false, 0};
}

struct RuleCase {
  const char* note;
  std::vector<Event> events;
};

// In the third row the line at 0 is followed by silence at 10 and 20, and 1000 is told with 3:
// those two and itself. The count then restarts, so 2000 is told with 2.
const RuleCase RULE_CASES[] = {
    {"the first failure is told at once, alone", {{true, 0, true, 0}}},
    {"failures within a second of the line are silent",
     {{true, 0, true, 0}, {true, 1, false, 0}, {true, 500, false, 0}, {true, 999, false, 0}}},
    {"a second after the line: the count lost since it, this record included",
     {{true, 0, true, 0},
      {true, 10, false, 0},
      {true, 20, false, 0},
      {true, 1000, true, 3},
      {true, 1500, false, 0},
      {true, 2000, true, 2}}},
    {"a long silence: the next failure is told with its count alone",
     {{true, 0, true, 0}, {true, 60'000, true, 1}}},
    {"after a success the next failure is told at once",
     {{true, 0, true, 0}, {true, 10, false, 0}, ok(20), {true, 30, true, 0}, {true, 40, false, 0}}},
    {"a success when nothing failed changes nothing", {ok(0), {true, 10, true, 0}, ok(20)}},
    {"another path starts over",
     {{true, 0, true, 0},
      {true, 10, false, 0},
      {true, 20, true, 0, "other/access.log"},
      {true, 30, false, 0, "other/access.log"}}},
};

TEST(FailureReport, FirstAtOnceThenOneLineASecondWithTheCountLost) {
  for (const RuleCase& c : RULE_CASES) {
    SCOPED_TRACE(c.note);
    FailureReport report;
    const FailureReport::Clock::time_point start{};
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      SCOPED_TRACE("event " + std::to_string(i));
      if (!e.fails) {
        // A success is given no time; its atMs only shows where it falls.
        report.succeeded();
        continue;
      }
      const FailureReport::Verdict v = report.failed(e.path, start + milliseconds(e.atMs));
      EXPECT_EQ(v.report, e.report);
      EXPECT_EQ(v.lost, e.lost);
    }
  }
}

}  // namespace
}  // namespace quillo::sys

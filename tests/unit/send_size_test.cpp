// How much one call offers the socket: never more than a call's bound, so no single call holds
// the loop; no more than the windows let go plus a little, so a client that does not read
// leaves little queued; and a wait only after a call that took bytes.
#include "http/core/send_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quillo::http {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t GiB = KiB * KiB * KiB;

struct SizeCase {
  const char* note;
  std::int64_t left;
  std::optional<SendRoom> room;
  bool mayWait;
  std::int64_t offered;
};

TEST(SendBytes, EachCallIsBoundedByTheCallTheWindowsAndWhatIsQueued) {
  const SizeCase cases[] = {
      {"no report: a whole large file is not one call", GiB, std::nullopt, false, CALL_BYTES},
      {"no report, after a call", GiB, std::nullopt, true, CALL_BYTES},
      {"no report: a short rest whole", 100, std::nullopt, true, 100},
      {"wide windows: still one call's bound", GiB, SendRoom{0, 64 * KiB * KiB}, true, CALL_BYTES},
      {"wide windows, a short rest", 3 * KiB, SendRoom{0, 64 * KiB * KiB}, true, 3 * KiB},
      {"what the windows let go, and a little", GiB, SendRoom{0, 40 * KiB}, true,
       40 * KiB + QUEUE_BYTES},
      {"closed windows: only a little", 10 * KiB * KiB, SendRoom{0, 0}, false, QUEUE_BYTES},
      {"a head queued before the first call counts", GiB, SendRoom{200, 0}, false,
       QUEUE_BYTES - 200},
      {"bytes queued after a call: wait", GiB, SendRoom{1, 1 * KiB * KiB}, true, 0},
      {"the first call always offers a byte", GiB, SendRoom{QUEUE_BYTES + 9, 0}, false, 1},
      {"a negative window is none", GiB, SendRoom{0, -5}, false, QUEUE_BYTES},
      {"nothing left", 0, SendRoom{0, 0}, false, 0},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(sendBytes(c.left, c.room, c.mayWait), c.offered) << c.note;
  }
}

TEST(SendBytes, NoCallOffersMoreThanItsBound) {
  for (const std::int64_t left : {CALL_BYTES, CALL_BYTES + 1, GiB, std::int64_t{1} << 40}) {
    for (const std::int64_t window : {std::int64_t{0}, 64 * KiB, GiB}) {
      const std::int64_t offered = sendBytes(left, SendRoom{0, window}, false);
      EXPECT_GE(offered, 1);
      EXPECT_LE(offered, CALL_BYTES) << left << " left, window " << window;
    }
  }
}

// Each call of `next` with the report it would get, and what it offers.
struct Call {
  std::int64_t left;
  bool mayWait;
  std::optional<SendRoom> report;
  bool reported;  // whether the budget asked for the report
  std::int64_t offered;
  std::int64_t took;  // what the socket then took
};

TEST(SendBudget, AsksForAReportOnlyWhenItsRoomDoesNotCoverACall) {
  const std::vector<Call> calls = {
      // The first call always asks; 3 calls' worth of room is left after it.
      {GiB, false, SendRoom{0, 4 * CALL_BYTES}, true, CALL_BYTES, CALL_BYTES},
      {GiB, true, std::nullopt, false, CALL_BYTES, CALL_BYTES},
      {GiB, true, std::nullopt, false, CALL_BYTES, CALL_BYTES},
      // A head of 100 bytes: the last call's worth is no longer covered.
      {100, true, std::nullopt, false, 100, 100},
      {GiB, true, SendRoom{0, 50 * KiB}, true, 50 * KiB + QUEUE_BYTES, 50 * KiB + QUEUE_BYTES},
      // Queued bytes are no room, and after a call they are waited for.
      {GiB, true, SendRoom{QUEUE_BYTES, 0}, true, 0, 0},
      {GiB, false, SendRoom{0, CALL_BYTES + 10}, true, CALL_BYTES, CALL_BYTES},
      // 10 bytes of room are left, enough for a short write alone.
      {10, true, std::nullopt, false, 10, 10},
      {1, true, SendRoom{0, 0}, true, 1, 1},
  };
  SendBudget budget;
  int step = 0;
  for (const Call& c : calls) {
    bool reported = false;
    const std::int64_t offered = budget.next(c.left, c.mayWait, [&] {
      reported = true;
      return c.report;
    });
    EXPECT_EQ(reported, c.reported) << "call " << step;
    EXPECT_EQ(offered, c.offered) << "call " << step;
    budget.took(c.took);
    ++step;
  }
}

TEST(SendBudget, WithoutReportsEveryCallAsks) {
  SendBudget budget;
  for (int i = 0; i < 3; ++i) {
    int asked = 0;
    EXPECT_EQ(budget.next(GiB, true,
                          [&] {
                            ++asked;
                            return std::optional<SendRoom>{};
                          }),
              CALL_BYTES);
    budget.took(CALL_BYTES);
    EXPECT_EQ(asked, 1);
  }
}

}  // namespace
}  // namespace quillo::http

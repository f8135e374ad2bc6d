// The share rule driven alone: counts, accept failures and wake-ups in, which loops take new
// connections and which are woken out. A loop's wake-up is its eventfd, read here as the loop
// itself reads it.
#include "http/loop_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quillo::http {
namespace {

// The loops woken since the last look, each wake-up taken as the loop takes it.
std::vector<unsigned> woken(LoopBoard& board) {
  std::vector<unsigned> loops;
  for (unsigned i = 0; i < board.loops(); ++i) {
    std::uint64_t wakeUps = 0;
    if (::read(board.wakeFd(i), &wakeUps, sizeof wakeUps) == sizeof wakeUps) loops.push_back(i);
  }
  return loops;
}

void hold(LoopBoard& board, const std::vector<int>& counts) {
  for (unsigned i = 0; i < counts.size(); ++i) board.count(i).change(counts[i]);
}

struct ShareCase {
  const char* note;
  std::vector<int> counts;
  std::vector<unsigned> backingOff;
  unsigned loop;
  bool within;
  long pending = 0;
};

const ShareCase SHARE_CASES[] = {
    {"all empty: every loop takes one", {0, 0, 0, 0}, {}, 0, true},
    {"exactly two above the average", {4, 2, 1, 1}, {}, 0, true},
    {"three above the average", {6, 1, 1, 1}, {}, 0, false},
    {"below the average", {0, 9, 9, 9}, {}, 0, true},
    {"one loop alone is always within", {1000}, {}, 0, true},
    {"the fewest is within, whatever the spread", {100, 40, 40, 3}, {}, 3, true},
    {"a loop backing off with few holds no one back", {4, 0, 1, 1}, {1}, 0, true},
    {"counted again once it is not backing off", {4, 0, 1, 1}, {}, 0, false},
    {"one backing off with many lowers the others' average", {20, 9, 3, 3}, {0}, 1, false},
    {"a loop backing off counts itself in its own share", {9, 0, 0, 0}, {0}, 0, false},
    {"all others backing off: within", {9, 0, 0, 0}, {1, 2, 3}, 0, true},
    {"a burst waiting: its part of it is the loop's to take", {5, 1, 1, 1}, {}, 0, true, 4},
    {"a burst waiting: no more than two above that part", {6, 1, 1, 1}, {}, 0, false, 4},
    {"pending connections share among those not backing off", {5, 1, 9, 1}, {2}, 0, true, 3},
};

TEST(LoopBoardTest, AverageCountsTheLoopsThatTakeNewConnections) {
  for (const ShareCase& c : SHARE_CASES) {
    LoopBoard board(static_cast<unsigned>(c.counts.size()));
    ASSERT_TRUE(board.descriptorsMade());
    hold(board, c.counts);
    for (const unsigned i : c.backingOff) board.acceptFailed(i);
    EXPECT_EQ(board.withinShare(c.loop, c.pending), c.within) << c.note;
    EXPECT_EQ(board.mayAccept(c.loop, c.pending), c.within) << c.note;
    EXPECT_EQ(board.parked(c.loop), !c.within) << c.note;
  }
}

struct HandOnCase {
  const char* note;
  std::vector<int> counts;
  std::vector<unsigned> backingOff;
  std::vector<unsigned> parked;  // made to wait by holding more than their share first
  unsigned from;
  unsigned to;  // loops() when none
};

const HandOnCase HAND_ON_CASES[] = {
    {"the fewest connections", {9, 4, 2, 3}, {}, {}, 0, 2},
    {"never itself, though it holds the fewest", {0, 4, 2, 3}, {}, {}, 0, 2},
    {"the first of equals", {9, 1, 1, 1}, {}, {}, 0, 1},
    {"not one backing off", {9, 1, 0, 3}, {2}, {}, 0, 1},
    {"none but itself", {4}, {}, {}, 0, 1},
    {"none but loops backing off", {9, 0, 0}, {1, 2}, {}, 0, 3},
};

TEST(LoopBoardTest, AWakeUpGoesToTheFewestAmongThoseThatTakeNewConnections) {
  for (const HandOnCase& c : HAND_ON_CASES) {
    LoopBoard board(static_cast<unsigned>(c.counts.size()));
    hold(board, c.counts);
    for (const unsigned i : c.backingOff) board.acceptFailed(i);
    woken(board);
    EXPECT_EQ(board.handOn(c.from), c.to) << c.note;
    const std::vector<unsigned> expected =
        c.to == board.loops() ? std::vector<unsigned>{} : std::vector<unsigned>{c.to};
    EXPECT_EQ(woken(board), expected) << c.note;
  }
}

TEST(LoopBoardTest, ALoopAboveItsShareWaitsAndHandsTheConnectionOn) {
  LoopBoard board(3);
  hold(board, {10, 4, 1});
  woken(board);
  ASSERT_FALSE(board.mayAccept(0));
  EXPECT_TRUE(board.parked(0));
  EXPECT_EQ(woken(board), std::vector<unsigned>{2});
  // A waiting loop is no candidate for a wake-up handed on.
  EXPECT_EQ(board.handOn(2), 1u);
  woken(board);

  // Others' connections coming do not yet bring it within; its own leaving do.
  board.count(1).change(1);
  EXPECT_EQ(woken(board), std::vector<unsigned>{});
  board.count(0).change(-4);
  EXPECT_EQ(woken(board), std::vector<unsigned>{0});
  EXPECT_TRUE(board.takeWakeUp(0));
  EXPECT_FALSE(board.parked(0));
  EXPECT_TRUE(board.mayAccept(0));
  // Nothing waits any more: changes wake no one.
  board.count(1).change(5);
  EXPECT_EQ(woken(board), std::vector<unsigned>{});
}

TEST(LoopBoardTest, AWaitingLoopIsWokenWhenTheOthersGrowOrOneWithFewBacksOff) {
  {
    LoopBoard board(2);
    hold(board, {8, 0});
    ASSERT_FALSE(board.mayAccept(0));
    woken(board);
    board.count(1).change(3);  // 8 * 2 > 11 + 4
    EXPECT_EQ(woken(board), std::vector<unsigned>{});
    board.count(1).change(1);  // 8 * 2 <= 12 + 4
    EXPECT_EQ(woken(board), std::vector<unsigned>{0});
  }
  {
    LoopBoard board(3);
    hold(board, {6, 0, 2});
    ASSERT_FALSE(board.mayAccept(0));
    woken(board);
    // Loop 1 runs out: the share is now that of loops 0 and 2, and loop 0 is within it. The
    // wake-up loop 1 hands on goes to loop 2, the only other one taking new connections.
    board.acceptFailed(1);
    std::vector<unsigned> now = woken(board);
    EXPECT_EQ(now, (std::vector<unsigned>{0, 2}));
  }
}

TEST(LoopBoardTest, AWaitingLoopThatAsksAgainWaitsOnlyWhileAboveItsShare) {
  LoopBoard board(2);
  hold(board, {6, 0});
  ASSERT_FALSE(board.mayAccept(0));
  woken(board);
  // Asking again while it waits hands nothing on again and counts it waiting once only.
  EXPECT_FALSE(board.mayAccept(0));
  EXPECT_EQ(woken(board), std::vector<unsigned>{});
  EXPECT_TRUE(board.mayAccept(0, 4));
  EXPECT_FALSE(board.parked(0));
  board.count(1).change(1);
  EXPECT_EQ(woken(board), std::vector<unsigned>{}) << "no loop waits any more";
}

TEST(LoopBoardTest, WaitingAndChangingAtOnceLosesNoWakeUp) {
  // The wait is announced before it looks again: a loop that finds itself within after all
  // does not wait, and one that waits is seen by the next change.
  LoopBoard board(2);
  hold(board, {6, 0});
  ASSERT_FALSE(board.mayAccept(0));
  board.count(0).change(-6);
  EXPECT_EQ(woken(board), (std::vector<unsigned>{0, 1}));
  EXPECT_TRUE(board.takeWakeUp(0));
  EXPECT_TRUE(board.mayAccept(0));
  EXPECT_FALSE(board.parked(0));
}

TEST(LoopBoardTest, ALoopBackingOffCountsForNothingUntilItAcceptsAgain) {
  LoopBoard board(3);
  hold(board, {1, 5, 5});
  woken(board);
  board.acceptFailed(0);
  EXPECT_TRUE(board.backingOff(0));
  // It hands the pending connection on to the fewest of the others.
  EXPECT_EQ(woken(board), std::vector<unsigned>{1});
  // The others' share leaves it out: 7 * 2 <= 12 + 4, where with it 7 * 3 > 13 + 6.
  board.count(1).change(2);
  EXPECT_TRUE(board.withinShare(1));
  // Its retry timer, not a wake-up, makes it look again.
  EXPECT_FALSE(board.takeWakeUp(0));
  board.accepted(0);
  EXPECT_FALSE(board.backingOff(0));
  EXPECT_FALSE(board.withinShare(1));
  EXPECT_TRUE(board.takeWakeUp(0));
}

// Every wake-up sent for a pending connection ends at a loop that looks at the listening socket
// at once: following the wake-ups from `first`, each taken as its loop takes it, reaches one
// whose takeWakeUp says so. At most one step per loop, as a wake-up never returns to a loop
// backing off.
bool takenWithoutTimer(LoopBoard& board, std::vector<unsigned> now) {
  for (unsigned step = 0; step <= board.loops() && !now.empty(); ++step) {
    for (const unsigned i : now) {
      if (board.takeWakeUp(i)) return true;
    }
    now = woken(board);
  }
  return false;
}

TEST(LoopBoardTest, AWakeUpThatReachesALoopBackingOffGoesOn) {
  // Loop 0 runs out and hands the wake-up to loop 1, which runs out before it reads it, while
  // loop 2 backs off too: none takes new connections. Loop 2 accepts again meanwhile, so the
  // wake-up loop 1 reads goes on to it rather than waiting for loop 1's retry timer.
  LoopBoard board(3);
  hold(board, {4, 0, 2});
  board.acceptFailed(2);
  woken(board);
  board.acceptFailed(0);
  ASSERT_EQ(woken(board), std::vector<unsigned>{1});
  board.acceptFailed(1);
  EXPECT_EQ(woken(board), std::vector<unsigned>{});
  board.accepted(2);
  EXPECT_FALSE(board.takeWakeUp(1));
  EXPECT_EQ(woken(board), std::vector<unsigned>{2});
  EXPECT_TRUE(board.takeWakeUp(2));
  EXPECT_TRUE(board.mayAccept(2));
}

TEST(LoopBoardTest, ALoopThatRunsOutWhileAnotherWaitsForItsShareLeavesNoConnectionToATimer) {
  // Loop 1 ran out of descriptors holding many connections; when its retry timer comes it
  // holds more than its share, so it waits instead. Then loop 0 runs out too: loop 1, within
  // its share now that loop 0 counts for nothing, must take the next connection at once.
  LoopBoard board(2);
  hold(board, {0, 10});
  board.acceptFailed(1);
  woken(board);
  ASSERT_FALSE(board.mayAccept(1));
  EXPECT_TRUE(board.parked(1));
  EXPECT_FALSE(board.backingOff(1)) << "a loop that waits for its share retries on no timer";
  woken(board);
  board.acceptFailed(0);
  EXPECT_TRUE(takenWithoutTimer(board, woken(board)));
  EXPECT_TRUE(board.mayAccept(1));
}

TEST(LoopBoardTest, WhileEveryLoopBacksOffNoWakeUpGoesRound) {
  LoopBoard board(3);
  board.acceptFailed(0);
  board.acceptFailed(1);
  board.acceptFailed(2);
  woken(board);
  for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(board.takeWakeUp(i)) << "loop " << i;
  EXPECT_EQ(woken(board), std::vector<unsigned>{});
}

TEST(LoopBoardTest, AFullLoopTakesNoneHandsTheConnectionOnAndIsWokenWhenOneOfItsCloses) {
  LoopBoard board(3);
  board.setRoom(0, 3);
  hold(board, {3, 5, 4});
  woken(board);
  // Within its share, but out of room: it waits, backing off no more, and the wake-up goes on.
  ASSERT_TRUE(board.withinShare(0));
  EXPECT_FALSE(board.mayAccept(0));
  EXPECT_TRUE(board.full(0));
  EXPECT_EQ(woken(board), std::vector<unsigned>{2});
  // A full loop is no candidate for a wake-up handed on.
  EXPECT_EQ(board.handOn(1), 2u);
  woken(board);
  // Others' connections give it no room; one of its own closing does.
  board.count(1).change(-5);
  EXPECT_EQ(woken(board), std::vector<unsigned>{});
  board.count(0).change(-1);
  EXPECT_EQ(woken(board), std::vector<unsigned>{0});
  EXPECT_TRUE(board.takeWakeUp(0));
  EXPECT_TRUE(board.mayAccept(0));
  EXPECT_FALSE(board.full(0));
  // Nothing waits any more: changes wake no one.
  board.count(0).change(1);
  EXPECT_EQ(woken(board), std::vector<unsigned>{});
}

TEST(LoopBoardTest, AFullLoopCountsInNoOthersShare) {
  // Loop 0 has less room than the others (more descriptors of its own): full with the fewest
  // connections, counted it would make the others step aside for a loop that takes none.
  LoopBoard board(3);
  board.setRoom(0, 2);
  hold(board, {2, 9, 9});
  EXPECT_FALSE(board.withinShare(1));
  EXPECT_FALSE(board.mayAccept(0));
  EXPECT_TRUE(board.withinShare(1));
  EXPECT_TRUE(board.withinShare(2));
}

TEST(LoopBoardTest, ALoopThatFillsWhileBackingOffWaitsForRoomNotForItsTimer) {
  LoopBoard board(2);
  board.setRoom(0, 4);
  hold(board, {4, 4});
  board.acceptFailed(0);
  woken(board);
  EXPECT_FALSE(board.mayAccept(0));
  EXPECT_FALSE(board.backingOff(0));
  EXPECT_EQ(woken(board), std::vector<unsigned>{1});
  board.count(0).change(-1);
  ASSERT_EQ(woken(board), std::vector<unsigned>{0});
  EXPECT_TRUE(board.takeWakeUp(0));
  EXPECT_TRUE(board.mayAccept(0));
}

TEST(LoopBoardTest, TheFirstFailureIsKept) {
  LoopBoard board(1);
  board.fail(ServeFailure{"accept", "[::]:1", "accept4", "first"});
  board.fail(ServeFailure{"accept", "[::]:1", "accept4", "second"});
  EXPECT_EQ(board.waitForFailure().reason, "first");
  board.stopAll();
  std::uint64_t stops = 0;
  EXPECT_EQ(::read(board.stopFd(), &stops, sizeof stops), static_cast<ssize_t>(sizeof stops));
}

}  // namespace
}  // namespace quillo::http

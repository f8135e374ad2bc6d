// The count of held bytes against its budget, and what an input buffer counts in it.
#include "http/core/held_bytes.h"

#include <gtest/gtest.h>

#include <string>

#include "http/core/input_buffer.h"

namespace quillo::http {
namespace {

struct MayHoldCase {
  const char* note;
  // `held` is the whole count, `mine` the part of it that belongs to the one asking, and `more`
  // what it wants to add.
  std::uint64_t budget, held, mine, more;
  bool may;
};

// 400 held and 600 more make exactly 1000 and pass; 601 does not. Past the budget it matters whose
// bytes are held: with 3000 held and all 3000 the asker's own, 5000 more pass, but at 3001 one
// byte is another's and the asker must wait.
const MayHoldCase MAY_HOLD_CASES[] = {
    {"no budget: always", 0, 1 << 30, 0, 1 << 30, true},
    {"within it", 1000, 400, 0, 600, true},
    {"one byte over it", 1000, 400, 0, 601, false},
    {"at it, an answer waits", 1000, 1000, 0, 1, false},
    {"one head bigger than the budget goes through while nothing else is held", 1000, 0, 0, 5000,
     true},
    {"and on, while what is held is its own", 1000, 3000, 3000, 5000, true},
    {"but not while another holds some", 1000, 3001, 3000, 5000, false},
};

TEST(HeldBytes, LetsInWhatFitsTheBudgetOrTheOnlyHolder) {
  for (const MayHoldCase& c : MAY_HOLD_CASES) {
    HeldBytes account;
    account.setBudget(c.budget);
    // Charged in one sum, the asker's own bytes included.
    account.charge(c.held);
    EXPECT_EQ(account.mayHold(c.more, c.mine), c.may) << c.note;
  }
}

TEST(HeldBytes, AReleaseWakesOnlyWhileSomeoneWaits) {
  HeldBytes account;
  int wakes = 0;
  account.onRelease([](void* n) { ++*static_cast<int*>(n); }, &wakes);
  HeldShare share(account);
  share.set(100);
  // Going from 100 to 50 is a release, but nobody has announced a wait yet, so the callback must
  // stay silent.
  share.set(50);
  EXPECT_EQ(wakes, 0);
  account.startWaiting();
  share.set(60);
  EXPECT_EQ(wakes, 0) << "a charge wakes nobody";
  share.set(10);
  EXPECT_EQ(wakes, 1);
  account.stopWaiting();
  share.set(0);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(account.held(), 0u);
}

// Every append is counted by the capacity it leaves, once past the small size; growthFor()
// says beforehand what it will add; an emptied or destroyed buffer gives it all back.
TEST(HeldBytes, AnInputBufferCountsItsCapacityOncePastTheSmallSize) {
  HeldBytes account;
  {
    InputBuffer input(account);
    // The totals run 100, 3100, 5100, 70636 and on to 970667. The appends of 1 and 30 bytes may
    // find room already there, and the prediction must match then too.
    const std::size_t sizes[] = {100, 3000, 2000, 65536, 1, 200000, 700000, 30};
    std::size_t total = 0;
    for (const std::size_t n : sizes) {
      const std::uint64_t before = account.held();
      // Asked before the append, which may change the capacity the answer depends on.
      const std::size_t predicted = input.growthFor(n);
      input.append(std::string(n, 'x'));
      total += n;
      EXPECT_EQ(account.held() - before, predicted) << "after " << total;
      EXPECT_EQ(account.held(), input.held());
      if (total <= SMALL_HELD_BYTES) {
        EXPECT_EQ(input.held(), 0u) << total;
      } else {
        EXPECT_GE(input.held(), total);
        EXPECT_LE(input.held(), 2 * total);
      }
    }
    input.consume(100);
    EXPECT_EQ(input.pending().size(), total - 100);
    EXPECT_GT(account.held(), 0u) << "bytes still pending";
    input.consume(total - 100);
    EXPECT_EQ(account.held(), 0u) << "emptied";
    // Filled again so that the destructor has something to give back.
    input.append(std::string(10000, 'y'));
    EXPECT_GT(account.held(), 0u);
  }
  EXPECT_EQ(account.held(), 0u) << "destroyed";
}

}  // namespace
}  // namespace quillo::http

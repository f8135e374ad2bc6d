/*
 * Checks how the limits the system puts on a process become a budget in bytes, where 0 means no
 * bound. Three tables drive the steps apart: the text of a cgroup listing gives paths, the text of
 * a limit file gives an optional number, and a set of limits gives the budget. The last test runs
 * the reading end to end on a directory tree it builds under /tmp and removes again.
 */
#include "sys/memory_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quillo::sys {
namespace {

// The 64-bit operand keeps products such as 24 * GIB from overflowing a 32-bit int.
constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// An empty path and std::nullopt differ: the first is a cgroup at the root of its hierarchy, the
// second means no line for that hierarchy was found.
struct CgroupCase {
  const char* note;
  const char* text;
  std::optional<std::string> unified;
  std::optional<std::string> v1Memory;
};

// The root "/" is expected as "", so a path can be appended to a directory name as it is.
const CgroupCase CGROUP_CASES[] = {
    {"v1, memory on a line of its own", "4:memory:/process_api/81eb\n3:cpuset:/\n0::/\n", "",
     "/process_api/81eb"},
    {"v1, memory among other controllers", "7:cpu,memory,pids:/svc/a\n", std::nullopt, "/svc/a"},
    {"v1, a controller whose name only holds the word", "5:memoryx:/a\n", std::nullopt,
     std::nullopt},
    {"v2 alone", "0::/system.slice/quillo.service\n", "/system.slice/quillo.service", std::nullopt},
    {"v2 at the root, no trailing newline", "0::/", "", std::nullopt},
    {"a path with a colon", "0::/a:b\n", "/a:b", std::nullopt},
    {"named hierarchies are not the memory controller", "1:name=systemd:/user\n", std::nullopt,
     std::nullopt},
    {"nothing", "", std::nullopt, std::nullopt},
};

TEST(MemoryLimit, FindsTheCgroupPaths) {
  for (const CgroupCase& c : CGROUP_CASES) {
    const CgroupPaths paths = parseProcCgroup(c.text);
    EXPECT_EQ(paths.unified, c.unified) << c.note;
    EXPECT_EQ(paths.v1Memory, c.v1Memory) << c.note;
  }
}

// std::nullopt stands both for "no limit" and for text that is no plain number, while 0 stays a
// real limit.
struct LimitCase {
  const char* note;
  const char* text;
  std::optional<std::uint64_t> limit;
};

// The v1 value for no limit is 2^63 - 4096, a number that parses well and so has to be recognised
// by its size.
const LimitCase LIMIT_CASES[] = {
    {"v2 memory.max of 512 MB", "536870912\n", 536870912},
    {"v2 without a limit", "max\n", std::nullopt},
    {"v1 without a limit", "9223372036854771712\n", std::nullopt},
    {"v1 limit", "1073741824", GIB},
    {"zero is a limit", "0\n", 0},
    {"empty", "", std::nullopt},
    {"not a number", "lots\n", std::nullopt},
    {"a number and more", "12 kB\n", std::nullopt},
    {"negative", "-1\n", std::nullopt},
};

TEST(MemoryLimit, ReadsALimitFile) {
  for (const LimitCase& c : LIMIT_CASES) EXPECT_EQ(parseMemoryLimit(c.text), c.limit) << c.note;
}

constexpr std::nullopt_t NONE = std::nullopt;

struct BudgetCase {
  const char* note;
  std::optional<std::uint64_t> cgroup, addressSpace;
  std::uint64_t addressSpaceUsed;
  std::optional<std::uint64_t> data;
  std::uint64_t dataUsed, physical, budget;
};

// Each known limit gives a candidate and the smallest wins. In "the tightest wins" they are 512
// MiB from the cgroup, 2 GiB from the address space, 400 MiB from data and 6 GiB from physical
// memory. Where use exceeds the limit, as 12 MiB of 10, the unsigned difference must not wrap; the
// result is 1, since 0 would lift the bound.
const BudgetCase BUDGET_CASES[] = {
    {"nothing known: no bound", NONE, NONE, 0, NONE, 0, 0, 0},
    {"physical memory alone: a quarter", NONE, NONE, 0, NONE, 0, 24 * GIB, 6 * GIB},
    {"a cgroup limit: half of it", 512 * MIB, NONE, 0, NONE, 0, 24 * GIB, 256 * MIB},
    {"a cgroup limit above physical memory", 64 * GIB, NONE, 0, NONE, 0, 24 * GIB, 6 * GIB},
    {"an address-space limit: half of what it leaves", NONE, 1500 * MIB, 100 * MIB, NONE, 0,
     24 * GIB, 700 * MIB},
    {"a data limit: half of what it leaves", NONE, NONE, 0, 200 * MIB, 40 * MIB, 24 * GIB,
     80 * MIB},
    {"the tightest wins", 1 * GIB, 4 * GIB, 0, 800 * MIB, 0, 24 * GIB, 400 * MIB},
    {"a limit already used up still lets one head through at a time", NONE, NONE, 0, 10 * MIB,
     12 * MIB, 24 * GIB, 1},
    {"a cgroup limit of zero likewise", 0, NONE, 0, NONE, 0, 0, 1},
};

TEST(MemoryLimit, DerivesTheBudget) {
  for (const BudgetCase& c : BUDGET_CASES) {
    MemoryLimits limits;
    limits.cgroup = c.cgroup;
    limits.addressSpace = c.addressSpace;
    limits.addressSpaceUsed = c.addressSpaceUsed;
    limits.data = c.data;
    limits.dataUsed = c.dataUsed;
    limits.physical = c.physical;
    EXPECT_EQ(heldBytesBudget(limits), c.budget) << c.note;
  }
}

// The limit files of this process's own cgroup and its parents, under a root of the test's.
TEST(MemoryLimit, TakesTheTightestLimitUpTheCgroupTree) {
  // The tree must lie at this process's real cgroup paths, because readMemoryLimits is told only
  // the root.
  std::ifstream in("/proc/self/cgroup");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const CgroupPaths paths = parseProcCgroup(text);
  if (!paths.unified && !paths.v1Memory) GTEST_SKIP() << "no cgroup";
  // mkdtemp writes the final name into this array, so it has to be writable and is copied into
  // root only afterwards.
  char pattern[] = "/tmp/quillo-cgroup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  const auto write = [](const std::filesystem::path& dir, const char* file, const char* text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / file) << text;
  };
  // The process's own level says none, its parent limits it, and the root more loosely still.
  const auto limitTree = [&write](const std::string& top, const std::string& path, const char* file,
                                  const char* none) {
    write(top, file, "400000000\n");
    // For "/a/b" the parent is "/a". For "/a" or an empty path it is the top itself, whose
    // 400000000 the next write then replaces, so 300000000 is the tightest limit at any depth.
    const std::string parent = path.substr(0, path.empty() ? 0 : path.find_last_of('/'));
    write(top + parent, file, "300000000\n");
    // With an empty path this would overwrite the only limit file with "none".
    if (!path.empty()) write(top + path, file, none);
  };
  // A process may be in both hierarchies; each tree then carries the same limits, so the expected
  // value holds either way.
  if (paths.v1Memory) {
    limitTree(root.string() + "/memory", *paths.v1Memory, "memory.limit_in_bytes",
              "9223372036854771712\n");
  }
  if (paths.unified) limitTree(root.string(), *paths.unified, "memory.max", "max\n");
  const MemoryLimits limits = readMemoryLimits(root.string());
  EXPECT_EQ(limits.cgroup, std::optional<std::uint64_t>(300000000));
  EXPECT_GT(limits.physical, 0u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quillo::sys

// The memory the process may use, as its limits say: the cgroup's memory limit, the address-space
// and data limits, and the machine's physical memory. Parsing and the budget derived from them
// are plain functions of text and numbers; readMemoryLimits() does the reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::sys {

struct MemoryLimits {
  std::optional<std::uint64_t> cgroup;        // the tightest of the cgroup's and its parents'
  std::optional<std::uint64_t> addressSpace;  // RLIMIT_AS
  std::uint64_t addressSpaceUsed = 0;         // VmSize when it was read
  std::optional<std::uint64_t> data;          // RLIMIT_DATA
  std::uint64_t dataUsed = 0;                 // VmData when it was read
  std::uint64_t physical = 0;                 // 0 when unknown
};

// Where the process's memory cgroup is, from the text of /proc/self/cgroup: the cgroup v2 path
// (line "0::PATH") and the v1 memory controller's path (a line whose controllers hold "memory").
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> v1Memory;
};
CgroupPaths parseProcCgroup(std::string_view text);

// A limit file's value: memory.max ("max" for none) or memory.limit_in_bytes (whose "none" is a
// number near 2^63). Nothing when the text is not a limit.
std::optional<std::uint64_t> parseMemoryLimit(std::string_view text);

// The bytes the server may hold for unfinished heads and waiting answers, 0 for no bound. A
// limit set for the process is its own: half of what it leaves is the budget, and the other
// half is for everything not counted (thread stacks, the allocator's spare and fragmented
// space, the copy a buffer makes as it grows, per-loop buffers, connections themselves).
// Physical memory is shared with the rest of the host: a quarter of it.
std::uint64_t heldBytesBudget(const MemoryLimits& limits);

// Reads the limits of the calling process; `cgroupRoot` is where the cgroup file systems are
// mounted.
MemoryLimits readMemoryLimits(const std::string& cgroupRoot = "/sys/fs/cgroup");

}  // namespace quillo::sys

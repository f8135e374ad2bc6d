/*
 * Gathers the memory ceilings that apply to the process and turns them into one byte budget.
 * readMemoryLimits takes the cgroup paths from parseProcCgroup, climbs each with tightestLimit,
 * which hands each file's text to parseMemoryLimit, and adds the resource limits and physical
 * memory. heldBytesBudget then takes the smallest share of whatever was found. A file that cannot
 * be read or parsed counts as setting no limit, so nothing here reports an error.
 */
#include "sys/memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace quillo::sys {
namespace {

// cgroup v1 writes its "unlimited" as the largest page-aligned signed 64-bit value; anything
// this large limits nothing.
constexpr std::uint64_t UNLIMITED_FROM = std::uint64_t{1} << 62;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Reads to the end of the stream without asking for a size, because files under /proc report a
// size of 0.
std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tightest limit in `file` of the cgroup at `dir` and its parents up to `root`.
std::optional<std::uint64_t> tightestLimit(const std::string& root, std::string dir,
                                           const char* file) {
  // For dir "/a/b" this reads the file under root/a/b, then root/a, then root itself; the empty
  // dir is the last round. A level without a usable limit is passed over and the climb goes on.
  std::optional<std::uint64_t> tightest;
  for (;;) {
    if (const std::optional<std::string> text = readText(root + dir + "/" + file)) {
      if (const std::optional<std::uint64_t> v = parseMemoryLimit(*text)) {
        tightest = std::min(tightest.value_or(*v), *v);
      }
    }
    const std::size_t slash = dir.find_last_of('/');
    if (dir.empty() || slash == std::string::npos) break;
    dir.erase(slash);
  }
  return tightest;
}

// A "VmSize:   1234 kB" line's value in bytes from /proc/self/status.
std::uint64_t statusBytes(std::string_view status, std::string_view key) {
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = status.substr(at + key.size());
  // With only blanks left the search gives npos; the min turns that into the whole length, which
  // remove_prefix requires.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  std::uint64_t kib = 0;
  // Parsing stops at the blank before "kB", so 1234 kB gives 1234 * 1024 = 1263616. Without digits
  // kib stays 0.
  std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  return kib * 1024;
}

std::optional<std::uint64_t> softLimit(int resource) {
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace

CgroupPaths parseProcCgroup(std::string_view text) {
  CgroupPaths paths;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // ID:CONTROLLERS:PATH, and the path may hold colons of its own.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    // tightestLimit adds its own slash, so an empty path stands for the root and is read once.
    if (path == "/") path.clear();
    if (id == "0" && controllers.empty()) {
      paths.unified = std::move(path);
      continue;
    }
    // Names are compared whole: "cpu,memory" is tried as "cpu", then as "memory".
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        paths.v1Memory = path;
        break;
      }
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  return paths;
}

std::optional<std::uint64_t> parseMemoryLimit(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text == "max") return std::nullopt;
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12kB" and a value too large for 64 bits both give
  // nothing.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (value >= UNLIMITED_FROM) return std::nullopt;
  return value;
}

std::uint64_t heldBytesBudget(const MemoryLimits& limits) {
  std::uint64_t budget = 0;
  // Zero means no candidate yet, and for the caller no bound, so each candidate is raised to at
  // least 1. A 512 MiB cgroup limit and 8 GiB of physical memory give min(256 MiB, 2 GiB) = 256
  // MiB.
  const auto tighten = [&budget](std::uint64_t candidate) {
    // A limit already used up still lets one head at a time through (see HeldBytes).
    budget = budget == 0 ? std::max<std::uint64_t>(candidate, 1)
                         : std::min(budget, std::max<std::uint64_t>(candidate, 1));
  };
  const auto half = [](std::uint64_t limit, std::uint64_t used) {
    // The comparison keeps the unsigned subtraction from wrapping to a huge budget when usage has
    // passed the limit.
    return limit > used ? (limit - used) / 2 : 0;
  };
  if (limits.cgroup) tighten(*limits.cgroup / 2);
  if (limits.addressSpace) tighten(half(*limits.addressSpace, limits.addressSpaceUsed));
  if (limits.data) tighten(half(*limits.data, limits.dataUsed));
  if (limits.physical > 0) tighten(limits.physical / 4);
  return budget;
}

MemoryLimits readMemoryLimits(const std::string& cgroupRoot) {
  MemoryLimits limits;
  if (const std::optional<std::string> text = readText("/proc/self/cgroup")) {
    const CgroupPaths paths = parseProcCgroup(*text);
    std::optional<std::uint64_t> found;
    if (paths.unified) {
      // A cgroup v2 mount alone, or beside v1 ones (hybrid).
      found = tightestLimit(cgroupRoot, *paths.unified, "memory.max");
      if (!found) found = tightestLimit(cgroupRoot + "/unified", *paths.unified, "memory.max");
    }
    if (paths.v1Memory) {
      const std::optional<std::uint64_t> v1 =
          tightestLimit(cgroupRoot + "/memory", *paths.v1Memory, "memory.limit_in_bytes");
      // Where both hierarchies set a limit, the smaller one holds.
      if (v1) found = std::min(found.value_or(*v1), *v1);
    }
    limits.cgroup = found;
  }
  limits.addressSpace = softLimit(RLIMIT_AS);
  limits.data = softLimit(RLIMIT_DATA);
  // The usage figures matter only beside a limit, so status is read only then.
  if (limits.addressSpace || limits.data) {
    const std::string status = readText("/proc/self/status").value_or("");
    limits.addressSpaceUsed = statusBytes(status, "VmSize:");
    limits.dataUsed = statusBytes(status, "VmData:");
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which the cast would turn into a huge size; physical stays 0
  // instead and the budget skips it.
  if (pages > 0 && pageSize > 0) {
    limits.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  return limits;
}

}  // namespace quillo::sys

// Runs a program with every sendfile call that asks for more than a bound refused (E2BIG), so
// a test can see whether the server ever asks for more in one call:
//   call_limit BYTES PROGRAM ARGS...
// Exits 77 where the filter cannot be built (another architecture, no seccomp).
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned ARCH = 0;
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: call_limit BYTES PROGRAM ARGS...\n");
    return 2;
  }
  const unsigned long bound = std::strtoul(argv[1], nullptr, 10);
  if (ARCH == 0 || bound == 0 || bound > 0xffffffffUL) return 77;
  // The count is the fourth argument; its upper half must be 0 and its lower half the bound at
  // most (a little-endian machine keeps the lower half first).
  constexpr unsigned COUNT = offsetof(seccomp_data, args) + 3 * sizeof(__u64);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendfile, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, COUNT + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, COUNT),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, static_cast<__u32>(bound), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | E2BIG),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("call_limit: seccomp");
    return 77;
  }
  ::execv(argv[2], argv + 2);
  std::perror("call_limit: exec");
  return 127;
}

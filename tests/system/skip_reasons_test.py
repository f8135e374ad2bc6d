#!/usr/bin/env python3
"""scripts/run-tests, which `make test` runs in place of ctest, ends with each skipped test and
the reason it printed: a system test's "skipped: ..." line, GoogleTest's message. It runs a
small CTest project of its own, with tests that skip, pass and fail, and passes ctest's exit
status on.

usage: skip_reasons_test.py SOURCE_DIR"""

import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import check, run  # noqa: E402

TIMEOUT = 60
# name, what the test prints, its exit status, the property that makes ctest skip it, and the
# reason run-tests must give (None: not skipped, so not listed).
CASES = [
    ("system_like", "setting up\nskipped: not root: no network namespaces\n", 0,
     'SKIP_REGULAR_EXPRESSION "skipped: "', "skipped: not root: no network namespaces"),
    # GoogleTest's output for GTEST_SKIP() << "port 8040 is in use", as gtest_discover_tests
    # marks it (its SKIP_REGULAR_EXPRESSION).
    ("gtest_like", "[ RUN      ] Startup.Default\n/src/startup_test.cpp:229: Skipped\n"
                   "port 8040 is in use\n\n[  SKIPPED ] Startup.Default (0 ms)\n", 0,
     r'SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"', "port 8040 is in use"),
    ("return_code", "no reason line here\n", 77, "SKIP_RETURN_CODE 77", "no reason line here"),
    ("passes", "fine\n", 0, None, None),
    ("fails", "skipped: a failing test is not a skipped one\n", 1, None, None),
]


def project(folder):
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(skips NONE)", "enable_testing()"]
    for name, output, status, skip, _ in CASES:
        with open(os.path.join(folder, f"{name}.txt"), "w", encoding="utf-8") as f:
            f.write(output)
        lines.append(f'add_test(NAME {name} COMMAND sh -c "cat {name}.txt; exit {status}")')
        lines.append(f"set_tests_properties({name} PROPERTIES WORKING_DIRECTORY "
                     f"${{CMAKE_CURRENT_SOURCE_DIR}})")
        if skip:
            lines.append(f"set_tests_properties({name} PROPERTIES {skip})")
    with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def listed(output):
    """The tests run-tests lists as skipped, with their reasons."""
    head = "Skipped tests, with the reason each gave:"
    if head not in output:
        return {}
    found = {}
    for line in output.split(head, 1)[1].splitlines():
        if line.startswith("  "):
            name, _, why = line.strip().partition(": ")
            found[name] = why
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    script = os.path.join(sys.argv[1], "scripts", "run-tests")
    with tempfile.TemporaryDirectory(prefix="quillo-skips-") as tmp:
        source, build = os.path.join(tmp, "src"), os.path.join(tmp, "build")
        os.mkdir(source)
        project(source)
        done = run(["cmake", "-S", source, "-B", build], TIMEOUT)
        check(done.returncode == 0, f"cmake exited {done.returncode}: {done.stderr[-1000:]!r}")
        # A make jobserver or ctest settings of the run around this one must not leak in.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MAKE", "CTEST_"))}
        for selection, status in (([], 8), (["-E", "fails"], 0)):
            got = subprocess.run([script, "--test-dir", build, *selection], capture_output=True,
                                 timeout=TIMEOUT, env=env)
            out = got.stdout.decode(errors="replace")
            check(got.returncode == status,
                  f"run-tests {selection} exited {got.returncode}, ctest's status is {status}: "
                  f"{out[-1500:]}")
            expected = {name: why for name, _, _, _, why in CASES if why is not None}
            check(listed(out) == expected,
                  f"run-tests {selection} listed {listed(out)}, expected {expected}: "
                  f"{out[-1500:]}")
    print(f"ok: {len(expected)} skipped tests listed with their reasons; ctest's exit status "
          f"passed on")
    return 0


if __name__ == "__main__":
    sys.exit(main())

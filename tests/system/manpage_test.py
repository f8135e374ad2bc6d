#!/usr/bin/env python3
"""The man page formats without a single groff warning, and its OPTIONS section documents every
option that the binary's --help lists, value options with their "=" forms too. A new option
fails this test until it is documented.

usage: manpage_test.py QUILLO_BINARY SOURCE_DIR"""

import os
import re
import shutil
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import check, fail, run  # noqa: E402

TIMEOUT = 30
# One token of the usage line: [-p|--port "<value>"] or [-h|--help].
USAGE_TOKEN = re.compile(r'\[-(\w)\|--([\w-]+)( "<value>")?\]')


def options_from_help(binary):
    done = run([binary, "--help"], TIMEOUT)
    out = done.stdout.decode(errors="replace")
    check(done.returncode == 0, f"{binary} --help exited {done.returncode}")
    usage = out.splitlines()[0] if out else ""
    options = USAGE_TOKEN.findall(usage)
    check(options, f"no options found in the usage line {usage!r}")
    # Every option also has its own line under "Arguments:"; both lists must agree.
    listed = re.findall(r"^  -(\w)  --([\w-]+)", out, re.M)
    check(sorted(listed) == sorted((s, l) for s, l, _ in options),
          f"the usage line and the argument list disagree: {options} vs {listed}")
    return [(f"-{short}", f"--{long}", bool(value)) for short, long, value in options]


def rendered_options_section(page):
    # Plain ASCII, no hyphenation and very long lines, so option names stay whole.
    done = run(["groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", "-rLL=300n", "-ww", page],
               TIMEOUT)
    check(done.returncode == 0, f"groff -Tascii exited {done.returncode}")
    text = done.stdout.decode(errors="replace")
    match = re.search(r"^OPTIONS\n(.*?)^\S", text, re.M | re.S)
    check(match is not None, "the man page has no OPTIONS section")
    return match.group(1)


def mentions(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, source_dir = sys.argv[1:]
    if shutil.which("groff") is None:
        fail("groff is not on PATH: install Debian's groff-base package (scripts/install-deps)")
    page = os.path.join(source_dir, "docs", "quillo.1")
    check(os.path.exists(page), f"no man page at {page}")

    lint = run(["groff", "-man", "-ww", "-z", page], TIMEOUT)
    warnings = lint.stderr.decode(errors="replace").strip()
    check(lint.returncode == 0 and not warnings,
          f"groff -man -ww -z {page} exited {lint.returncode} with:\n{warnings}")

    section = rendered_options_section(page)
    missing = []
    for short, long, takes_value in options_from_help(binary):
        forms = [short, long] + ([f"{short}=", f"{long}="] if takes_value else [])
        for form in forms:
            found = (section.count(form) > 0 if form.endswith("=") else mentions(section, form))
            if not found:
                missing.append(form)
    check(not missing, f"the OPTIONS section of {page} does not document: {', '.join(missing)}")
    print("ok: no groff warnings; every option and its forms documented")
    return 0


if __name__ == "__main__":
    sys.exit(main())

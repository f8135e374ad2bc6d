#!/usr/bin/env python3
"""The man page formats without a single groff warning, and its OPTIONS section documents every
option that the binary's --help lists, value options with their "=" forms too. A new option
fails this test until it is documented. What it says of help against errors holds for the
binary, its list of closing rejections is the server's, and the body limits it gives are the
server's.

usage: manpage_test.py QUILLO_BINARY SOURCE_DIR"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


# Command lines the man page names where it says when help wins, and whether each is help.
HELP_CASES = [
    (["-hh"], False),
    (["-h="], False),
    (["--help="], False),
    (["-hh", "-h"], False),
    (["-h", "-hh"], True),
]
SOURCE_LIMITS = os.path.join("src", "http", "core", "limits.h")
SOURCE_REJECTIONS = os.path.join("src", "http", "core", "rejection.cpp")


def rendered(page):
    # Plain ASCII, no hyphenation and very long lines, so option names and sentences stay whole.
    done = run(["groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", "-rLL=300n", "-ww", page],
               TIMEOUT)
    check(done.returncode == 0, f"groff -Tascii exited {done.returncode}")
    return done.stdout.decode(errors="replace")


def section(text, name):
    match = re.search(rf"^{name}\n(.*?)^\S", text, re.M | re.S)
    check(match is not None, f"the man page has no {name} section")
    return match.group(1)


def help_or_error(binary, args, help_text):
    """True when `args` print the help and exit 0; False when they print an error message and
    the usage (after which quillo starts: it is stopped here)."""
    with tempfile.TemporaryDirectory(prefix="quillo-manpage-") as tmp:
        out_path = os.path.join(tmp, "stdout")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([binary, *args], cwd=tmp, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        try:
            deadline = time.monotonic() + TIMEOUT
            usage = help_text[:-1]
            while time.monotonic() < deadline:
                with open(out_path, "rb") as f:
                    said = f.read().decode(errors="replace")
                if proc.poll() is not None or said.endswith(usage):
                    break
                time.sleep(0.05)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            proc.wait(TIMEOUT)
    if said == help_text and proc.returncode == 0:
        return True
    message = said[:-len(usage)] if said.endswith(usage) else ""
    check(message.endswith("\n") and message.count("\n") == 1 and said != help_text,
          f"quillo {' '.join(args)} printed neither the help nor an error and the usage: "
          f"{said!r}")
    return False


def check_help_rule(binary, options_section):
    """The forms the man page names as exceptions to "help wins" behave as it says."""
    done = run([binary, "--help"], TIMEOUT)
    help_text = done.stdout.decode(errors="replace")
    for args, is_help in HELP_CASES:
        line = " ".join(args)
        check(mentions(options_section, line), f"the OPTIONS section does not name {line}")
        got = help_or_error(binary, args, help_text)
        check(got == is_help, f"quillo {line}: {'help' if got else 'an error'}, expected "
                              f"{'help' if is_help else 'an error'}")


def constant_bytes(source, name):
    """The value of a constant written as a product of numbers, such as 256 * 1024."""
    match = re.search(rf"\b{name} = ([\d *]+);", source)
    check(match is not None, f"no {name} in {SOURCE_LIMITS}")
    value = 1
    for factor in match.group(1).split("*"):
        value *= int(factor)
    return value


def check_server_facts(source_dir, serving):
    """The closing rejections and the body limits that the man page gives are the server's."""
    with open(os.path.join(source_dir, SOURCE_REJECTIONS), encoding="utf-8") as f:
        statuses = set(re.findall(r"RejectionRow\{Rejection::\w+, (\d{3}),", f.read()))
    check(statuses, f"no rejection rows in {SOURCE_REJECTIONS}")
    said = re.search(r"Malformed or refused requests are answered with ([\d, or]+) and the "
                     r"connection is closed", serving)
    check(said is not None, "SERVING does not list the statuses that close the connection")
    listed = set(re.findall(r"\d{3}", said.group(1)))
    check(listed == statuses, f"SERVING lists the closing statuses {sorted(listed)}, the server "
                              f"has {sorted(statuses)}")
    with open(os.path.join(source_dir, SOURCE_LIMITS), encoding="utf-8") as f:
        limits = f.read()
    drain = constant_bytes(limits, "MAX_DRAIN_BYTES")
    linger = constant_bytes(limits, "LINGER_BYTES")
    for what, words in (("the discarded body's limit", f"body of up to {drain // 1024} KiB"),
                        ("the lingering close's limit", f"up to {linger // (1 << 20)} MiB, until "
                                                        f"the client's end of stream")):
        check(words in " ".join(serving.split()), f"SERVING does not give {what}: {words!r}")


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

    text = rendered(page)
    options = section(text, "OPTIONS")
    missing = []
    for short, long, takes_value in options_from_help(binary):
        forms = [short, long] + ([f"{short}=", f"{long}="] if takes_value else [])
        for form in forms:
            found = (options.count(form) > 0 if form.endswith("=") else mentions(options, form))
            if not found:
                missing.append(form)
    check(not missing, f"the OPTIONS section of {page} does not document: {', '.join(missing)}")
    check_help_rule(binary, options)
    check_server_facts(source_dir, section(text, "SERVING"))
    print(f"ok: no groff warnings; every option and its forms documented; help against "
          f"{len(HELP_CASES)} command lines as documented; closing statuses and body limits "
          f"as in the server")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""`make deb` builds a lintian-clean package with the stripped binary, man page, unit, logrotate
conffile, copyright and changelog, which recommends logrotate; it installs into a scratch root
with its own empty package database, the installed quillo serves a page on a loopback port,
removing keeps only the conffile, and purging leaves the root as it was. The machine's own package database is never
used: every dpkg call names the scratch root and admindir.

usage: package_test.py SOURCE_DIR OUT_DIR"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Server, check, fail, run  # noqa: E402

BUILD_TIMEOUT = 240
TOOL_TIMEOUT = 60
IO_TIMEOUT = 5.0
CONFFILE = "/etc/logrotate.d/quillo"
# Every file in the package with its mode; directories are checked for mode and owner only.
FILES = {
    "/usr/bin/quillo": "-rwxr-xr-x",
    "/usr/share/man/man1/quillo.1.gz": "-rw-r--r--",
    "/usr/share/doc/quillo/copyright": "-rw-r--r--",
    "/usr/share/doc/quillo/changelog.gz": "-rw-r--r--",
    "/usr/share/lintian/overrides/quillo": "-rw-r--r--",
    "/lib/systemd/system/quillo.service": "-rw-r--r--",
    CONFFILE: "-rw-r--r--",
}
PAGE = b"<!DOCTYPE html><title>packaged</title>\n"


def ok(cmd, timeout=TOOL_TIMEOUT, **kwargs):
    done = run(cmd, timeout, **kwargs)
    check(done.returncode == 0, f"{' '.join(cmd)} exited {done.returncode}: "
          f"{(done.stdout + done.stderr).decode(errors='replace')[-2000:]}")
    return done.stdout.decode(errors="replace")


def build_package(source_dir, out_dir):
    ok([os.path.join(source_dir, "scripts", "install-deps"), "--build-only", "dpkg-dev", "lintian",
        "devscripts"],
       timeout=BUILD_TIMEOUT)
    # A fresh make: no variables or jobserver inherited from a `make test` that started ctest.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    # DEB_DIR relative to the source tree, as a user would give it.
    deb_dir = os.path.relpath(os.path.join(out_dir, "deb"), source_dir)
    out = ok(["make", "-s", "-C", source_dir, "deb", f"RELEASE_DIR={out_dir}/release",
              f"DEB_DIR={deb_dir}", "JOBS=4"], timeout=BUILD_TIMEOUT, env=env)
    deb = out.strip().splitlines()[-1] if out.strip() else ""
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"^project\(quillo VERSION ([0-9.]+)", f.read(), re.M).group(1)
    arch = ok(["dpkg", "--print-architecture"]).strip()
    expected = os.path.realpath(os.path.join(out_dir, "deb", f"quillo_{version}_{arch}.deb"))
    check(os.path.realpath(deb) == expected and os.path.isfile(expected),
          f"make deb printed {deb!r}, expected {expected}")
    return deb, version


def check_contents(deb, version):
    listed = {}
    for line in ok(["dpkg-deb", "-c", deb]).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        listed[path[1:].rstrip("/") or "/"] = (mode, owner)
    files = {p: m for p, (m, _) in listed.items() if not m.startswith("d")}
    check(files == FILES, f"package files differ: got {files}, expected {FILES}")
    wrong = {p: v for p, v in listed.items()
             if v[1] != "root/root" or (v[0].startswith("d") and v[0] != "drwxr-xr-x")}
    check(not wrong, f"entries not root-owned or with odd directory modes: {wrong}")

    info = ok(["dpkg-deb", "-I", deb])
    fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
    check(fields.get("Package") == "quillo" and fields.get("Version") == version,
          f"control names {fields.get('Package')} {fields.get('Version')}, "
          f"expected quillo {version}")
    depends = fields.get("Depends", "")
    for library in ("libc6", "libstdc++6"):
        check(re.search(rf"(^|, ){re.escape(library)} \(>= [^)]+\)", depends),
              f"Depends lacks a versioned {library}: {depends!r}")
    # Without logrotate the shipped rules do nothing and the logs grow until the disk is full:
    # apt installs a recommended package by default, a suggested one only when asked.
    check(fields.get("Recommends") == "logrotate" and "Suggests" not in fields,
          f"control should recommend logrotate and suggest nothing: Recommends "
          f"{fields.get('Recommends')!r}, Suggests {fields.get('Suggests')!r}")
    check(ok(["dpkg-deb", "-I", deb, "conffiles"]).split() == [CONFFILE],
          f"conffiles should list only {CONFFILE}")
    for script in ("preinst", "postinst", "prerm", "postrm"):
        check(f" {script} " not in info, f"the package has a {script} script")

    lint = run(["lintian", "--fail-on", "error,warning", deb], TOOL_TIMEOUT)
    tags = [t for t in lint.stdout.decode(errors="replace").splitlines() if t[:2] in ("E:", "W:")]
    check(lint.returncode == 0 and not tags, f"lintian: {tags or lint.stderr.decode()[-2000:]}")
    # The informational tags too: each one left is explained in the package's overrides.
    info_lint = run(["lintian", "-I", deb], TOOL_TIMEOUT)
    tags = [t for t in info_lint.stdout.decode(errors="replace").splitlines()
            if re.match(r"^[EWIXP]: ", t)]
    check(not tags, f"lintian -I: tags without an override: {tags}")
    check_hardening(deb)


def check_hardening(deb):
    """The packaged binary carries Debian's hardening: PIE, stack protector, RELRO and BIND_NOW.
    Fortify is reported but not required: no call in quillo is left for it to check."""
    with tempfile.TemporaryDirectory() as tree:
        ok(["dpkg-deb", "-x", deb, tree])
        binary = os.path.join(tree, "usr", "bin", "quillo")
        report = ok(["hardening-check", "--nofortify", "--nocfprotection", binary])
    for feature in ("Position Independent Executable", "Stack protected", "Read-only relocations",
                    "Immediate binding"):
        check(re.search(rf"^ {feature}: yes$", report, re.M), f"hardening-check: {report}")


def snapshot(root):
    paths = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            paths.add(os.path.relpath(os.path.join(folder, name), root))
    return paths


def dpkg(root, admin, log, *args):
    cmd = ["dpkg", f"--root={root}", f"--admindir={admin}", f"--log={log}", "--force-depends"]
    if os.geteuid() != 0:
        cmd.append("--force-not-root")
    return ok(cmd + list(args))


def status(admin):
    done = run(["dpkg-query", f"--admindir={admin}", "-W", "-f", "${Status}", "quillo"],
               TOOL_TIMEOUT)
    return done.stdout.decode(errors="replace").strip() if done.returncode == 0 else "unknown"


def fetch(port):
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        for _ in range(1000):  # bounded: the server closes after one answer
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


def check_installed(root, admin, tmp):
    check(status(admin) == "install ok installed", f"dpkg status is {status(admin)!r}")
    installed = ok(["dpkg-query", f"--admindir={admin}", "-L", "quillo"]).split()
    for path in ("/usr/bin/quillo", "/lib/systemd/system/quillo.service", CONFFILE):
        check(path in installed and os.path.isfile(root + path), f"{path} was not installed")
    sections = ok(["readelf", "-S", "-W", root + "/usr/bin/quillo"])
    check(".symtab" not in sections and ".debug_info" not in sections,
          "the installed binary still has symbols or debug information")
    with open(root + "/lib/systemd/system/quillo.service", encoding="utf-8") as f:
        unit = f.read()
    check(re.search(r"^ExecStart=/usr/bin/quillo ", unit, re.M),
          "the unit does not run /usr/bin/quillo")

    site, logs = os.path.join(tmp, "www"), os.path.join(tmp, "logs")
    os.mkdir(site)
    with open(os.path.join(site, "index.html"), "wb") as f:
        f.write(PAGE)
    with Server(root + "/usr/bin/quillo", site, logs, tmp) as server:
        answer = fetch(server.port)
    check(answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"\r\n\r\n" + PAGE),
          f"the installed quillo answered {answer[:300]!r}")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source_dir, out_dir = sys.argv[1:]
    if shutil.which("make") is None:
        fail("make is not on PATH")
    os.makedirs(out_dir, exist_ok=True)
    deb, version = build_package(source_dir, out_dir)
    check_contents(deb, version)

    with tempfile.TemporaryDirectory(prefix="quillo-package-") as tmp:
        root = os.path.join(tmp, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        for sub in ("updates", "info", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "wb").close()
        log = os.path.join(tmp, "dpkg.log")
        before = snapshot(root)

        dpkg(root, admin, log, "--install", deb)
        check_installed(root, admin, tmp)

        # Removing keeps the conffile (and the folders that hold it), as policy asks.
        dpkg(root, admin, log, "--remove", "quillo")
        left = {p for p in snapshot(root) - before if not p.startswith("var/lib/dpkg/")}
        check(left == {"etc", "etc/logrotate.d", CONFFILE[1:]},
              f"after --remove, expected only {CONFFILE} left, found {sorted(left)}")
        check(status(admin) == "deinstall ok config-files", f"status after remove: {status(admin)}")

        dpkg(root, admin, log, "--purge", "quillo")
        left = {p for p in snapshot(root) - before if not p.startswith("var/lib/dpkg/")}
        check(not left, f"after --purge, left behind: {sorted(left)}")
        check(status(admin) in ("unknown", "purge ok not-installed"),
              f"status after purge: {status(admin)}")

    print(f"ok: {os.path.basename(deb)} lintian-clean, installed, served, removed and purged")
    return 0


if __name__ == "__main__":
    sys.exit(main())

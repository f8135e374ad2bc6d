#!/usr/bin/env python3
"""`make deb` builds, with debhelper, a lintian-clean package with the stripped binary, man page,
unit, logrotate conffile, copyright and changelog, which recommends logrotate. It is installed
into a throw-away Debian 12 root (mmdebstrap: dpkg, systemd and deb-systemd-helper), never into
the machine's own /etc: installing enables the unit, `systemctl enable` as the README says, the
installed quillo serves a page, removing keeps the conffile, and purging leaves the root as it
was, with no enablement link, file or folder.

usage: package_test.py SOURCE_DIR OUT_DIR"""

import os
import re
import shutil
import socket
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Server, check, fail, run  # noqa: E402

BUILD_TIMEOUT = 240
ROOT_TIMEOUT = 300
TOOL_TIMEOUT = 60
IO_TIMEOUT = 5.0
CONFFILE = "/etc/logrotate.d/quillo"
UNIT = "/lib/systemd/system/quillo.service"
# Every file in the package with its mode; directories are checked for mode and owner only.
FILES = {
    "/usr/bin/quillo": "-rwxr-xr-x",
    "/usr/share/man/man1/quillo.1.gz": "-rw-r--r--",
    "/usr/share/doc/quillo/copyright": "-rw-r--r--",
    "/usr/share/doc/quillo/changelog.gz": "-rw-r--r--",
    "/usr/share/lintian/overrides/quillo": "-rw-r--r--",
    UNIT: "-rw-r--r--",
    CONFFILE: "-rw-r--r--",
}
ENABLED = "/etc/systemd/system/multi-user.target.wants/quillo.service"
# What the throw-away root holds besides dpkg; quillo's own dependencies are all in it, so dpkg
# needs no --force-depends.
ROOT_PACKAGES = "systemd,init-system-helpers,libstdc++6"
# dpkg's own journal of what it did, the one path the round trip may add.
DPKG_LOG = "var/log/dpkg.log"
PAGE = b"<!DOCTYPE html><title>packaged</title>\n"


def ok(cmd, timeout=TOOL_TIMEOUT, **kwargs):
    done = run(cmd, timeout, **kwargs)
    check(done.returncode == 0, f"{' '.join(cmd)} exited {done.returncode}: "
          f"{(done.stdout + done.stderr).decode(errors='replace')[-2000:]}")
    return done.stdout.decode(errors="replace")


def build_package(source_dir, out_dir):
    ok([os.path.join(source_dir, "scripts", "install-deps"), "--build-only", "dpkg-dev",
        "debhelper", "lintian", "devscripts", "mmdebstrap"], timeout=BUILD_TIMEOUT)
    # A fresh make: no variables or jobserver inherited from a `make test` that started ctest.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    # DEB_DIR relative to the source tree, as a user would give it.
    deb_dir = os.path.relpath(os.path.join(out_dir, "deb"), source_dir)
    out = ok(["make", "-s", "-C", source_dir, "deb", f"DEB_DIR={deb_dir}", "JOBS=2"],
             timeout=BUILD_TIMEOUT, env=env)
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
    check(not any(p == "/srv" or p.startswith("/srv/") for p in listed),
          "the package ships something below /srv, which belongs to the site")
    check_scripts(deb)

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


def check_scripts(deb):
    """debhelper's maintainer scripts: started on install, restarted on upgrade, stopped before
    removal (only where systemd runs, which a chroot has not: these lines are all that shows)."""
    with tempfile.TemporaryDirectory() as control:
        ok(["dpkg-deb", "-e", deb, control])
        scripts = {}
        for name in ("postinst", "prerm", "postrm"):
            check(os.path.exists(os.path.join(control, name)), f"the package has no {name}")
            with open(os.path.join(control, name), encoding="utf-8") as f:
                scripts[name] = f.read()
    for name, line in (("postinst", "_dh_action=restart"), ("postinst", "_dh_action=start"),
                       ("postinst", "deb-systemd-invoke $_dh_action 'quillo.service'"),
                       ("prerm", "deb-systemd-invoke stop 'quillo.service'"),
                       ("postrm", "deb-systemd-helper purge 'quillo.service'")):
        check(line in scripts[name], f"{name} lacks {line!r}:\n{scripts[name]}")


def sources():
    """The machine's own apt sources, which the throw-away root is made from."""
    found = [os.path.join("/etc/apt", "sources.list")]
    folder = "/etc/apt/sources.list.d"
    if os.path.isdir(folder):
        found += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                  if n.endswith((".list", ".sources"))]
    return [f for f in found if os.path.isfile(f)]


def snapshot(root):
    paths = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            paths.add(os.path.relpath(os.path.join(folder, name), root))
    return paths


def chroot(root, *args):
    return ok(["chroot", root] + list(args))


def status(root):
    done = run(["chroot", root, "dpkg-query", "-W", "-f", "${Status}", "quillo"], TOOL_TIMEOUT)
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


def check_installed(root, tmp):
    check(status(root) == "install ok installed", f"dpkg status is {status(root)!r}")
    installed = chroot(root, "dpkg-query", "-L", "quillo").split()
    for path in ("/usr/bin/quillo", UNIT, CONFFILE):
        check(path in installed and os.path.isfile(root + path), f"{path} was not installed")
    check(os.path.islink(root + ENABLED) and os.readlink(root + ENABLED) == UNIT,
          f"installing did not enable the unit ({ENABLED})")
    sections = ok(["readelf", "-S", "-W", root + "/usr/bin/quillo"])
    check(".symtab" not in sections and ".debug_info" not in sections,
          "the installed binary still has symbols or debug information")
    with open(root + UNIT, encoding="utf-8") as f:
        unit = f.read()
    check(re.search(r"^ExecStart=/usr/bin/quillo ", unit, re.M),
          "the unit does not run /usr/bin/quillo")
    check(re.search(r"^ConditionPathIsDirectory=/srv/www$", unit, re.M),
          "the unit would start before the site is there")
    check(not os.path.lexists(root + "/srv/www"), "installing made /srv/www")

    site, logs = os.path.join(tmp, "www"), os.path.join(tmp, "logs")
    os.mkdir(site)
    with open(os.path.join(site, "index.html"), "wb") as f:
        f.write(PAGE)
    with Server(root + "/usr/bin/quillo", site, logs, tmp) as server:
        answer = fetch(server.port)
    check(answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"\r\n\r\n" + PAGE),
          f"the installed quillo answered {answer[:300]!r}")


def round_trip(deb, tmp):
    """Install, enable, remove and purge in a throw-away root; nothing may be left."""
    root = os.path.join(tmp, "root")
    ok(["mmdebstrap", "--quiet", "--mode=root", "--variant=essential",
        f"--include={ROOT_PACKAGES}", "bookworm", root] + sources(), timeout=ROOT_TIMEOUT)
    try:
        before = snapshot(root)
        inside = "/tmp/" + os.path.basename(deb)
        shutil.copy(deb, root + inside)
        chroot(root, "dpkg", "--install", inside)
        os.unlink(root + inside)
        check_installed(root, tmp)
        # The README's step; starting (--now) needs a booted systemd, which a chroot has not.
        chroot(root, "systemctl", "enable", "quillo")

        # Removing keeps the conffile, as policy asks, and the enablement until the purge.
        chroot(root, "dpkg", "--remove", "quillo")
        check(status(root) == "deinstall ok config-files", f"status after remove: {status(root)}")
        check(os.path.isfile(root + CONFFILE) and not os.path.lexists(root + UNIT)
              and not os.path.lexists(root + "/usr/bin/quillo"),
              "after --remove, the conffile should stay and the unit and binary go")

        chroot(root, "dpkg", "--purge", "quillo")
        check(status(root) in ("unknown", "purge ok not-installed"),
              f"status after purge: {status(root)}")
        left = snapshot(root) - before - {DPKG_LOG}
        check(not left, f"after --purge, left behind: {sorted(left)}")
        gone = before - snapshot(root)
        check(not gone, f"the round trip removed what was there before: {sorted(gone)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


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

    # The round trip runs chroot and mmdebstrap's root mode, which need root.
    if os.geteuid() != 0:
        print("skipped: not root: no throw-away root to install into (chroot)")
        return 0
    with tempfile.TemporaryDirectory(prefix="quillo-package-", dir=out_dir) as tmp:
        round_trip(deb, tmp)

    print(f"ok: {os.path.basename(deb)} lintian-clean, installed, served, enabled, removed and "
          "purged leaving nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())

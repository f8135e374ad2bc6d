#!/usr/bin/env python3
"""`make image` builds quillo's image, and a real container engine (Podman) runs it as its users
do: a site mounted read-only at /srv, a read-only root, no capabilities. A page, a 404 and a
10 MiB file come back byte for byte as from the same binary run directly, and `podman logs`
shows the same access and error records; the server runs as user 65534 under tini, which ends it
on `podman stop` within a second; with a folder mounted over the log folder the records go to
files. The engine's storage and state live in this test's folder, and everything it made is
removed at the end, also on failure.

Where the engine's defaults cannot run a container (a default open-files limit above what this
machine allows), the test says so and runs with the runc runtime and no default limits, through
a CONTAINERS_CONF file of its own; it skips, saying why, only where neither runs one.

usage: image_test.py SOURCE_DIR OUT_DIR"""

import os
import re
import shutil
import socket
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import RECORD, Server, check, fail, free_port, run  # noqa: E402

BUILD_TIMEOUT = 400
ENGINE_TIMEOUT = 60
IO_TIMEOUT = 10.0
START_TIMEOUT = 10.0
# The requests, as a client with fixed headers sends them, so that the records compare too.
# The long one's records, of some 200 KB each, pass the engine's pipes far above PIPE_BUF.
PATHS = ("/", "/missing.html", "/big.bin", "/" + "long" * 50000)
PAGE = b"<!DOCTYPE html><title>in a container</title>\n"
BIG = bytes(range(256)) * (10 * 1024 * 1024 // 256)
STOPPED_BY_TERM = 143  # 128 + SIGTERM: tini passed the signal on; SIGKILL after the grace is 137


class Engine:
    """podman with storage, state and configuration of this test's own."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.conf = os.path.join(tmp, "containers.conf")
        self.storage = os.path.join(tmp, "storage.conf")
        with open(self.storage, "w", encoding="utf-8") as f:
            # vfs: plain folders, no mounts left to undo when the folder goes.
            f.write(f'[storage]\ndriver = "vfs"\ngraphroot = "{tmp}/graph"\n'
                    f'runroot = "{tmp}/run"\n')
        self.runtime = []
        self.write_conf("")

    def write_conf(self, containers):
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f'{containers}[engine]\ntmp_dir = "{self.tmp}/libpod"\n'
                    f'events_logger = "none"\n')

    def env(self):
        env = dict(os.environ, CONTAINERS_CONF=self.conf, CONTAINERS_STORAGE_CONF=self.storage)
        # A fresh make: no variables or jobserver inherited from a `make test` that started ctest.
        return {k: v for k, v in env.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}

    def podman(self, *args, timeout=ENGINE_TIMEOUT):
        return run(["podman"] + list(args), timeout, env=self.env())

    def ok(self, *args, timeout=ENGINE_TIMEOUT):
        done = self.podman(*args, timeout=timeout)
        check(done.returncode == 0, f"podman {' '.join(args)} exited {done.returncode}: "
              f"{done.stderr.decode(errors='replace')[-2000:]}")
        return done.stdout.decode(errors="replace")

    def run_args(self, image, name, *extra):
        return ["run", "-d", "--name", name] + self.runtime + list(extra) + [image]

    def choose(self, image):
        """Runs `quillo --help` in the image with the defaults, else with runc and no default
        limits; returns why neither could, or None."""
        done = self.podman(*(["run", "--rm"] + self.runtime + [image, "--help"]))
        if done.returncode == 0:
            return None
        why = done.stderr.decode(errors="replace").strip().splitlines()[-1:]
        print(f"note: the engine's defaults cannot run a container here ({' '.join(why)}): "
              "using --runtime runc and default_ulimits = [] (CONTAINERS_CONF)", flush=True)
        self.write_conf("[containers]\ndefault_ulimits = []\n")
        self.runtime = ["--runtime", "runc"]
        done = self.podman(*(["run", "--rm"] + self.runtime + [image, "--help"]))
        if done.returncode == 0:
            return None
        return done.stderr.decode(errors="replace").strip()[-500:]


def fetch(port, path):
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: image-test\r\n"
               "Connection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(request)
        data = b""
        for _ in range(100000):  # bounded: the server closes after one answer
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    # The date is the one part that may differ between two servers.
    return re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: -\r\n", data, count=1)


def dechunked(answer):
    """The body of a chunked answer."""
    rest = answer.split(b"\r\n\r\n", 1)[1]
    body = b""
    for _ in range(len(rest)):  # bounded: each turn takes at least one chunk line
        size_line, rest = rest.split(b"\r\n", 1)
        size = int(size_line, 16)
        if size == 0:
            return body
        body, rest = body + rest[:size], rest[size + 2:]
    fail("the chunked body does not end")


def listening(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1.0):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def undated(records):
    """Access records without their time field, which is all that may differ."""
    out = []
    for line in records:
        match = RECORD.match(line)
        check(match is not None, f"not a combined-format record: {line!r}")
        out.append(line.replace(f"[{match.group(4)}]", "[-]", 1))
    return out


def lines(data):
    return data.decode(errors="replace").splitlines()


def direct(binary, site, tmp):
    """What the binary run directly answers and logs."""
    logs = os.path.join(tmp, "direct-logs")
    with Server(binary, site, logs, tmp) as server:
        answers = [fetch(server.port, p) for p in PATHS]
    with open(os.path.join(logs, "access.log"), "rb") as f:
        access = lines(f.read())
    with open(os.path.join(logs, "error.log"), "rb") as f:
        errors = lines(f.read())
    return answers, access, errors


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source_dir, out_dir = sys.argv[1:]
    if os.geteuid() != 0:
        print("skipped: not root: the image's root is made by mmdebstrap's root mode")
        return 0
    if shutil.which("make") is None:
        fail("make is not on PATH")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="quillo-image-", dir=out_dir) as tmp:
        engine = Engine(tmp)
        image = f"localhost/quillo-image-test:{os.getpid()}"
        try:
            check_image(engine, image, source_dir, out_dir, tmp)
        finally:
            engine.podman("rm", "-f", "-a")
            engine.podman("rmi", "-f", "-a")
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


def check_image(engine, image, source_dir, out_dir, tmp):
    release = os.path.join(out_dir, "release")
    done = run(["make", "-s", "-C", source_dir, "image", f"RELEASE_DIR={release}",
                f"IMAGE_DIR={os.path.join(tmp, 'build')}", f"IMAGE={image}", "JOBS=2"],
               BUILD_TIMEOUT, env=engine.env())
    check(done.returncode == 0, f"make image exited {done.returncode}: "
          f"{(done.stdout + done.stderr).decode(errors='replace')[-3000:]}")
    built = done.stdout.decode().strip().splitlines()[-1].split()
    check(built[0] == image and built[1].startswith("sha256:"), f"make image printed {built}")
    config = engine.ok("image", "inspect", "--format",
                       "{{json .Config.Entrypoint}} {{json .Config.Cmd}} {{.Config.User}} "
                       "{{.Config.WorkingDir}}", image).strip()
    check(config == '["/usr/bin/tini","--","/usr/bin/quillo"] ["-p","8040","-l",'
          '"/var/log/quillo"] 65534:65534 /srv', f"image configuration: {config}")
    why = engine.choose(image)
    if why is not None:
        print(f"skipped: podman runs no container here, even with runc and no limits: {why}")
        return

    site = os.path.join(tmp, "site")
    os.mkdir(site)
    for name, body in (("index.html", PAGE), ("big.bin", BIG)):
        with open(os.path.join(site, name), "wb") as f:
            f.write(body)
    answers, access, errors = direct(os.path.join(release, "quillo"), site, tmp)
    check(len(access) == len(PATHS) and len(errors) == 2,
          f"direct run logged {len(access)} records and {len(errors)} error lines")

    # The host's network, so that the records name the same client; -p replaces the CMD's port
    # and, as CMD is replaced whole, -l names the log folder again.
    port = free_port()
    name = "quillo-image-test"
    engine.ok(*engine.run_args(image, name, "--network", "host", "--read-only", "--cap-drop=all",
                               "-v", f"{site}:/srv:ro"), "-p", str(port), "-l", "/var/log/quillo")
    check(listening(port, time.monotonic() + START_TIMEOUT),
          f"the container did not listen on {port}: {engine.podman('logs', name).stderr!r}")
    got = [fetch(port, p) for p in PATHS]
    for path, want, have in zip(PATHS, answers, got):
        check(have == want, f"{path}: the container answered {have[:300]!r}, directly "
              f"{want[:300]!r} ({len(have)} and {len(want)} bytes)")
    check(dechunked(got[2]) == BIG, "the 10 MiB file did not arrive whole")

    inspect = engine.ok("inspect", "--format", "{{.State.Pid}} {{.HostConfig.ReadonlyRootfs}}",
                        name).split()
    check(inspect[1] == "true", f"the root is not read-only: {inspect}")
    top = engine.ok("top", name, "user", "comm").split()[2:]
    check(top == ["nobody", "tini", "nobody", "quillo"], f"podman top: {top}")
    with open(f"/proc/{inspect[0]}/status", encoding="utf-8") as f:
        status = f.read()
    check(re.search(r"^Uid:\s+65534\s", status, re.M)
          and re.search(r"^CapEff:\s+0+$", status, re.M),
          f"PID 1 of the container is not user 65534 without capabilities: {status}")

    # Every record on the container's output, in the order written.
    logs = engine.podman("logs", name)
    check(undated(lines(logs.stdout)) == undated(access),
          f"podman logs shows {[r[:200] for r in lines(logs.stdout)]}, the direct run logged "
          f"{[r[:200] for r in access]}")
    said = lines(logs.stderr)
    check(len(said) == 3 and said[0].endswith(f"Server started on port {port}") and
          said[1:] == errors, f"the container's standard error: {[e[:200] for e in said]}, "
          f"error.log: {[e[:200] for e in errors]}")

    # tini passes SIGTERM on: podman's grace of 1 s is not used up, nothing is killed.
    engine.ok("stop", "--time", "1", name)
    code = engine.ok("inspect", "--format", "{{.State.ExitCode}}", name).strip()
    check(code == str(STOPPED_BY_TERM), f"podman stop ended the container with {code}, not by "
          f"SIGTERM ({STOPPED_BY_TERM})")
    engine.ok("rm", name)

    # A folder mounted over the log folder gets the records as files.
    logs_dir = os.path.join(tmp, "container-logs")
    os.mkdir(logs_dir)
    os.chmod(logs_dir, 0o777)
    engine.ok(*engine.run_args(image, name, "--network", "host", "--read-only", "--cap-drop=all",
                               "-v", f"{site}:/srv:ro", "-v", f"{logs_dir}:/var/log/quillo"),
              "-p", str(port), "-l", "/var/log/quillo")
    check(listening(port, time.monotonic() + START_TIMEOUT), "the second container did not listen")
    fetch(port, "/")
    engine.ok("stop", "--time", "1", name)
    with open(os.path.join(logs_dir, "access.log"), "rb") as f:
        filed = lines(f.read())
    check(undated(filed) == undated(access[:1]), f"the mounted log folder holds {filed}")
    engine.ok("rm", name)
    print(f"ok: {image} {built[1]} served, logged and stopped as the binary run directly")


if __name__ == "__main__":
    sys.exit(main())

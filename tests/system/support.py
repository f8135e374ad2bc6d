"""Shared pieces of the system tests: failing with a message, running quillo on a free loopback
port in a temporary folder, running client programs under a deadline, reading access.log.

Every wait is bounded, and every process started here is stopped by its PID."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

START_TIMEOUT = 10.0
STOP_TIMEOUT = 3.0
START_ATTEMPTS = 5

# One NCSA combined record as quillo writes it: quoted fields escape " and \ with a backslash.
QUOTED = r'"((?:[^"\\]|\\.)*)"'
RECORD = re.compile(
    r"^(\S+) (\S+) (\S+) \[([^\]]+)\] " + QUOTED + r" (\d{3}) (\d+) " + QUOTED + " " + QUOTED + "$"
)
FIELDS = ("remote", "ident", "user", "time", "request", "status", "bytes", "referer", "agent")

# Environment for client programs: no proxy may stand between them and the loopback server.
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


def fail(message):
    """Ends the test with a non-zero status; `finally` blocks still run and stop processes."""
    print(f"FAIL: {message}", file=sys.stderr, flush=True)
    raise SystemExit(1)


def check(condition, message):
    if not condition:
        fail(message)


def client_env():
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    env["no_proxy"] = env["NO_PROXY"] = "*"
    return env


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def read_to_end(sock, limit=1 << 20):
    """What `sock` receives until the peer closes (at most about `limit` bytes)."""
    data = b""
    while len(data) < limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def wait_listening(port, proc, what, output, host="127.0.0.1"):
    """Until `proc` accepts connections on host:port; fails with the end of its `output` file
    once it has exited, or at the deadline."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            with open(output, "rb") as f:
                said = f.read()[-2000:].decode(errors="replace")
            fail(f"{what} exited with status {proc.returncode} before listening: {said}")
        if can_connect(port, host):
            return
        time.sleep(0.05)
    fail(f"{what} did not listen on {host}:{port} within {START_TIMEOUT} s")


class Processes:
    """Everything a test starts, by name, stopped by PID at the end, also on failure. Each runs
    in a session of its own, whose process group has its PID, so that a stop that has to kill
    also ends what it forked (nginx's workers). Each writes its output to `tmp`/NAME.out."""

    def __init__(self, tmp):
        self.tmp, self.procs = tmp, {}

    def output(self, name):
        return os.path.join(self.tmp, f"{name}.out")

    def start(self, name, cmd, cwd=None):
        with open(self.output(name), "ab") as out:
            self.procs[name] = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                                                stdout=out, stderr=subprocess.STDOUT,
                                                start_new_session=True)
        return self.procs[name]

    def stop(self, name, sig=signal.SIGTERM):
        proc = self.procs.pop(name, None)
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(STOP_TIMEOUT)

    def stop_all(self):
        for name in list(self.procs):
            self.stop(name)


class Server:
    """quillo serving `root`, logging into `log_dir`, on a free port; use as a context manager."""

    def __init__(self, binary, root, log_dir, output_dir):
        self.binary = binary
        self.root = root
        self.log_dir = log_dir
        self.output_dir = output_dir
        self.proc = None
        self.port = None

    def __enter__(self):
        for attempt in range(START_ATTEMPTS):
            port = free_port()
            err_path = os.path.join(self.output_dir, f"quillo-{attempt}.stderr")
            with open(err_path, "wb") as err, open(os.devnull, "rb") as null:
                self.proc = subprocess.Popen(
                    [self.binary, "-p", str(port), "-l", self.log_dir],
                    cwd=self.root, stdin=null, stdout=subprocess.DEVNULL, stderr=err,
                )
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and self.proc.poll() is None:
                if can_connect(port):
                    self.port = port
                    return self
                time.sleep(0.05)
            # The port may have been taken in between: the server then exits; try another.
            self.stop()
            with open(err_path, "rb") as err:
                last_error = err.read().decode(errors="replace").strip()
        fail(f"quillo did not start listening after {START_ATTEMPTS} tries; stderr: {last_error!r}")

    def __exit__(self, *exc):
        self.stop()
        return False

    def url(self, path="/", host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def stop(self):
        proc, self.proc = self.proc, None
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(STOP_TIMEOUT)


def run(cmd, timeout, **kwargs):
    """Runs `cmd` in its own process group, killed whole at the deadline. Returns the
    CompletedProcess with bytes stdout and stderr; fails the test on a time-out."""
    proc = subprocess.Popen(
        cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True, **kwargs,
    )
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        out, err = b"", b""
        timed_out = True
    else:
        timed_out = False
    finally:
        # Helpers the program left behind (a browser's renderers) share its process group.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if proc.poll() is None:
            proc.wait(STOP_TIMEOUT)
    if timed_out:
        fail(f"{cmd[0]} did not finish within {timeout} s: {' '.join(cmd)}")
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)



GOACCESS_TIMEOUT = 60


def goaccess_report(log, tmp):
    """GoAccess's JSON report of a combined-format log, read back; fails the test when GoAccess
    does not make one."""
    report = os.path.join(tmp, "report.json")
    done = run(["goaccess", "--no-global-config", "--log-format=COMBINED", "-o", report, log],
               GOACCESS_TIMEOUT)
    check(done.returncode == 0 and os.path.exists(report),
          f"goaccess exited {done.returncode}: {done.stderr.decode(errors='replace')[-2000:]}")
    with open(report, encoding="utf-8") as f:
        return json.load(f)

def read_records(path):
    """The access log's records as dicts of FIELDS; fails on a line that is not a record."""
    if not os.path.exists(path):
        return []
    records = []
    with open(path, "rb") as f:
        for number, raw in enumerate(f.read().split(b"\n")[:-1], 1):
            line = raw.decode("utf-8", errors="replace")
            match = RECORD.match(line)
            check(match is not None, f"{path}:{number} is not a combined-format record: {line!r}")
            records.append(dict(zip(FIELDS, match.groups())))
    return records


#!/usr/bin/env python3
"""A cluster in network namespaces: three quillo nodes on a bridge, HAProxy in front (the whole
configuration of docs/deploying.md), the client in a namespace of its own: wrk with 64
connections, each sending its next request as soon as the last one is answered. Against a
baseline of the same run, the test measures per second what three faults cost the site: a node
whose quillo is killed and restarted, a node cut off by nftables and healed, and a node whose
link drops 5 % of its packets; the last one also through HAProxy with the recipe the docs gave
before, to compare the latency. Then docs/examples/rolling-deploy.sh, run as it stands, moves
every node to a second version of the site under the same load: no request may fail, and every
body must be exactly one version's file. Every request HAProxy answered without a retry has a
record in exactly one node's access log, and GoAccess reads the merged logs without an invalid
line. Last, the per-address connection limit of docs/deploying.md refuses one client address
beyond its limit while another is still served.

Needs root (network namespaces, a bridge, veth pairs, nftables) and wrk; skipped otherwise.

usage: cluster_test.py QUILLO_BINARY SOURCE_DIR"""

import ctypes
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (STOP_TIMEOUT, Processes, check, fail, goaccess_report,  # noqa: E402
                     read_records, read_to_end, run, wait_listening)

RUN = os.getpid()  # in every namespace and link name, so that runs side by side never meet
NODES = {"q1": "10.77.0.11", "q2": "10.77.0.12", "q3": "10.77.0.13"}
BALANCER = "10.77.0.2"
CLIENTS = ("10.77.0.100", "10.77.0.101")
PREFIX = 24
PORT = 8080
FRONT_PORT = 80
OLD_PORT = 81            # where the previous recipe listens while it is measured
HEALTH = "/health.txt"
PAGE = "/page.txt"
# Two versions of the site, the page of each one easy to tell from the other's, byte for byte.
VERSIONS = {v: {"health.txt": b"up\n",
                "page.txt": "".join(f"version {v} of the cluster's page, line {i}\n"
                                    for i in range(16)).encode()}
            for v in (1, 2)}
# The documented stats socket, the one path the test changes in the documented configuration.
DOC_SOCKET = "/run/haproxy/admin.sock"

CMD_TIMEOUT = 20
STATE_TIMEOUT = 15.0     # for HAProxy to mark a node down or up
POLL = 0.05              # the statistics socket is read this often
CONNECTIONS = 64         # wrk's connections, each one request at a time
WRK_THREADS = 2
WRK_TIMEOUT = "10s"      # wrk counts a request slower than this as failed


def pick_cores():
    """Cores for HAProxy's one thread, wrk's two and each quillo: the last six this process may
    use, leaving the first ones (where the benchmark puts its servers and clients) to the others'
    work. A machine with fewer than eight cores gets no pinning: every process shares them all."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 8:
        return None, None, (None, None, None)
    lb, w1, w2, n1, n2, n3 = (str(c) for c in cores[-6:])
    return lb, f"{w1},{w2}", (n1, n2, n3)


LB_CPU, WRK_CPUS, NODE_CPUS = pick_cores()
BASELINE_SECONDS = 6
LOSS_SECONDS = 8
ROLLOUT_TIMEOUT = 90     # the whole rolling deploy, three nodes
LIMIT = 20               # the connection limit of the nftables recipe in docs/deploying.md
# The targets, against the same run's baseline throughput and the previous recipe's p99.
PARTITION_MIN_SHARE = 0.5
LOSS_MIN_SHARE = 0.8
LOSS_P99_SHARE = 0.5
KILL_DETECT = 1.0        # seconds until a killed node is out of rotation

# The recipe docs/deploying.md gave before it was changed for gray failures, on OLD_PORT: under
# packet loss on one node the new one's p99 is measured against this one's in the same run.
OLD_RECIPE = f"""\
global
    nbthread 1
    log stdout format raw local0
    stats socket {{socket}} mode 600 level admin

defaults
    mode http
    log global
    option httplog
    timeout connect 500ms
    timeout client 30s
    timeout server 2s
    timeout check 500ms
    option redispatch 1
    retries 3
    retry-on conn-failure empty-response response-timeout

frontend web
    bind :{OLD_PORT}
    capture request header User-Agent len 64
    default_backend quillos

backend quillos
    balance roundrobin
    http-reuse always
    option httpchk
    http-check send meth GET uri /health.txt ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
    default-server check inter 300ms fall 2 rise 2
    server q1 10.77.0.11:8080
    server q2 10.77.0.12:8080
    server q3 10.77.0.13:8080
"""

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def skip(reason):
    # CTest is told by SKIP_REGULAR_EXPRESSION (tests/system/CMakeLists.txt).
    print(f"skipped: {reason}", flush=True)
    sys.exit(0)


def sh(cmd, timeout=CMD_TIMEOUT, ok=True, stdin_text=None):
    """Runs a command; fails the test when it exits non-zero and `ok` is asked for."""
    if stdin_text is None:
        done = run(cmd, timeout)
    else:
        done = subprocess.run(cmd, input=stdin_text.encode(), capture_output=True,
                              timeout=timeout)
    if ok and done.returncode != 0:
        fail(f"{' '.join(cmd)} exited {done.returncode}: "
             f"{done.stderr.decode(errors='replace').strip()[-1000:]}")
    return done


def enter_netns(path):
    """Moves the calling thread (and the threads it starts later) into a network namespace."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            fail(f"setns({path}): {os.strerror(ctypes.get_errno())}")
    finally:
        os.close(fd)


def probe():
    """Skips the test where namespaces, bridges, veth pairs or nftables cannot be had."""
    if os.geteuid() != 0:
        skip("needs root for network namespaces, a bridge, veth pairs and nftables")
    for tool in ("ip", "nft", "haproxy", "goaccess", "wrk", "socat", "curl", "taskset"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            skip(f"{tool} is not installed (scripts/install-deps installs it)")
    a, b = f"qc{RUN}-pa", f"qc{RUN}-pb"
    try:
        steps = [["ip", "netns", "add", a], ["ip", "netns", "add", b],
                 ["ip", "-n", a, "link", "add", f"qb{RUN}", "type", "bridge"],
                 ["ip", "-n", a, "link", "add", f"qv{RUN}", "type", "veth", "peer", "name",
                  f"qe{RUN}", "netns", b],
                 ["ip", "netns", "exec", b, "nft", "add", "table", "inet", "probe"]]
        for step in steps:
            done = run(step, CMD_TIMEOUT)
            if done.returncode != 0:
                skip(f"{' '.join(step)}: {done.stderr.decode(errors='replace').strip()}")
    finally:
        for ns in (b, a):
            run(["ip", "netns", "del", ns], CMD_TIMEOUT)


def in_ns(ns, cmd, cpu=None):
    """`cmd` run in network namespace `ns` (on core `cpu`): `taskset` and `ip netns exec` exec
    the program itself, so the PID that Processes keeps is the program's."""
    return (["taskset", "-c", cpu] if cpu else []) + ["ip", "netns", "exec", ns, *cmd]


def doc_block(source_dir, language, after_heading):
    """The first fenced block of `language` below a heading of docs/deploying.md."""
    with open(os.path.join(source_dir, "docs", "deploying.md"), encoding="utf-8") as f:
        text = f.read()
    at = text.find(after_heading)
    check(at >= 0, f"docs/deploying.md has no heading {after_heading!r}")
    match = re.compile(rf"^```{language}\n(.*?)^```", re.S | re.M).search(text, at)
    check(match is not None, f"docs/deploying.md has no {language} block below {after_heading!r}")
    return match.group(1)


def cluster_config(source_dir, socket_path):
    """The documented configuration as it stands; only the stats socket's path is the test's."""
    config = doc_block(source_dir, "haproxy", "## Scaling out: a cluster behind HAProxy")
    check(config.startswith("global\n"), "the cluster's HAProxy block does not start with global")
    for line in ("log stdout format raw", f"stats socket {DOC_SOCKET} ", "bind :80\n"):
        check(line in config, f"the cluster's HAProxy block has no {line.strip()!r}")
    for name, address in NODES.items():
        check(f"server {name} {address}:{PORT}" in config,
              f"the documented backend has no line for {name} at {address}:{PORT}")
    return config.replace(f"stats socket {DOC_SOCKET} ", f"stats socket {socket_path} ")


LOADS = []  # every wrk started, stopped by its PID at the end, also on failure


class Load:
    """wrk in the client namespace (the calling thread's), CONNECTIONS connections through HAProxy
    to PAGE for `seconds` (or until `stop`), every body checked against the `versions` allowed."""

    def __init__(self, tmp, tag, port, versions, seconds):
        self.tag, self.tmp = tag, tmp
        self.out_path = os.path.join(tmp, f"wrk-{tag}.out")
        bodies = []
        for v in versions:
            path = os.path.join(tmp, f"page-{v}.txt")
            with open(path, "wb") as f:
                f.write(VERSIONS[v]["page.txt"])
            bodies.append(path)
        env = dict(os.environ, TAG=tag, BODIES=":".join(bodies))
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cluster_load.lua")
        pin = ["taskset", "-c", WRK_CPUS] if WRK_CPUS else []
        cmd = pin + ["wrk", "-t", str(WRK_THREADS), "-c", str(CONNECTIONS), "-d", f"{seconds}s",
                     "--timeout", WRK_TIMEOUT, "-s", script, f"http://{BALANCER}:{port}{PAGE}"]
        self.seconds = seconds
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        LOADS.append(self)

    def stop(self):
        """Stops wrk early; it prints its figures as at the end of its time."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(STOP_TIMEOUT)

    def wait(self):
        try:
            self.proc.wait(self.seconds + 20)
        except subprocess.TimeoutExpired:
            self.kill()
            fail(f"wrk for {self.tag} did not finish")
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.per_second, self.total, self.errors = {}, None, {}
        for line in text.splitlines():
            words = line.split()
            if words[:1] == ["second"]:
                at, version = (int(x) for x in words[1].split(":"))
                self.per_second.setdefault(at, {})[version] = int(words[2])
            elif words[:1] == ["total"]:
                self.total = int(words[1])
                self.errors = {words[i]: int(words[i + 1]) for i in range(2, len(words), 2)}
        check(self.total is not None, f"wrk for {self.tag} printed no figures: {text[-1500:]}")
        return self

    def full_seconds(self):
        """(second, responses by version) of every whole second of the run: not the first or
        the last, which wrk only had part of."""
        seconds = sorted(self.per_second)[1:-1]
        return [(s, self.per_second[s]) for s in seconds]

    def rates(self):
        return [sum(n.values()) for _, n in self.full_seconds()]

    def failed(self):
        bad = sum(n.get(0, 0) for n in self.per_second.values())
        return bad + sum(self.errors.values()) - self.errors.get("status", 0)

    def good(self):
        return sum(n for ns in self.per_second.values() for v, n in ns.items() if v != 0)

    def describe(self, marks=None):
        """Per second: the responses (in thousands), a mark where something happened."""
        marks = marks or {}
        cells = []
        for s, n in self.full_seconds():
            cell = f"{sum(n.values()) / 1000:.1f}k"
            if len(n) > 1 or 0 in n:
                cell += "(" + "/".join(f"{'bad' if v == 0 else f'v{v}'} {c}"
                                       for v, c in sorted(n.items())) + ")"
            mark = "+".join(m for at, m in marks.items() if int(at) == s)
            cells.append(cell + (f" <{mark}" if mark else ""))
        return " ".join(cells)


class Net:
    """The namespaces and links of one run; `remove` deletes whatever was made, in any state."""

    def __init__(self):
        self.made = []
        self.bridge_ns = f"qc{RUN}-br"
        self.bridge = f"qb{RUN}"

    def ns(self, name):
        return f"qc{RUN}-{name}"

    def add_ns(self, name):
        ns = self.ns(name)
        sh(["ip", "netns", "add", ns])
        self.made.append(ns)
        sh(["ip", "-n", ns, "link", "set", "lo", "up"])
        return ns

    def build(self, members):
        """members: namespace name -> its addresses. The bridge lives in a namespace of its own,
        each member hangs on it by a veth pair made inside that namespace: the machine's own
        namespace gains no interface, address or route, and no member has a default route."""
        self.made.append(self.bridge_ns)
        sh(["ip", "netns", "add", self.bridge_ns])
        sh(["ip", "-n", self.bridge_ns, "link", "add", self.bridge, "type", "bridge"])
        sh(["ip", "-n", self.bridge_ns, "link", "set", self.bridge, "up"])
        for name, addresses in members.items():
            ns = self.add_ns(name)
            port, inside = f"qv{RUN}{name}", f"qe{RUN}"
            sh(["ip", "-n", self.bridge_ns, "link", "add", port, "type", "veth",
                "peer", "name", inside, "netns", ns])
            sh(["ip", "-n", self.bridge_ns, "link", "set", port, "master", self.bridge, "up"])
            for address in addresses:
                sh(["ip", "-n", ns, "addr", "add", f"{address}/{PREFIX}", "dev", inside])
            sh(["ip", "-n", ns, "link", "set", inside, "up"])

    def nft(self, name, ruleset):
        sh(["ip", "netns", "exec", self.ns(name), "nft", "-f", "-"], stdin_text=ruleset)

    def remove(self):
        for ns in reversed(self.made):
            run(["ip", "netns", "del", ns], CMD_TIMEOUT)
        self.made = []


class States:
    """Reads HAProxy's statistics socket every POLL seconds and keeps each node's state changes
    with the time they were first seen."""

    def __init__(self, path):
        self.path, self.current, self.changes = path, {}, []
        self.stop, self.lock = threading.Event(), threading.Lock()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def read(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2.0)
            s.connect(self.path)
            s.sendall(b"show stat\n")
            data = read_to_end(s)
        lines = data.decode().splitlines()
        columns = lines[0].lstrip("# ").split(",")
        states = {}
        for line in lines[1:]:
            row = dict(zip(columns, line.split(",")))
            if row.get("pxname") == "quillos" and row.get("svname") in NODES:
                states[row["svname"]] = row["status"].split(" ")[0]  # "UP 1/2" is still up
        return states

    def loop(self):
        deadline = time.monotonic() + 300  # longer than the whole test may take
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                states = self.read()
            except OSError:
                states = {}
            now = time.monotonic()
            with self.lock:
                for node, state in states.items():
                    if self.current.get(node) != state:
                        self.changes.append((now, node, state))
                        self.current[node] = state
            self.stop.wait(POLL)

    def wait(self, node, state, since):
        """The time `node` was first seen in `state` after `since`."""
        deadline = time.monotonic() + STATE_TIMEOUT
        while time.monotonic() < deadline:
            with self.lock:
                for t, n, s in self.changes:
                    if n == node and s == state and t >= since:
                        return t
                if self.current.get(node) == state and not any(
                        n == node and t >= since for t, n, _ in self.changes):
                    return since  # already so before `since` and unchanged since
            time.sleep(POLL / 2)
        fail(f"HAProxy did not mark {node} {state} within {STATE_TIMEOUT} s: {self.current}")

    def downs(self, node, start, end):
        with self.lock:
            return sum(1 for t, n, s in self.changes if n == node and s == "DOWN"
                       and start <= t <= end)


# One line of `option httplog` with the User-Agent captured: server, timers, status, retries,
# agent.
HTTPLOG = re.compile(
    r"^\S+ \[(?P<second>[^\].]+)[^\]]*\] \S+ (?P<backend>[^/\s]+)/(?P<server>\S+) "
    r"-?\d+/-?\d+/-?\d+/-?\d+/\+?(?P<ta>-?\d+) (?P<status>-?\d+) \S+ \S+ \S+ \S+ "
    r"\d+/\d+/\d+/\d+/(?P<redispatched>\+?)(?P<retries>\d+) \d+/\d+ \{(?P<agent>[^}]*)\}")


def balancer_log(path, entries, timings):
    """Adds HAProxy's request lines to `entries` (User-Agent -> (server, status, retries,
    second)) and to `timings` (load tag -> second -> Ta, the time from the request's head to
    the response's last byte, in ms). The second is the request's, as HAProxy logs it."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = HTTPLOG.match(line)
            if match:
                agent = match["agent"]
                entries[agent] = (match["server"], int(match["status"]), int(match["retries"]),
                                  match["second"])
                timings.setdefault(agent.split("-", 1)[0], {}).setdefault(
                    match["second"], []).append(int(match["ta"]))


def log_time(second):
    """The epoch of a second of HAProxy's log, which gives local time."""
    return time.mktime(time.strptime(second, "%d/%b/%Y:%H:%M:%S"))


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else 0


class Node:
    def __init__(self, procs, binary, tmp, name, cpu):
        self.procs, self.binary, self.name, self.cpu = procs, binary, name, cpu
        self.address = NODES[name]
        # One folder per version of the site, as a deployment ships them.
        self.roots = {v: os.path.join(tmp, name, f"www-{v}") for v in VERSIONS}
        self.log_dir = os.path.join(tmp, name, "logs")
        for v, files in VERSIONS.items():
            os.makedirs(self.roots[v])
            for file, data in files.items():
                with open(os.path.join(self.roots[v], file), "wb") as f:
                    f.write(data)
        self.ns, self.version = None, 1

    def start(self, version=None):
        self.version = version or self.version
        proc = self.procs.start(
            self.name,
            in_ns(self.ns, [self.binary, "-p", str(PORT), "-l", self.log_dir], self.cpu),
            cwd=self.roots[self.version])
        wait_listening(PORT, proc, f"quillo on {self.name}", self.procs.output(self.name),
                       host=self.address)

    def kill(self):
        proc = self.procs.procs[self.name]
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(STOP_TIMEOUT)
        self.procs.procs.pop(self.name)

    def access_log(self):
        return os.path.join(self.log_dir, "access.log")


PARTITION = """\
table inet partition {
    chain in { type filter hook input priority filter; policy drop; }
    chain out { type filter hook output priority filter; policy drop; }
}
"""
# 5 % of the packets in each direction of the node's link (this kernel has no netem).
LOSS = """\
table inet loss {
    chain in { type filter hook input priority filter; numgen random mod 100 < 5 drop; }
    chain out { type filter hook output priority filter; numgen random mod 100 < 5 drop; }
}
"""


def fault(tmp, states, tag, node, apply, heal):
    """Load through HAProxy with `apply` done 1.5 s in and `heal` 1 s after HAProxy marked the
    node down; returns the load and the times (epoch) of the fault, down, heal and up."""
    load = Load(tmp, tag, FRONT_PORT, [1], 40)
    time.sleep(1.5)
    at = {"fault": (time.time(), time.monotonic())}
    apply()
    down = states.wait(node.name, "DOWN", at["fault"][1])
    at["down"] = (at["fault"][0] + down - at["fault"][1], down)
    time.sleep(1.0)
    at["heal"] = (time.time(), time.monotonic())
    heal()
    up = states.wait(node.name, "UP", at["heal"][1])
    at["up"] = (at["heal"][0] + up - at["heal"][1], up)
    time.sleep(1.5)
    load.stop()
    return load.wait(), {k: v[0] for k, v in at.items()}


class Restarts:
    """The restart command of the rolling deploy in the test: the script's command sends the
    server's name over a unix socket, and this thread stops that node's quillo by its PID,
    starts it in the new version's folder and answers "ok" once it listens."""

    def __init__(self, path, by_name, version):
        self.path, self.by_name, self.version = path, by_name, version
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(4)
        self.server.settimeout(1.0)
        self.stop, self.done, self.errors = threading.Event(), [], []
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def command(self):
        return f"printf '%s\\n' \"$1\" | socat -t 30 - UNIX-CONNECT:{self.path} | grep -qx ok"

    def loop(self):
        deadline = time.monotonic() + ROLLOUT_TIMEOUT
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(5.0)
                try:
                    name = read_line(conn)
                    node = self.by_name[name]
                    node.procs.stop(node.name)
                    node.start(self.version)
                    self.done.append(name)
                    conn.sendall(b"ok\n")
                except BaseException as e:  # the script sees no "ok" and stops
                    self.errors.append(f"{e!r}")
                    conn.sendall(b"failed\n")

    def close(self):
        self.stop.set()
        self.thread.join(5.0)
        self.server.close()


def read_line(conn):
    data = b""
    while not data.endswith(b"\n") and len(data) < 256:
        chunk = conn.recv(256)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


def rollout(tmp, source_dir, net, states, nodes, stats):
    """docs/examples/rolling-deploy.sh as it stands, in HAProxy's namespace, moving every node
    from version 1 to version 2 under load; returns the load and the script's lines."""
    restarts = Restarts(os.path.join(tmp, "restart.sock"), {n.name: n for n in nodes}, 2)
    script = os.path.join(source_dir, "docs", "examples", "rolling-deploy.sh")
    try:
        load = Load(tmp, "rollout", FRONT_PORT, [1, 2], ROLLOUT_TIMEOUT + 10)
        time.sleep(3.0)  # a whole second of version 1 alone, however late wrk got going
        start = time.time()
        done = sh(in_ns(net.ns("lb"), ["sh", script, stats, "quillos", restarts.command()]),
                  timeout=ROLLOUT_TIMEOUT, ok=False)
        end = time.time()
        time.sleep(3.0)  # every node serves version 2 now: whole seconds of it alone
        load.stop()
        load.wait()
    finally:
        restarts.close()
    lines = done.stdout.decode(errors="replace").strip().splitlines()
    check(done.returncode == 0 and not restarts.errors,
          f"rolling-deploy.sh exited {done.returncode}: "
          f"{done.stderr.decode(errors='replace').strip()[-1500:]} {restarts.errors}")
    check(restarts.done == [n.name for n in nodes],
          f"the rollout restarted {restarts.done}, not every node once in turn")
    return load, lines, end - start


def check_limit(source_dir, net, node):
    """The nftables connection limit of docs/deploying.md, applied on one node: the first
    client address gets LIMIT connections and no more, the second is still served, and once the
    first closes some it may open as many again."""
    ruleset = doc_block(source_dir, "nft", "## A connection limit without a proxy")
    check(f"ct count over {LIMIT}" in ruleset, f"the documented limit is not {LIMIT}")
    net.nft(node.name, ruleset)
    held = []

    def open_one(source, agent):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(5.0)
            s.bind((source, 0))
            s.connect((node.address, PORT))
            s.sendall(f"GET /page.txt HTTP/1.1\r\nHost: cluster\r\nUser-Agent: {agent}\r\n"
                      f"\r\n".encode())  # kept alive: quillo has no time-outs
            data = b""
            while not data.endswith(VERSIONS[node.version]["page.txt"]) and len(data) < 65536:
                chunk = s.recv(65536)
                check(chunk, f"{agent}: connection closed before the answer")
                data += chunk
            check(data.startswith(b"HTTP/1.1 200"), f"{agent}: {data[:40]!r}")
        except BaseException:
            s.close()
            raise
        held.append(s)

    def refused(source, agent):
        try:
            open_one(source, agent)
        except ConnectionRefusedError:
            return True
        return False

    try:
        for i in range(LIMIT):
            open_one(CLIENTS[0], f"limit-a-{i}")
        over = sum(1 for i in range(5) if refused(CLIENTS[0], f"limit-over-{i}"))
        check(over == 5, f"{over} of 5 connections over the limit of {LIMIT} from {CLIENTS[0]} "
                         f"were refused")
        for i in range(5):
            open_one(CLIENTS[1], f"limit-b-{i}")
        for s in held[:5]:
            s.close()
        again, deadline = 0, time.monotonic() + 5.0
        while again < 5 and time.monotonic() < deadline:
            if refused(CLIENTS[0], f"limit-again-{again}"):
                time.sleep(0.1)  # the closed ones leave the count as conntrack sees them close
            else:
                again += 1
        check(again == 5, f"after closing 5 connections, {CLIENTS[0]} got {again} of 5 new ones")
    finally:
        for s in held:
            s.close()
        net.nft(node.name, "delete table inet quillo_limit\n")
    return over


def check_logs(nodes, entries, loads):
    """Every request HAProxy answered 200 without a retry has a record in exactly one node's
    access log, and HAProxy logged at least as many as wrk got answered; returns, by load, the
    retried requests by their number of access-log records."""
    seen = {}
    for node in nodes:
        for r in read_records(node.access_log()):
            if not r["request"].startswith(f"GET {HEALTH} "):
                seen[r["agent"]] = seen.get(r["agent"], 0) + 1
    retried = {tag: {} for tag in loads}
    logged = {tag: 0 for tag in loads}
    for agent, (_, status, retries, _) in entries.items():
        tag = agent.split("-", 1)[0]
        if tag not in loads:
            continue
        n = seen.get(agent, 0)
        if retries > 0:
            retried[tag][n] = retried[tag].get(n, 0) + 1
        elif status == 200:
            check(n == 1, f"{agent}: not retried by HAProxy, yet in {n} access logs")
        logged[tag] += status == 200
    for tag, load in loads.items():
        check(logged[tag] >= load.good(),
              f"{tag}: HAProxy logged {logged[tag]} answers, wrk got {load.good()}")
    return retried


def check_goaccess(tmp, nodes):
    merged = os.path.join(tmp, "merged.log")
    lines = 0
    with open(merged, "wb") as out:
        for node in nodes:
            with open(node.access_log(), "rb") as f:
                data = f.read()
            lines += data.count(b"\n")
            out.write(data)
    general = goaccess_report(merged, tmp).get("general", {})
    for key, want in (("total_requests", lines), ("valid_requests", lines),
                      ("failed_requests", 0)):
        check(general.get(key) == want,
              f"goaccess general.{key} is {general.get(key)!r} for the merged log of {lines} "
              f"lines, expected {want}")
    return lines


def start_balancer(procs, haproxy, tmp, name, config, port, stats, nodes):
    """HAProxy with `config`, listening on `port`; returns the States read from its statistics
    socket `stats` once every node is up."""
    path = os.path.join(tmp, f"{name}.cfg")
    with open(path, "w") as f:
        f.write(config)
    lb = procs.start(name, in_ns(f"qc{RUN}-lb", [haproxy, "-db", "-f", path], LB_CPU))
    wait_listening(port, lb, name, procs.output(name), host=BALANCER)
    states = States(stats)
    states.thread.start()
    t0 = time.monotonic()
    for node in nodes:
        states.wait(node.name, "UP", t0)
    return states


def latency(timings, tag):
    """p99 of HAProxy's Ta over a load, and as text with the p50 and each second's p99."""
    per_second = timings.get(tag, {})
    values = [v for vs in per_second.values() for v in vs]
    p50 = sorted(values)[len(values) // 2] if values else 0
    in_order = sorted(per_second.items(), key=lambda kv: log_time(kv[0]))
    seconds = " ".join(f"{p99(vs)}" for _, vs in in_order[1:-1])
    return p99(values), (f"p50 {p50} ms, p99 {p99(values)} ms (per second: {seconds}), "
                         f"max {max(values, default=0)} ms")


def shares(entries, tag):
    """Each node's share of the requests of a load, by HAProxy's log, as text."""
    counts = {}
    for agent, (server, _, _, _) in entries.items():
        if agent.startswith(f"{tag}-"):
            counts[server] = counts.get(server, 0) + 1
    total = sum(counts.values()) or 1
    return ", ".join(f"{s} {n / total:.1%}" for s, n in sorted(counts.items()))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, source_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    probe()
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    cluster_config(source_dir, DOC_SOCKET)  # fails early on a block the test cannot use

    # Stop on SIGTERM, SIGINT and SIGHUP through `finally`, which removes what was made.
    def interrupted(signum, _frame):
        raise SystemExit(f"FAIL: stopped by signal {signum}")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, interrupted)

    tmp = tempfile.mkdtemp(prefix="quillo-cluster-")
    os.chmod(tmp, 0o755)
    root_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
    net, procs, states, old_states = Net(), Processes(tmp), None, None
    passed, out = False, []
    try:
        members = {name: [address] for name, address in NODES.items()}
        members["lb"] = [BALANCER]
        members["cl"] = list(CLIENTS)
        net.build(members)
        # This thread and every thread and program it starts from here on are the client.
        enter_netns(f"/run/netns/{net.ns('cl')}")

        nodes = [Node(procs, binary, tmp, name, cpu) for name, cpu in zip(NODES, NODE_CPUS)]
        for node in nodes:
            node.ns = net.ns(node.name)
            node.start()
        by_name = {node.name: node for node in nodes}

        stats = os.path.join(tmp, "haproxy.sock")
        states = start_balancer(procs, haproxy, tmp, "haproxy",
                                cluster_config(source_dir, stats), FRONT_PORT, stats, nodes)
        loads = {}

        base = loads["base"] = Load(tmp, "base", FRONT_PORT, [1], BASELINE_SECONDS).wait()
        check(base.failed() == 0, f"baseline: {base.failed()} failed requests: {base.errors}")
        baseline = statistics.median(base.rates())
        out.append(f"baseline: {baseline / 1000:.1f}k requests/s (median of whole seconds); "
                   f"per second {base.describe()}")

        # A killed quillo: its connections are reset, new ones refused, until it is restarted.
        victim = by_name["q3"]
        kill, at_kill = fault(tmp, states, "kill", victim, victim.kill, victim.start)
        loads["kill"] = kill
        detect = at_kill["down"] - at_kill["fault"]
        out.append(f"kill {victim.name}: {kill.failed()} of {kill.total} failed; out of rotation "
                   f"after {detect:.2f} s, back {at_kill['up'] - at_kill['heal']:.2f} s after the "
                   f"restart; lowest second {min(kill.rates()) / baseline:.0%} of the baseline; "
                   f"per second {kill.describe({at_kill['fault']: 'kill', at_kill['up']: 'up'})}")
        check(kill.failed() == 0, f"kill: {kill.failed()} failed requests: {kill.errors}")
        check(detect < KILL_DETECT, f"kill: out of rotation after {detect:.2f} s")

        # A partitioned node: every packet dropped both ways in its namespace.
        cut = by_name["q2"]
        part, at = fault(tmp, states, "partition", cut, lambda: net.nft(cut.name, PARTITION),
                         lambda: net.nft(cut.name, "delete table inet partition\n"))
        loads["partition"] = part
        lowest = min(part.rates())
        out.append(f"partition {cut.name}: {part.failed()} of {part.total} failed; marked down "
                   f"after {at['down'] - at['fault']:.2f} s, up {at['up'] - at['heal']:.2f} s "
                   f"after the heal; lowest second {lowest / 1000:.1f}k = "
                   f"{lowest / baseline:.0%} of the baseline; per second "
                   f"{part.describe({at['fault']: 'cut', at['down']: 'down', at['heal']: 'heal'})}")
        check(part.failed() == 0, f"partition: {part.failed()} failed requests: {part.errors}")
        check(lowest >= PARTITION_MIN_SHARE * baseline,
              f"partition: a second of {lowest} requests, below "
              f"{PARTITION_MIN_SHARE:.0%} of the baseline's {baseline:.0f}")

        back = {"kill": (victim.name, at_kill["up"]), "partition": (cut.name, at["up"])}

        # Packet loss on one node's link: first through the previous recipe, then through the
        # documented one, the loss the same for both.
        lossy = by_name["q1"]
        old_stats = os.path.join(tmp, "old.sock")
        old_states = start_balancer(procs, haproxy, tmp, "old",
                                    OLD_RECIPE.replace("{socket}", old_stats), OLD_PORT, old_stats,
                                    nodes)
        net.nft(lossy.name, LOSS)
        loss_start = time.monotonic()
        try:
            old = loads["oldloss"] = Load(tmp, "oldloss", OLD_PORT, [1], LOSS_SECONDS).wait()
            t_new = time.monotonic()
            loss = loads["loss"] = Load(tmp, "loss", FRONT_PORT, [1], LOSS_SECONDS).wait()
        finally:
            net.nft(lossy.name, "delete table inet loss\n")
        loss_end = time.monotonic()
        old_states.stop.set()
        procs.stop("old")
        share = statistics.mean(loss.rates()) / baseline
        downs = {"oldloss": old_states.downs(lossy.name, loss_start, t_new),
                 "loss": states.downs(lossy.name, t_new, loss_end)}
        check(loss.failed() == 0, f"loss: {loss.failed()} failed requests: {loss.errors}")
        check(share >= LOSS_MIN_SHARE, f"loss: {share:.0%} of the baseline's throughput")
        states.wait(lossy.name, "UP", loss_end)

        # The rolling deploy, version 1 to version 2 on every node.
        roll, lines, seconds = rollout(tmp, source_dir, net, states, nodes, stats)
        loads["rollout"] = roll
        whole = roll.full_seconds()
        out.append(f"rollout: {roll.failed()} of {roll.total} failed, {seconds:.1f} s for "
                   f"{len(nodes)} nodes; per second {roll.describe()}")
        out.extend(f"  {line}" for line in lines)
        check(roll.failed() == 0, f"rollout: {roll.failed()} failed or mixed answers: "
                                  f"{roll.errors}")
        check(set(whole[0][1]) == {1} and set(whole[-1][1]) == {2},
              f"rollout: first whole second {whole[0][1]}, last {whole[-1][1]}: not version 1 "
              f"then version 2 alone")

        time.sleep(0.5)  # HAProxy logs a request as its stream ends
        entries, timings = {}, {}
        for name in ("old", "haproxy"):
            balancer_log(procs.output(name), entries, timings)
        # The latency is HAProxy's Ta of each request: wrk's own figures do not hold up here
        # (with 64 connections at 43k requests/s its mean latency came out at 24 ms, where
        # Little's law allows 1.5 ms).
        for tag in ("base", "kill", "partition", "rollout"):
            out.append(f"{tag}: latency {latency(timings, tag)[1]}")
        for tag, load, title in (("oldloss", old, "previous recipe"),
                                 ("loss", loss, "documented recipe")):
            out.append(f"loss 5 % on {lossy.name}, {title}: {load.failed()} of {load.total} "
                       f"failed; {statistics.mean(load.rates()) / baseline:.0%} of the baseline; "
                       f"latency {latency(timings, tag)[1]}; {lossy.name} marked down "
                       f"{downs[tag]} times; requests by node {shares(entries, tag)}; "
                       f"per second {load.describe()}")
        new_p99, old_p99 = latency(timings, "loss")[0], latency(timings, "oldloss")[0]
        check(new_p99 <= LOSS_P99_SHARE * old_p99,
              f"loss: p99 {new_p99} ms, the previous recipe's {old_p99} ms")
        # A node taken back gets its share again: requests logged in the whole seconds after.
        for tag, (name, up) in back.items():
            later = sum(1 for agent, (server, _, _, second) in entries.items()
                        if server == name and agent.startswith(f"{tag}-")
                        and log_time(second) > up)
            check(later > 0, f"{tag}: {name} got no request after HAProxy took it back")
        retried = check_logs(nodes, entries, loads)
        out.append("retried by HAProxy, by number of access-log records: " + "; ".join(
            f"{tag} {dict(sorted(r.items()))}" for tag, r in retried.items() if r))

        over = check_limit(source_dir, net, lossy)
        for node in nodes:
            check(procs.procs[node.name].poll() is None, f"quillo on {node.name} exited")
        check(procs.procs["haproxy"].poll() is None, "haproxy exited during the test")
        states.stop.set()
        procs.stop_all()
        lines = check_goaccess(tmp, nodes)
        out.append(f"ok: every request answered without a retry in exactly one node's access "
                   f"log; goaccess read the merged {lines} lines, none invalid; connection limit "
                   f"{LIMIT}: {over} of 5 over it refused from {CLIENTS[0]}, {CLIENTS[1]} served")
        passed = True
    finally:
        for s in (states, old_states):
            if s is not None:
                s.stop.set()
        for load in LOADS:
            load.kill()
        procs.stop_all()
        libc.setns(root_ns, CLONE_NEWNET)
        os.close(root_ns)
        net.remove()
        print("\n".join(out), flush=True)
        if passed:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept {tmp}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

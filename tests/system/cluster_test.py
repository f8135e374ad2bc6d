#!/usr/bin/env python3
"""A cluster in network namespaces: three quillo nodes on a bridge, HAProxy in front (its
configuration taken from docs/deploying.md), the client in a namespace of its own. Under a
steady stream of requests one node's quillo is killed and restarted, one node is cut off by
nftables and healed, and one node's link drops 10 % of its packets. For each fault the test
prints how many requests failed, how long HAProxy took to mark the node down and up again, and
how many requests it retried; every other successful request has a record in exactly one node's
access log, and GoAccess reads the merged logs without an invalid line. Last, the per-address
connection limit of docs/deploying.md refuses one client address beyond its limit while another
is still served.

Needs root (network namespaces, a bridge, veth pairs, nftables); skipped otherwise.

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
FILES = {"health.txt": b"up\n", "page.txt": b"a page of the cluster\n"}
HEALTH = "/health.txt"

CMD_TIMEOUT = 20
STATE_TIMEOUT = 15.0     # for HAProxy to mark a node down or up
SOCKET_TIMEOUT = 15.0    # above every retry HAProxy may make (3 x timeout server + connects)
POLL = 0.05              # the statistics socket is read this often
THREADS = 4              # client threads, each one request at a time on a new connection
INTERVAL = 0.02          # between the starts of one thread's requests: 200 requests/s in all
MAX_PER_THREAD = 4000    # and never more per stream than this
LOSS_SECONDS = 15.0
BASELINE_SECONDS = 10.0
LIMIT = 20               # the connection limit of the nftables recipe in docs/deploying.md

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


def probe():
    """Skips the test where namespaces, bridges, veth pairs or nftables cannot be had."""
    if os.geteuid() != 0:
        skip("needs root for network namespaces, a bridge, veth pairs and nftables")
    for tool in ("ip", "nft", "haproxy", "goaccess"):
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


def in_ns(ns, cmd):
    """`cmd` run in network namespace `ns`: `ip netns exec` execs the program itself, so the
    PID that Processes keeps is the program's."""
    return ["ip", "netns", "exec", ns, *cmd]


def doc_block(source_dir, language, after_heading):
    """The first fenced block of `language` below a heading of docs/deploying.md."""
    with open(os.path.join(source_dir, "docs", "deploying.md"), encoding="utf-8") as f:
        text = f.read()
    at = text.find(after_heading)
    check(at >= 0, f"docs/deploying.md has no heading {after_heading!r}")
    match = re.compile(rf"^```{language}\n(.*?)^```", re.S | re.M).search(text, at)
    check(match is not None, f"docs/deploying.md has no {language} block below {after_heading!r}")
    return match.group(1)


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


def get(address, port, path, agent, source=None):
    """One request on a new connection: (status, body)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(SOCKET_TIMEOUT)
        if source:
            s.bind((source, 0))
        s.connect((address, port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: cluster\r\nUser-Agent: {agent}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        data = read_to_end(s)
    head, _, body = data.partition(b"\r\n\r\n")
    parts = head.split(b"\r\n", 1)[0].split(b" ")
    return (int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0), body


class Stream:
    """THREADS clients, each starting a request every INTERVAL s on a new connection through
    HAProxy, every one with a User-Agent of its own; bounded by `stop` and MAX_PER_THREAD."""

    def __init__(self, tag):
        self.tag, self.results, self.stop = tag, [], threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client, args=(i,), daemon=True)
                        for i in range(THREADS)]

    def client(self, index):
        due = time.monotonic()
        for n in range(MAX_PER_THREAD):
            if self.stop.is_set():
                return
            agent = f"{self.tag}-{index}-{n}"
            start = time.monotonic()
            try:
                status, body = get(BALANCER, FRONT_PORT, "/page.txt", agent, CLIENTS[0])
                ok, what = status == 200 and body == FILES["page.txt"], status
            except OSError as e:
                ok, what = False, repr(e)
            with self.lock:
                self.results.append((start, time.monotonic(), ok, agent, what))
            due = max(due + INTERVAL, time.monotonic() - INTERVAL)
            self.stop.wait(max(0.0, due - time.monotonic()))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(SOCKET_TIMEOUT + 5)
        return False


# One line of `option httplog` with the User-Agent captured: server, timers, retries, agent.
HTTPLOG = re.compile(
    r"^\S+ \[[^\]]+\] \S+ (?P<backend>[^/\s]+)/(?P<server>\S+) "
    r"-?\d+/-?\d+/-?\d+/-?\d+/\+?(?P<ta>-?\d+) (?P<status>-?\d+) \S+ \S+ \S+ \S+ "
    r"\d+/\d+/\d+/\d+/(?P<redispatched>\+?)(?P<retries>\d+) \d+/\d+ \{(?P<agent>[^}]*)\}")


def balancer_log(path):
    """HAProxy's request lines by User-Agent."""
    entries = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = HTTPLOG.match(line)
            if match:
                entries[match["agent"]] = match
    return entries


def quantiles(seconds, digits=1):
    values = sorted(seconds)
    if not values:
        return "n/a"
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    return (f"median {statistics.median(values) * 1000:.{digits}f} ms, "
            f"p99 {p99 * 1000:.{digits}f} ms")


class Node:
    def __init__(self, procs, binary, tmp, name):
        self.procs, self.binary, self.name = procs, binary, name
        self.address = NODES[name]
        self.root = os.path.join(tmp, name, "www")    # the same tree on every node
        self.log_dir = os.path.join(tmp, name, "logs")
        for file, data in FILES.items():
            os.makedirs(self.root, exist_ok=True)
            with open(os.path.join(self.root, file), "wb") as f:
                f.write(data)
        self.ns = None

    def start(self):
        proc = self.procs.start(
            self.name, in_ns(self.ns, [self.binary, "-p", str(PORT), "-l", self.log_dir]),
            cwd=self.root)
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
# 10 % of the packets in each direction of the node's link.
LOSS = """\
table inet loss {
    chain in { type filter hook input priority filter; numgen random mod 10 < 1 drop; }
    chain out { type filter hook output priority filter; numgen random mod 10 < 1 drop; }
}
"""


def fault(states, stream_tag, node, apply, heal, report):
    """A stream through HAProxy with `apply` done 1 s in and `heal` 1 s after HAProxy marked the
    node down; returns the stream's results and the times of the fault, down, heal and up."""
    with Stream(stream_tag) as stream:
        time.sleep(1.0)
        t_fault = time.monotonic()
        apply()
        t_down = states.wait(node.name, "DOWN", t_fault)
        time.sleep(1.0)
        t_heal = time.monotonic()
        heal()
        t_up = states.wait(node.name, "UP", t_heal)
        time.sleep(1.5)
    results = list(stream.results)
    failed = [r for r in results if not r[2]]
    window = [r for r in results if t_fault <= r[0] < t_down]
    after = [r for r in results if r[0] >= t_down]
    report.update(fault=t_fault, down=t_down, heal=t_heal, up=t_up, results=results,
                  failed=len(failed), requests=len(results),
                  window=len(window), window_failed=sum(1 for r in window if not r[2]),
                  window_max=max((r[1] - r[0] for r in window), default=0.0))
    check(len(after) >= 50, f"{stream_tag}: only {len(after)} requests after {node.name} "
                            f"was marked down")
    # Nor before: a request on a connection that broke (reset, or silent for `timeout server`)
    # is retried, and every retry goes to another node (`option redispatch 1`).
    check(not failed, f"{stream_tag}: {len(failed)} requests failed ({report['window_failed']} "
                      f"of {report['window']} in the detection window): {failed[:3]}")
    late = [r for r in after if not r[2]]
    check(not late, f"{stream_tag}: {len(late)} requests failed after {node.name} was marked "
                    f"down: {late[:3]}")
    return results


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
            while not data.endswith(FILES["page.txt"]) and len(data) < 65536:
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


def check_logs(nodes, entries, streams):
    """Every successful request of the streams has a record in exactly one node's access log,
    unless HAProxy's log shows it retried; returns the retried ones' record counts by stream."""
    seen = {}
    for node in nodes:
        for r in read_records(node.access_log()):
            if r["request"].startswith(f"GET {HEALTH} "):
                continue
            seen.setdefault(r["agent"], []).append(node.name)
    retried = {}
    for tag, results in streams.items():
        counts = retried.setdefault(tag, {})
        for _, _, ok, agent, _ in results:
            entry = entries.get(agent)
            was_retried = entry is not None and int(entry["retries"]) > 0
            n = len(seen.get(agent, []))
            if was_retried:
                counts[n] = counts.get(n, 0) + 1
            elif ok:
                check(n == 1, f"{agent}: not retried by HAProxy, yet in {n} access logs "
                              f"({seen.get(agent)})")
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


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, source_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    probe()
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    config = doc_block(source_dir, "haproxy", "## Scaling out: a cluster behind HAProxy")
    for name, address in NODES.items():
        check(f"server {name} {address}:{PORT}" in config,
              f"the documented backend has no line for {name} at {address}:{PORT}")

    # Stop on SIGTERM, SIGINT and SIGHUP through `finally`, which removes what was made.
    def interrupted(signum, _frame):
        raise SystemExit(f"FAIL: stopped by signal {signum}")
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, interrupted)

    tmp = tempfile.mkdtemp(prefix="quillo-cluster-")
    os.chmod(tmp, 0o755)
    root_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
    net, procs, states = Net(), Processes(tmp), None
    passed = False
    try:
        members = {name: [address] for name, address in NODES.items()}
        members["lb"] = [BALANCER]
        members["cl"] = list(CLIENTS)
        net.build(members)
        # This thread and every thread it starts from here on are the client.
        enter_netns(f"/run/netns/{net.ns('cl')}")

        nodes = [Node(procs, binary, tmp, name) for name in NODES]
        for node in nodes:
            node.ns = net.ns(node.name)
            node.start()

        stats = os.path.join(tmp, "haproxy.sock")
        # One thread: HAProxy's threads skip a log line when another is writing to the same
        # descriptor, and every request's line is needed for the retried count.
        with open(os.path.join(tmp, "haproxy.cfg"), "w") as f:
            f.write(f"global\n    nbthread 1\n    log stdout format raw local0\n"
                    f"    stats socket {stats} mode 600 level admin\n\n" + config)
        lb = procs.start("haproxy", in_ns(net.ns("lb"),
                                          [haproxy, "-db", "-f", os.path.join(tmp, "haproxy.cfg")]))
        wait_listening(FRONT_PORT, lb, "haproxy", procs.output("haproxy"), host=BALANCER)
        states = States(stats)
        states.thread.start()
        t0 = time.monotonic()
        for node in nodes:
            states.wait(node.name, "UP", t0)
        by_name = {node.name: node for node in nodes}
        streams, reports = {}, {}

        # A killed quillo: its connections are reset, new ones refused, until it is restarted.
        victim = by_name["q3"]
        reports["kill"] = {}
        streams["kill"] = fault(states, "kill", victim, victim.kill, victim.start,
                                reports["kill"])

        # A partitioned node: every packet dropped both ways in its namespace. Requests HAProxy
        # had already sent on its connections wait `timeout server` (2 s) before their retry.
        cut = by_name["q2"]
        reports["partition"] = {}
        streams["partition"] = fault(
            states, "partition", cut, lambda: net.nft(cut.name, PARTITION),
            lambda: net.nft(cut.name, "delete table inet partition\n"), reports["partition"])

        for name, node, tag in (("kill", victim, "kill"), ("partition", cut, "partition")):
            up = reports[name]["up"]
            back = {r["agent"] for r in read_records(node.access_log())}
            taken = [r for r in streams[tag] if r[0] > up + 0.5 and r[3] in back]
            check(taken, f"{node.name} got no request in the 1 s after HAProxy took it back")

        # Packet loss on one node's link, against a stream without a fault just before.
        lossy = by_name["q1"]
        with Stream("base") as stream:
            time.sleep(BASELINE_SECONDS)
        streams["base"] = list(stream.results)
        net.nft(lossy.name, LOSS)
        loss_start = time.monotonic()
        try:
            with Stream("loss") as stream:
                time.sleep(LOSS_SECONDS)
        finally:
            net.nft(lossy.name, "delete table inet loss\n")
        loss_end = time.monotonic()
        streams["loss"] = list(stream.results)
        for tag in ("base", "loss"):
            failed = [r for r in streams[tag] if not r[2]]
            check(len(streams[tag]) >= 100, f"{tag}: only {len(streams[tag])} requests")
            check(not failed, f"{tag}: {len(failed)} of {len(streams[tag])} requests failed: "
                              f"{failed[:3]}")
        flaps = states.downs(lossy.name, loss_start, loss_end)
        states.wait(lossy.name, "UP", loss_end)

        time.sleep(0.5)  # HAProxy logs a request as its stream ends
        entries = balancer_log(procs.output("haproxy"))
        retried = check_logs(nodes, entries, streams)
        for tag in streams:
            logged = sum(1 for r in streams[tag] if r[2] and r[3] in entries)
            check(logged == sum(1 for r in streams[tag] if r[2]),
                  f"{tag}: HAProxy logged {logged} of the successful requests")

        over = check_limit(source_dir, net, lossy)
        for node in nodes:
            check(procs.procs[node.name].poll() is None, f"quillo on {node.name} exited")
        check(lb.poll() is None, "haproxy exited during the test")
        states.stop.set()
        procs.stop_all()
        lines = check_goaccess(tmp, nodes)
        passed = True
    finally:
        if states is not None:
            states.stop.set()
        procs.stop_all()
        libc.setns(root_ns, CLONE_NEWNET)
        os.close(root_ns)
        net.remove()
        if passed:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept {tmp}", file=sys.stderr)

    for name in ("kill", "partition"):
        r = reports[name]
        print(f"{name}: {r['failed']} of {r['requests']} requests failed "
              f"({r['window_failed']} of {r['window']} in the {r['down'] - r['fault']:.2f} s "
              f"until marked down, slowest {r['window_max']:.2f} s); marked down after "
              f"{r['down'] - r['fault']:.2f} s, up {r['up'] - r['heal']:.2f} s after the "
              f"{'restart' if name == 'kill' else 'heal'}; retried by HAProxy: "
              f"{sum(retried[name].values())} (by number of access-log records: "
              f"{dict(sorted(retried[name].items()))})")
    served = [entries[r[3]] for r in streams["loss"] if r[3] in entries]
    on_lossy = [int(e["ta"]) / 1000 for e in served if e["server"] == lossy.name]
    print(f"loss 10 % on {lossy.name} for {LOSS_SECONDS:.0f} s: 0 of {len(streams['loss'])} "
          f"failed; client latency without {quantiles([r[1] - r[0] for r in streams['base']])}, "
          f"with {quantiles([r[1] - r[0] for r in streams['loss']])}; on {lossy.name} "
          f"(HAProxy's Ta, whole ms) {quantiles(on_lossy, 0)}; "
          f"retried {sum(retried['loss'].values())}; "
          f"{lossy.name} marked down {flaps} times")
    print(f"ok: every other successful request in exactly one node's access log; goaccess read "
          f"the merged {lines} lines, none invalid; connection limit {LIMIT}: {over} of 5 over "
          f"it refused from {CLIENTS[0]}, {CLIENTS[1]} served")
    return 0


if __name__ == "__main__":
    sys.exit(main())

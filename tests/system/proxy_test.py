#!/usr/bin/env python3
"""quillo behind real front ends: nginx as a reverse proxy with upstream keep-alive, and HAProxy
balancing over three instances with a health check. Bodies arrive byte-identical, upstream
connections are reused, each instance logs its share, a killed instance costs no request once
it is marked down and is taken back after a restart, and request-smuggling attempts never give
a client a response that belongs to another request. The configurations are the `nginx` and
`haproxy` blocks of docs/deploying.md, with loopback ports and temporary paths filled in.

usage: proxy_test.py QUILLO_BINARY SOURCE_DIR"""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (STOP_TIMEOUT, can_connect, check, fail, free_port, read_records,  # noqa: E402
                     run)

HOST = "127.0.0.1"
SOCKET_TIMEOUT = 10.0
START_TIMEOUT = 10.0
STATE_TIMEOUT = 15.0  # for HAProxy to mark a server up or down
BIG = 10 * 1024 * 1024
FILES = {
    "small.txt": b"a small file\n",
    "chunk.bin": random.Random(1).randbytes(2049),  # just over the Content-Length limit
    "big.bin": random.Random(2).randbytes(BIG),
    "health.txt": b"up\n",
    "a.txt": b"the file a\n",
    "b.txt": b"the file b\n",
    "secret.txt": b"the secret file\n",
}
HEALTH_PATH = "/health.txt"

# What the test wraps around the doc's nginx block, which goes into the http block.
NGINX_CONF = """\
worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 512; }}
http {{
    access_log {tmp}/nginx-access.log;
    client_body_temp_path {tmp}/nginx-temp/body;
    proxy_temp_path {tmp}/nginx-temp/proxy;
    fastcgi_temp_path {tmp}/nginx-temp/fastcgi;
    uwsgi_temp_path {tmp}/nginx-temp/uwsgi;
    scgi_temp_path {tmp}/nginx-temp/scgi;

{doc}
}}
"""

# Appended to the doc's HAProxy configuration: the statistics page the test reads states from.
HAPROXY_STATS = """
listen stats
    bind 127.0.0.1:{stats}
    stats enable
    stats uri /stats
"""

# The test's head and body time-outs in place of the doc's 10 s, to keep the runs that wait for
# them short; what is checked is that the directives close slow connections, whatever the value.
TEST_TIMEOUT = 3


def doc_block(source_dir, lang):
    """The one fenced block of docs/deploying.md in `lang`."""
    with open(os.path.join(source_dir, "docs", "deploying.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```" + lang + r"\n(.*?)^```$", f.read(), re.M | re.S)
    check(len(blocks) == 1, f"docs/deploying.md has {len(blocks)} ```{lang} blocks, not one")
    return blocks[0]


def replace_once(text, pattern, new, what):
    """`text` with the one match of the regular expression `pattern` replaced by `new`."""
    out, n = re.subn(pattern, lambda _: new, text, flags=re.M)
    check(n == 1, f"the {what} configuration of docs/deploying.md has {n} matches of "
                  f"{pattern!r}, not one")
    return out


def nginx_conf(source_dir, tmp, upstream, port):
    doc = doc_block(source_dir, "nginx")
    doc = replace_once(doc, r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{upstream};", "nginx")
    doc = replace_once(doc, r"listen 80;", f"listen 127.0.0.1:{port};", "nginx")
    for name in ("client_header_timeout", "client_body_timeout", "send_timeout"):
        doc = replace_once(doc, name + r" 10s;", f"{name} {TEST_TIMEOUT}s;", "nginx")
    return NGINX_CONF.format(tmp=tmp, doc=doc)


def haproxy_conf(source_dir, port, stats, servers):
    doc = doc_block(source_dir, "haproxy")
    doc = replace_once(doc, r"bind :80$", f"bind 127.0.0.1:{port}", "haproxy")
    doc = replace_once(doc, r"timeout http-request 10s", f"timeout http-request {TEST_TIMEOUT}s",
                       "haproxy")
    check(f" uri {HEALTH_PATH} " in doc, f"the haproxy health check does not fetch {HEALTH_PATH}")
    doc = replace_once(doc, r"(^ *server q\d .*\n)+", servers + "\n", "haproxy")
    return doc + HAPROXY_STATS.format(stats=stats)


# The smuggled request hidden in the attempts below: if any front end and quillo disagree on
# where a body ends, its answer lands on the next request sent over that upstream connection.
SMUGGLED = b"GET /secret.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
CHUNKED_SMUGGLED = b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"


def attempt(headers, body):
    head = b"POST /a.txt HTTP/1.1\r\nHost: localhost\r\n" + headers + b"\r\n"
    return head + body


# name, bytes the client sends: framing cases of the request parser's tables
SMUGGLING = [
    ("Content-Length and chunked, body ends at the last chunk",
     attempt(b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % (5 + len(SMUGGLED)),
             b"0\r\n\r\n" + SMUGGLED)),
    ("chunked and a short Content-Length",
     attempt(b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", CHUNKED_SMUGGLED)),
    ("bare LF in the chunk lines",
     attempt(b"Transfer-Encoding: chunked\r\n",
             b"%x\n" % len(SMUGGLED) + SMUGGLED + b"\n0\n\n")),
    ("bare LF after the last chunk only",
     attempt(b"Transfer-Encoding: chunked\r\n", b"0\n\n" + SMUGGLED)),
    ("Transfer-Encoding: xchunked with a Content-Length",
     attempt(b"Transfer-Encoding: xchunked\r\nContent-Length: %d\r\n" % len(CHUNKED_SMUGGLED),
             CHUNKED_SMUGGLED)),
    ("a space before the colon of Transfer-Encoding",
     attempt(b"Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n" + SMUGGLED)),
    ("Transfer-Encoding chunked then identity",
     attempt(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"
             b"Content-Length: 5\r\n", b"0\r\n\r\n" + SMUGGLED)),
    ("Transfer-Encoding with a vertical tab before chunked",
     attempt(b"Transfer-Encoding:\x0bchunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n" + SMUGGLED)),
    ("Transfer-Encoding: chunked, identity",
     attempt(b"Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n",
             b"0\r\n\r\n" + SMUGGLED)),
    ("two different Content-Length headers",
     attempt(b"Content-Length: 0\r\nContent-Length: %d\r\n" % len(SMUGGLED), SMUGGLED)),
    ("one Content-Length header with two values",
     attempt(b"Content-Length: 0, %d\r\n" % len(SMUGGLED), SMUGGLED)),
]
VICTIMS = 6  # plain requests after each attempt, enough to pass over every upstream connection


class Reader:
    """Reads HTTP/1.1 responses one after another from a socket."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def line(self):
        while b"\r\n" not in self.buf:
            check(len(self.buf) < 65536, "a response line longer than 64 KiB")
            self.fill()
        data, _, self.buf = self.buf.partition(b"\r\n")
        return data

    def response(self, head_only=False):
        status_line = self.line()
        parts = status_line.split(b" ", 2)
        check(len(parts) >= 2 and parts[1].isdigit(), f"bad status line {status_line!r}")
        headers = {}
        while True:
            line = self.line()
            if not line:
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        status = int(parts[1])
        if head_only or status in (204, 304):
            return status, headers, b""
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    while self.line():
                        pass
                    return status, headers, body
                body += self.take(size)
                check(self.take(2) == b"\r\n", "a chunk not followed by CRLF")
        if "content-length" in headers:
            return status, headers, self.take(int(headers["content-length"]))
        while True:  # delimited by the close
            try:
                self.fill()
            except EOFError:
                body, self.buf = self.buf, b""
                return status, headers, body


def get(port, path, agent="proxy-test", method="GET"):
    """One request on its own connection: (status, headers, body)."""
    with socket.create_connection((HOST, port), timeout=SOCKET_TIMEOUT) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nUser-Agent: {agent}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        return Reader(s).response(head_only=method == "HEAD")


def wait_listening(port, proc, what, output):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            with open(output, "rb") as f:
                said = f.read()[-2000:].decode(errors="replace")
            fail(f"{what} exited with status {proc.returncode} before listening: {said}")
        if can_connect(port):
            return
        time.sleep(0.05)
    fail(f"{what} did not listen on port {port} within {START_TIMEOUT} s")


class Processes:
    """Everything the test starts, stopped by PID at the end, also on failure."""

    def __init__(self, tmp):
        self.tmp, self.procs = tmp, {}

    def start(self, name, cmd, cwd=None):
        out = open(self.output(name), "ab")
        self.procs[name] = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        return self.procs[name]

    def output(self, name):
        return os.path.join(self.tmp, f"{name}.out")

    def stop(self, name, sig=signal.SIGTERM):
        proc = self.procs.pop(name, None)
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            # nginx's workers share the master's process group, which has the master's PID.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(STOP_TIMEOUT)

    def stop_all(self):
        for name in list(self.procs):
            self.stop(name)


class Quillo:
    def __init__(self, procs, binary, root, tmp, name):
        self.procs, self.binary, self.root, self.name = procs, binary, root, name
        self.log_dir = os.path.join(tmp, f"logs-{name}")
        self.port = free_port()

    def start(self):
        # Restarted on the same port, which HAProxy's configuration names.
        proc = self.procs.start(self.name, [self.binary, "-p", str(self.port), "-l", self.log_dir],
                                cwd=self.root)
        wait_listening(self.port, proc, f"quillo {self.name}", self.procs.output(self.name))

    def records(self):
        return read_records(os.path.join(self.log_dir, "access.log"))


def established_peers(port):
    """Peer addresses of the established connections to a local listening port."""
    done = run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"], 10)
    check(done.returncode == 0, f"ss exited {done.returncode}: {done.stderr!r}")
    return {line.split()[-1] for line in done.stdout.decode().splitlines() if line.strip()}


def haproxy_states(stats_port):
    status, _, body = get(stats_port, "/stats;csv")
    check(status == 200, f"HAProxy statistics answered {status}")
    lines = body.decode().splitlines()
    columns = lines[0].lstrip("# ").split(",")
    states = {}
    for line in lines[1:]:
        row = dict(zip(columns, line.split(",")))
        if row.get("pxname") == "quillos" and row.get("svname") not in ("FRONTEND", "BACKEND"):
            states[row["svname"]] = row["status"]
    return states


def wait_state(stats_port, server, want):
    deadline = time.monotonic() + STATE_TIMEOUT
    while time.monotonic() < deadline:
        state = haproxy_states(stats_port).get(server, "")
        if state.split()[0:1] == [want]:
            return time.monotonic()
        time.sleep(0.05)
    fail(f"HAProxy did not mark {server} {want} within {STATE_TIMEOUT} s: "
         f"{haproxy_states(stats_port)}")


def check_bodies(front, port):
    for path, want_status, want_body in [("/small.txt", 200, FILES["small.txt"]),
                                         ("/chunk.bin", 200, FILES["chunk.bin"]),
                                         ("/big.bin", 200, FILES["big.bin"]),
                                         ("/missing.txt", 404, b"")]:
        status, _, body = get(port, path)
        check(status == want_status, f"{front} {path}: status {status}, expected {want_status}")
        # A front end may put an error page of its own in a 404; quillo's is empty.
        if want_status == 200:
            check(body == want_body, f"{front} {path}: {len(body)} bytes that differ from the "
                                     f"file's {len(want_body)}")
        else:
            check(body == b"", f"{front} {path}: a 404 with a body {body[:80]!r}")


def check_reuse(front, port, upstream_ports, requests=30):
    """Sequential requests on new client connections ride a few long-lived upstream ones."""
    seen = []
    for _ in range(2):
        for i in range(requests):
            status, _, _ = get(port, "/small.txt")
            check(status == 200, f"{front}: status {status} in the reuse run")
        peers = set()
        for p in upstream_ports:
            peers |= established_peers(p)
        seen.append(peers)
    check(seen[0] and seen[1], f"{front}: no established upstream connection after the requests")
    check(seen[0] & seen[1], f"{front}: no upstream connection lasted from one batch of "
                             f"{requests} requests to the next: {seen}")
    check(len(seen[0] | seen[1]) <= 2 * len(upstream_ports) + 2,
          f"{front}: {len(seen[0] | seen[1])} upstream connections for {2 * requests} requests")
    return len(seen[0] | seen[1])


def check_smuggling(front, port):
    allowed = {FILES["a.txt"], FILES["secret.txt"]}
    for name, data in SMUGGLING:
        with socket.create_connection((HOST, port), timeout=SOCKET_TIMEOUT) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)  # nothing more comes from this client
            reader = Reader(s)
            # The answers to the attempt: errors, or the files this client's bytes name.
            for _ in range(4):
                try:
                    status, _, body = reader.response()
                except (EOFError, ConnectionResetError, socket.timeout):
                    break
                check(status >= 400 or body in allowed,
                      f"{front}, {name}: a {status} answer with a body {body[:60]!r}")
        for i in range(VICTIMS):
            status, _, body = get(port, "/b.txt", agent=f"victim-{i}")
            check(status == 200 and body == FILES["b.txt"],
                  f"{front}, {name}: the request for /b.txt after it got {status} {body[:60]!r}")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, source_dir = sys.argv[1:]
    tools = {"nginx": "nginx", "haproxy": "haproxy", "ss": "iproute2"}
    missing = [pkg for tool, pkg in tools.items()
               if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}")]
    if missing:  # the installer keeps the packages' services from starting
        done = run([os.path.join(source_dir, "scripts", "install-deps"), "--build-only", *missing],
                   600)
        check(done.returncode == 0, f"installing {missing} failed: {done.stderr[-2000:]!r}")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"

    tmp = tempfile.mkdtemp(prefix="quillo-proxy-")
    os.chmod(tmp, 0o755)  # nginx's worker runs unprivileged and keeps its buffers here
    procs = Processes(tmp)
    passed = False
    try:
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        for name, data in FILES.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        solo = Quillo(procs, binary, root, tmp, "solo")
        pool = [Quillo(procs, binary, root, tmp, f"q{i}") for i in (1, 2, 3)]
        for q in [solo, *pool]:
            q.start()

        nginx_port = free_port()
        os.makedirs(os.path.join(tmp, "nginx-temp"))  # nginx makes the folders inside
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(nginx_conf(source_dir, tmp, solo.port, nginx_port))
        procs.start("nginx", [nginx, "-p", tmp, "-c", os.path.join(tmp, "nginx.conf"),
                              "-e", os.path.join(tmp, "nginx-error.log")])
        wait_listening(nginx_port, procs.procs["nginx"], "nginx", procs.output("nginx"))

        haproxy_port, stats_port = free_port(), free_port()
        servers = "\n".join(f"    server {q.name} 127.0.0.1:{q.port}" for q in pool)
        with open(os.path.join(tmp, "haproxy.cfg"), "w") as f:
            f.write(haproxy_conf(source_dir, haproxy_port, stats_port, servers))
        procs.start("haproxy", [haproxy, "-db", "-f", os.path.join(tmp, "haproxy.cfg")])
        wait_listening(haproxy_port, procs.procs["haproxy"], "haproxy", procs.output("haproxy"))
        wait_listening(stats_port, procs.procs["haproxy"], "haproxy statistics",
                       procs.output("haproxy"))
        for q in pool:
            wait_state(stats_port, q.name, "UP")

        for front, port in (("nginx", nginx_port), ("haproxy", haproxy_port)):
            check_bodies(front, port)
        nginx_conns = check_reuse("nginx", nginx_port, [solo.port])
        haproxy_conns = check_reuse("haproxy", haproxy_port, [q.port for q in pool])

        # Each instance logs its share of the client's records; health checks left out.
        shares = 60
        for i in range(shares):
            status, _, _ = get(haproxy_port, "/small.txt", agent=f"share-{i}")
            check(status == 200, f"haproxy: status {status} for share-{i}")
        counts = {}
        agents = []
        for q in pool:
            mine = [r["agent"] for r in q.records() if r["agent"].startswith("share-")]
            counts[q.name] = len(mine)
            agents += mine
        check(sorted(agents) == sorted(f"share-{i}" for i in range(shares)),
              f"the instances' logs do not hold each of the {shares} records once: {counts}")
        check(all(c >= shares // len(pool) // 2 for c in counts.values()),
              f"an instance got less than half its share: {counts}")

        # One instance killed under a steady stream of requests.
        victim = pool[-1]
        results, stop = [], threading.Event()

        def stream():
            n = 0
            while not stop.is_set() and n < 5000:
                try:
                    status, _, body = get(haproxy_port, "/small.txt", agent=f"stream-{n}")
                    ok = status == 200 and body == FILES["small.txt"]
                except (OSError, EOFError) as e:
                    ok, status = False, repr(e)
                results.append((time.monotonic(), ok, status))
                n += 1

        streamer = threading.Thread(target=stream)
        streamer.start()
        try:
            time.sleep(0.5)
            procs.stop(victim.name, signal.SIGKILL)
            down_at = wait_state(stats_port, victim.name, "DOWN")
            time.sleep(1.0)
        finally:
            stop.set()
            streamer.join(30)
        after = [r for r in results if r[0] > down_at]
        before_failed = [r for r in results if r[0] <= down_at and not r[1]]
        check(len(after) >= 10, f"only {len(after)} requests after the instance was marked down")
        failed = [r for r in after if not r[1]]
        check(not failed, f"{len(failed)} of {len(after)} requests failed after the instance was "
                          f"marked down: {failed[:3]}")

        victim.start()
        wait_state(stats_port, victim.name, "UP")
        for i in range(30):
            status, _, _ = get(haproxy_port, "/small.txt", agent=f"back-{i}")
            check(status == 200, f"haproxy: status {status} after the restart")
        back = [r for r in victim.records() if r["agent"].startswith("back-")]
        check(back, "the restarted instance got none of the 30 requests after it came back")

        for front, port in (("nginx", nginx_port), ("haproxy", haproxy_port)):
            check_smuggling(front, port)
            check(procs.procs[front].poll() is None, f"{front} exited during the smuggling cases")
        for q in [solo, *pool]:
            check(procs.procs[q.name].poll() is None, f"quillo {q.name} exited during the test")
        passed = True
    finally:
        procs.stop_all()
        if passed:
            shutil.rmtree(tmp, ignore_errors=True)
        else:  # the configurations and every access log, for a look at what went wrong
            print(f"kept {tmp}", file=sys.stderr)

    print(f"ok: bodies identical through nginx and haproxy; upstream connections reused "
          f"(nginx {nginx_conns}, haproxy {haproxy_conns}); shares {counts}; "
          f"{len(before_failed)} failed before the kill was noticed, none of {len(after)} after; "
          f"restarted instance took {len(back)} of 30; {len(SMUGGLING)} smuggling cases "
          f"through each front end")
    return 0


if __name__ == "__main__":
    sys.exit(main())

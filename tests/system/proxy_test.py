#!/usr/bin/env python3
"""quillo behind real front ends: nginx as a reverse proxy with upstream keep-alive, and HAProxy
balancing over three instances with a health check. Bodies arrive byte-identical, upstream
connections are reused, each instance logs its share, a killed instance costs no request once
it is marked down and is taken back after a restart, and request-smuggling attempts never give
a client a response that belongs to another request. The configurations are the `nginx` and
`haproxy` blocks of docs/deploying.md, with loopback ports and temporary paths filled in; nginx
runs the block in conf.d/ of a copy of Debian's stock nginx.conf with its default site enabled
on the same port, which answers every other name while the block gets its own. Under
1,000 slowloris connections each front end closes every one at its head time-out, quillo holds
only a few connections, and clients from another loopback address are served throughout; each
front end's log has a line with the client's address for each request (HAProxy's, or a count of
the lines it dropped). nginx holds only `limit_conn` requests from one address at once, and
closes stalled bodies and a client that stopped reading at its time-outs.

usage: proxy_test.py QUILLO_BINARY SOURCE_DIR"""

import hashlib
import os
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (START_ATTEMPTS, START_TIMEOUT, Processes, can_connect,  # noqa: E402
                     check, fail, free_port, read_records, run, wait_listening)

HOST = "127.0.0.1"
SOCKET_TIMEOUT = 10.0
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

# nginx runs on a copy of Debian's stock layout: nginx.conf and the default site as the
# nginx-common package ships them, the doc's block in conf.d/. In the copies, only these change:
# - /etc/nginx/ becomes the copy's folder; /run/nginx.pid, /var/log/nginx/ and the default
#   site's /var/www/html become files and folders in it; its modules-enabled/ is empty, as the
#   configuration needs no module from a libnginx-mod package;
# - port 80 becomes a free loopback port (127.0.0.1 and [::1]), the same in the default site
#   and in the block, so that nginx picks between them by name as on a real host; the upstream
#   port becomes the test's quillo's;
# - the compiled-in temporary folders (below /var/lib/nginx) are set to folders in the copy, by
#   NGINX_TEMP_PATHS at the top of the http block;
# - as the doc says to hold many clients, worker_connections is raised from Debian's 768, and
#   worker_rlimit_nofile set, for the 1,000 slow clients (SLOW_CONNECTIONS);
# - the doc's 10 s time-outs become TEST_TIMEOUT.
# Every rewrite must match exactly once, so a changed stock file fails the test, not passes it.
NGINX_PACKAGE = "nginx-common"
NGINX_STOCK = ("nginx.conf", "sites-available/default", "mime.types")
NGINX_TEMP_PATHS = "".join(f"\n\t{kind}_temp_path {{prefix}}/temp/{kind};"
                           for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
SLOW_CONNECTIONS, SLOW_NOFILE = 4096, 8192
# The site's name in the doc's server_name, sent as Host on every request through a front end;
# any other name reaches Debian's default site.
SITE = "example.org"
OTHER_SITE = "localhost"
DEFAULT_PAGE = "Welcome to nginx!"

# Appended to the doc's HAProxy configuration: the statistics page the test reads states from.
HAPROXY_STATS = """
listen stats
    bind 127.0.0.1:{stats}
    stats enable
    stats uri /stats
"""

# The test's time-outs in place of the doc's 10 s, to keep the runs that wait for them short;
# what is checked is that the directives close slow connections, whatever the value.
TEST_TIMEOUT = 3
CLOSE_SLACK = 1.5  # seconds past the time-out in which a slow connection must be closed
SLOW_CLIENTS = 1000
SLOW_RUN = 9.0  # seconds a slowloris run may last in all
# Never complete: at a byte a second, a run sends a few bytes of it.
SLOW_HEAD = (b"GET /small.txt HTTP/1.1\r\nHost: " + SITE.encode() +
             b"\r\nUser-Agent: slowloris\r\n")
ORDINARY = "127.0.0.2"  # the address the ordinary clients come from, not the slow one's
FEW = 20  # upstream connections quillo may hold at most while the slow clients wait


# The section of docs/deploying.md whose one block of each language this test runs.
DOC_SECTIONS = {"nginx": "## nginx as a reverse proxy",
                "haproxy": "## HAProxy over several instances"}


def doc_block(source_dir, lang):
    """The one fenced block in `lang` of its section of docs/deploying.md."""
    with open(os.path.join(source_dir, "docs", "deploying.md"), encoding="utf-8") as f:
        text = f.read()
    heading = DOC_SECTIONS[lang]
    start = text.find(heading + "\n")
    check(start >= 0, f"docs/deploying.md has no heading {heading!r}")
    end = text.find("\n## ", start + len(heading))
    section = text[start:end if end >= 0 else len(text)]
    blocks = re.findall(r"^```" + lang + r"\n(.*?)^```$", section, re.M | re.S)
    check(len(blocks) == 1, f"{heading!r} in docs/deploying.md has {len(blocks)} ```{lang} "
                            f"blocks, not one")
    return blocks[0]


def replace_once(text, pattern, new, what):
    """`text` with the one match of the regular expression `pattern` replaced by `new`."""
    out, n = re.subn(pattern, lambda _: new, text, flags=re.M)
    check(n == 1, f"the {what} configuration of docs/deploying.md has {n} matches of "
                  f"{pattern!r}, not one")
    return out


def stock_nginx_files(tmp):
    """Debian's stock nginx files, by their name below /etc/nginx: the machine's copies when
    dpkg's checksums show them unchanged, else the ones in the package itself."""
    done = run(["dpkg-query", "-W", "-f", "${Conffiles}", NGINX_PACKAGE], 30)
    check(done.returncode == 0, f"dpkg-query {NGINX_PACKAGE} exited {done.returncode}")
    sums = {path: md5 for path, md5, *_ in
            (line.split() for line in done.stdout.decode().splitlines() if line.strip())}
    files = {}
    for name in NGINX_STOCK:
        path = "/etc/nginx/" + name
        check(path in sums, f"{path} is not a conffile of {NGINX_PACKAGE}")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            data = b""
        if hashlib.md5(data).hexdigest() == sums[path]:
            files[name] = data.decode()
    if len(files) < len(NGINX_STOCK):  # changed on this machine: take the package's own
        unpacked = os.path.join(tmp, NGINX_PACKAGE)
        os.makedirs(unpacked)
        got = run(["apt-get", "download", NGINX_PACKAGE], 300, cwd=unpacked)
        check(got.returncode == 0, f"apt-get download {NGINX_PACKAGE}: {got.stderr[-500:]!r}")
        debs = [n for n in os.listdir(unpacked) if n.endswith(".deb")]
        check(len(debs) == 1, f"apt-get download {NGINX_PACKAGE} gave {debs}")
        done = run(["dpkg-deb", "-x", os.path.join(unpacked, debs[0]), unpacked], 60)
        check(done.returncode == 0, f"dpkg-deb -x exited {done.returncode}")
        for name in NGINX_STOCK:
            with open(os.path.join(unpacked, "etc", "nginx", name), encoding="utf-8") as f:
                files[name] = f.read()
    return files


def nginx_prefix(source_dir, tmp, upstream, port):
    """The stock layout with the doc's block in conf.d/, in `tmp`/nginx; returns its nginx.conf.
    The rewrites are the ones listed above NGINX_PACKAGE."""
    prefix = os.path.join(tmp, "nginx")
    stock = stock_nginx_files(tmp)
    for folder in ("conf.d", "sites-available", "sites-enabled", "modules-enabled", "html",
                   "log", "temp"):
        os.makedirs(os.path.join(prefix, folder))
    what = "stock nginx"

    conf = stock["nginx.conf"]
    conf = replace_once(conf, r"^pid /run/nginx\.pid;$", f"pid {prefix}/nginx.pid;", what)
    conf = replace_once(conf, r"^error_log /var/log/nginx/error\.log;$",
                        f"error_log {prefix}/log/error.log;", what)
    conf = replace_once(conf, r"^\s*access_log /var/log/nginx/access\.log;$",
                        f"\taccess_log {prefix}/log/access.log;", what)
    conf = replace_once(conf, r"^\s*worker_connections 768;$",
                        f"\tworker_connections {SLOW_CONNECTIONS};", what)
    conf = replace_once(conf, r"^worker_processes auto;$",
                        f"worker_processes auto;\nworker_rlimit_nofile {SLOW_NOFILE};", what)
    conf = replace_once(conf, r"^http \{$", "http {" + NGINX_TEMP_PATHS.format(prefix=prefix),
                        what)
    check(conf.count("/etc/nginx/") == 4, "the stock nginx.conf does not include the four "
                                          "parts of /etc/nginx this test copies")
    conf = conf.replace("/etc/nginx/", prefix + "/")
    check("/var/" not in conf and "/run/" not in conf,
          f"a system path is left in the stock nginx.conf: {conf!r}")

    site = stock["sites-available/default"]
    site = replace_once(site, r"^\s*listen 80 default_server;$",
                        f"\tlisten 127.0.0.1:{port} default_server;", what)
    site = replace_once(site, r"^\s*listen \[::\]:80 default_server;$",
                        f"\tlisten [::1]:{port} default_server;", what)
    site = replace_once(site, r"^\s*root /var/www/html;$", f"\troot {prefix}/html;", what)
    # The page Debian's package puts into /var/www/html.
    shutil.copy("/usr/share/nginx/html/index.html",
                os.path.join(prefix, "html", "index.nginx-debian.html"))

    doc = doc_block(source_dir, "nginx")
    doc = replace_once(doc, r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{upstream};", "nginx")
    doc = replace_once(doc, r"listen 80;", f"listen 127.0.0.1:{port};", "nginx")
    doc = replace_once(doc, r"listen \[::\]:80;", f"listen [::1]:{port};", "nginx")
    check(re.search(r"^\s*server_name [^;]*\b" + re.escape(SITE) + r"\b", doc, re.M),
          f"the nginx block's server_name does not name {SITE}")
    for name in ("client_header_timeout", "client_body_timeout", "send_timeout"):
        doc = replace_once(doc, name + r" 10s;", f"{name} {TEST_TIMEOUT}s;", "nginx")

    for name, text in (("nginx.conf", conf), ("mime.types", stock["mime.types"]),
                       ("sites-available/default", site), ("conf.d/quillo.conf", doc)):
        with open(os.path.join(prefix, name), "w", encoding="utf-8") as f:
            f.write(text)
    os.symlink(os.path.join(prefix, "sites-available", "default"),
               os.path.join(prefix, "sites-enabled", "default"))
    return os.path.join(prefix, "nginx.conf")


def nginx_workers(master):
    """The PIDs of nginx's worker processes, children of `master`."""
    workers = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rpartition(")")[2].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
        if ppid == master and cmdline.startswith(b"nginx: worker process"):
            workers.append(int(pid))
    return workers


def haproxy_conf(source_dir, port, stats, servers, socket_path):
    doc = doc_block(source_dir, "haproxy")
    # The command socket tells how many log lines HAProxy dropped.
    doc = replace_once(doc, r"^global$", f"global\n    stats socket {socket_path}", "haproxy")
    doc = replace_once(doc, r"bind :80$", f"bind 127.0.0.1:{port}", "haproxy")
    doc = replace_once(doc, r"timeout http-request 10s", f"timeout http-request {TEST_TIMEOUT}s",
                       "haproxy")
    check(f" uri {HEALTH_PATH} " in doc, f"the haproxy health check does not fetch {HEALTH_PATH}")
    doc = replace_once(doc, r"(^ *server q\d .*\n)+", servers + "\n", "haproxy")
    return doc + HAPROXY_STATS.format(stats=stats)


# The smuggled request hidden in the attempts below: if any front end and quillo disagree on
# where a body ends, its answer lands on the next request sent over that upstream connection.
SMUGGLED = b"GET /secret.txt HTTP/1.1\r\nHost: %s\r\n\r\n" % SITE.encode()
CHUNKED_SMUGGLED = b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"


def attempt(headers, body):
    head = b"POST /a.txt HTTP/1.1\r\nHost: %s\r\n" % SITE.encode() + headers + b"\r\n"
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


def get(port, path, agent="proxy-test", method="GET", source=None, host=HOST, name=SITE):
    """One request for the site `name` on its own connection to `host`, from the loopback
    address `source` if given: (status, headers, body)."""
    with socket.create_connection((host, port), timeout=SOCKET_TIMEOUT,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: {name}\r\nUser-Agent: {agent}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        return Reader(s).response(head_only=method == "HEAD")


class Quillo:
    def __init__(self, procs, binary, root, tmp, name):
        self.procs, self.binary, self.root, self.name = procs, binary, root, name
        self.log_dir = os.path.join(tmp, f"logs-{name}")
        self.port = free_port()

    def start(self, first=False):
        """The first start takes another port if its own was taken since it was picked (other
        programs on the machine use ports too); a restart keeps the port, which HAProxy's
        configuration names."""
        for _ in range(START_ATTEMPTS if first else 1):
            proc = self.procs.start(self.name, [self.binary, "-p", str(self.port), "-l",
                                                self.log_dir], cwd=self.root)
            deadline = time.monotonic() + START_TIMEOUT
            while (proc.poll() is None and not can_connect(self.port)
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            if proc.poll() is None or not first:
                break
            self.port = free_port()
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


def check_reuse(front, port, upstream_ports, most, requests=30):
    """Sequential requests on new client connections ride a few long-lived upstream ones, at
    most `most` in all."""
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
    check(len(seen[0] | seen[1]) <= most,
          f"{front}: {len(seen[0] | seen[1])} upstream connections for {2 * requests} requests, "
          f"more than {most}")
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


def trickle(port, count, run_for):
    """`count` connections that each send a byte of a request head that never ends, one a
    second, until the server closes them or `run_for` seconds are over. Returns per connection
    the seconds from its connect to its close (None if still open) and the first bytes it got."""
    socks, opened = [], []
    closed, answers = [None] * count, [b""] * count
    sel = selectors.DefaultSelector()
    try:
        for i in range(count):
            s = socket.create_connection((HOST, port), timeout=SOCKET_TIMEOUT)
            opened.append(time.monotonic())
            s.sendall(SLOW_HEAD[:1])
            s.setblocking(False)
            socks.append(s)
            sel.register(s, selectors.EVENT_READ, i)
        sent, left = 1, count
        deadline = opened[0] + run_for
        next_byte = time.monotonic() + 1.0
        for _ in range(100 * count):  # a bound on the rounds; the deadline ends them first
            now = time.monotonic()
            if not left or now >= deadline:
                break
            if now >= next_byte:
                for i, s in enumerate(socks):
                    if closed[i] is None:
                        try:
                            s.send(SLOW_HEAD[sent:sent + 1])
                        except OSError:
                            pass  # closed by the peer: the read below sees it
                sent, next_byte = sent + 1, next_byte + 1.0
            for key, _ in sel.select(max(0.0, min(next_byte, deadline) - now)):
                i = key.data
                try:
                    data = socks[i].recv(4096)
                except OSError:  # reset
                    data = b""
                if data:
                    answers[i] += data[:200]
                    continue
                closed[i] = time.monotonic() - opened[i]
                sel.unregister(socks[i])
                left -= 1
    finally:
        sel.close()
        for s in socks:
            s.close()
    return closed, answers


def under_slowloris(front, port, upstream_ports, few):
    """Slow clients against `front` while ordinary ones from another address fetch a file and
    quillo's established connections are counted. Returns how many slow connections were
    answered 408 and how many ordinary requests were served."""
    stop = threading.Event()
    served, failed, most = [], [], [0, 0]  # most: the maximum and the number of samples

    def ordinary():
        for n in range(5000):
            if stop.is_set():
                return
            try:
                status, _, body = get(port, "/small.txt", agent=f"ordinary-{n}", source=ORDINARY)
                ok = status == 200 and body == FILES["small.txt"]
            except (OSError, EOFError) as e:
                ok, status = False, repr(e)
            (served if ok else failed).append(status)
            time.sleep(0.02)

    def sample():
        for _ in range(1000):
            if stop.is_set():
                return
            count = sum(len(established_peers(p)) for p in upstream_ports)
            most[0], most[1] = max(most[0], count), most[1] + 1
            time.sleep(0.1)

    threads = [threading.Thread(target=ordinary), threading.Thread(target=sample)]
    for t in threads:
        t.start()
    try:
        closed, answers = trickle(port, SLOW_CLIENTS, SLOW_RUN)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    still_open = sum(c is None for c in closed)
    check(not still_open, f"{front}: {still_open} of {SLOW_CLIENTS} slow connections still open "
                          f"after {SLOW_RUN} s")
    times = sorted(closed)
    spread = " ".join(f"{q}%={times[min(len(times) - 1, len(times) * q // 100)]:.2f}"
                      for q in (0, 10, 50, 90, 99, 100))
    check(times[0] >= TEST_TIMEOUT - 0.2 and times[-1] <= TEST_TIMEOUT + CLOSE_SLACK,
          f"{front}: slow connections closed after {spread} s, not within {TEST_TIMEOUT} s "
          f"and {CLOSE_SLACK} s more")
    check(most[1] >= 10, f"{front}: only {most[1]} samples of quillo's connections")
    check(most[0] <= few, f"{front}: quillo held {most[0]} established connections under the "
                          f"slow clients, more than {few}")
    check(not failed, f"{front}: {len(failed)} ordinary requests from {ORDINARY} failed under the "
                      f"slow clients, {len(served)} served: {failed[:3]}")
    check(len(served) >= 20, f"{front}: only {len(served)} ordinary requests served")
    answered = sum(a.startswith(b"HTTP/1.1 408") for a in answers)
    summary = (f"{front}: {SLOW_CLIENTS} slow connections closed after (s) {spread}, "
               f"{answered} with a 408; quillo's established connections at most {most[0]} "
               f"({most[1]} samples); {len(served)} ordinary requests from {ORDINARY} served, "
               f"none failed")
    print(summary, flush=True)
    return answered, len(served)


def nginx_limits(port, limit):
    """`limit` + 4 requests from one address whose bodies never come: nginx holds `limit` of
    them, answers the others 503 at once, serves another address meanwhile, and closes the held
    ones at its body time-out. A client from the other address that stops reading a large file
    is closed at the send time-out: it gets only part of the file. Returns the held ones' close
    times and the bytes the stopped reader got."""
    extra = 4
    socks, sent, first, closed = [], [], {}, {}
    sel = selectors.DefaultSelector()
    reader = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # A small receive buffer, so that the file cannot all wait in the kernel's buffers.
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        reader.settimeout(SOCKET_TIMEOUT)
        reader.bind((ORDINARY, 0))
        reader.connect((HOST, port))
        reader.sendall(b"GET /big.bin HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                       % SITE.encode())
        reader_start = time.monotonic()
        for i in range(limit + extra):
            s = socket.create_connection((HOST, port), timeout=SOCKET_TIMEOUT)
            s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: %s\r\nContent-Length: 100\r\n\r\n"
                      % SITE.encode())
            sent.append(time.monotonic())
            s.setblocking(False)
            socks.append(s)
            sel.register(s, selectors.EVENT_READ, i)
        status = None
        deadline = sent[-1] + TEST_TIMEOUT + CLOSE_SLACK
        for _ in range(100 * (limit + extra)):
            now = time.monotonic()
            if now >= deadline or len(closed) == limit + extra:
                break
            if status is None and now >= sent[-1] + 0.5:  # while the others are held
                status, _, _ = get(port, "/small.txt", agent="beside-the-held", source=ORDINARY)
                continue
            for key, _ in sel.select(max(0.0, min(deadline, sent[-1] + 0.5) - now)
                                     if status is None else deadline - now):
                i = key.data
                try:
                    data = socks[i].recv(4096)
                except OSError:
                    data = b""
                if data:
                    first.setdefault(i, (time.monotonic() - sent[i], data[:12]))
                    continue
                closed[i] = time.monotonic() - sent[i]
                sel.unregister(socks[i])
        time.sleep(max(0.0, reader_start + TEST_TIMEOUT + CLOSE_SLACK - time.monotonic()))
        got = 0
        for _ in range(100000):  # what nginx wrote before it gave up, then the close
            data = reader.recv(1 << 20)
            if not data:
                break
            got += len(data)
    finally:
        sel.close()
        reader.close()
        for s in socks:
            s.close()
    refused = [i for i, (after, data) in first.items() if data == b"HTTP/1.1 503" and after < 0.5]
    check(len(refused) == extra,
          f"nginx answered {len(refused)} of {limit + extra} requests from one address with 503 "
          f"at once, expected the {extra} beyond limit_conn {limit}: {sorted(first.values())}")
    check(status == 200, f"nginx answered {status} to {ORDINARY} while {limit} were held")
    held = sorted(t for i, t in closed.items() if i not in refused)
    check(len(held) == limit and TEST_TIMEOUT - 0.2 <= held[0]
          and held[-1] <= TEST_TIMEOUT + CLOSE_SLACK,
          f"nginx closed {len(held)} of the {limit} held requests, after {held[:1]}..{held[-1:]} s,"
          f" not all within {TEST_TIMEOUT} s and {CLOSE_SLACK} s more")
    check(0 < got < BIG, f"the client that stopped reading got {got} bytes of the {BIG}-byte "
                         f"file: nginx did not close it at send_timeout")
    return held, got


def dropped_logs(socket_path):
    """HAProxy's count of the log lines it gave up writing."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(SOCKET_TIMEOUT)
        s.connect(socket_path)
        s.sendall(b"show info\n")
        info = b""
        for _ in range(1000):
            data = s.recv(65536)
            if not data:
                break
            info += data
    found = re.search(rb"^DroppedLogs: (\d+)$", info, re.M)
    check(found is not None, f"no DroppedLogs in HAProxy's show info: {info[:200]!r}")
    return int(found.group(1))


def log_lines(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace").splitlines()


def free_dual_port():
    """A port free on 127.0.0.1 and on [::1] a moment ago, for a server that listens on both."""
    for _ in range(START_ATTEMPTS * 4):
        port = free_port()
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            try:
                s.bind(("::1", port))
                return port
            except OSError:
                continue
    fail("no port free on both 127.0.0.1 and [::1]")


def check_default_site(port):
    """Debian's default site answers every other name, the doc's block its own, over IPv4 and
    IPv6 alike."""
    for host in (HOST, "::1"):
        status, _, body = get(port, "/", host=host, name=OTHER_SITE)
        check(status == 200 and DEFAULT_PAGE.encode() in body,
              f"nginx [{host}]: Host {OTHER_SITE} got {status} {body[:80]!r}, not the default "
              f"site's page")
        status, _, body = get(port, "/small.txt", host=host)
        check(status == 200 and body == FILES["small.txt"],
              f"nginx [{host}]: Host {SITE} got {status} {body[:80]!r}, not quillo's file: the "
              f"doc's block does not take its requests from Debian's default site")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, source_dir = sys.argv[1:]
    # The slow clients' sockets: a descriptor each, besides the test's own.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    check(hard == resource.RLIM_INFINITY or hard >= SLOW_CLIENTS + 200,
          f"the descriptor limit {hard} is below the {SLOW_CLIENTS} slow connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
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
            q.start(first=True)

        nginx_port = free_dual_port()
        nginx_conf = nginx_prefix(source_dir, tmp, solo.port, nginx_port)
        nginx_dir = os.path.dirname(nginx_conf)
        # In the foreground, so that its PID is the one started here; -e for the messages
        # before the configuration is read, which go to the compiled-in /var/log/nginx.
        procs.start("nginx", [nginx, "-p", nginx_dir, "-c", nginx_conf, "-g", "daemon off;",
                              "-e", os.path.join(nginx_dir, "log", "error.log")])
        wait_listening(nginx_port, procs.procs["nginx"], "nginx", procs.output("nginx"))
        wait_listening(nginx_port, procs.procs["nginx"], "nginx", procs.output("nginx"),
                       host="::1")
        workers = nginx_workers(procs.procs["nginx"].pid)
        check(workers, "nginx started no worker process")
        check_default_site(nginx_port)

        haproxy_port, stats_port = free_port(), free_port()
        servers = "\n".join(f"    server {q.name} 127.0.0.1:{q.port}" for q in pool)
        with open(os.path.join(tmp, "haproxy.cfg"), "w") as f:
            f.write(haproxy_conf(source_dir, haproxy_port, stats_port, servers,
                                 os.path.join(tmp, "haproxy.sock")))
        procs.start("haproxy", [haproxy, "-db", "-f", os.path.join(tmp, "haproxy.cfg")])
        wait_listening(haproxy_port, procs.procs["haproxy"], "haproxy", procs.output("haproxy"))
        wait_listening(stats_port, procs.procs["haproxy"], "haproxy statistics",
                       procs.output("haproxy"))
        for q in pool:
            wait_state(stats_port, q.name, "UP")

        for front, port in (("nginx", nginx_port), ("haproxy", haproxy_port)):
            check_bodies(front, port)
        # Each nginx worker keeps upstream connections of its own; HAProxy shares them.
        nginx_conns = check_reuse("nginx", nginx_port, [solo.port], len(workers) + 2)
        haproxy_conns = check_reuse("haproxy", haproxy_port, [q.port for q in pool], 2 * 3 + 2)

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

        # Slow clients against each front end, ordinary ones beside them.
        log_start = os.path.getsize(procs.output("haproxy"))
        haproxy_socket = os.path.join(tmp, "haproxy.sock")
        dropped_before = dropped_logs(haproxy_socket)
        haproxy_408, haproxy_served = under_slowloris("haproxy", haproxy_port,
                                                      [q.port for q in pool], FEW)
        check(haproxy_408 == SLOW_CLIENTS,
              f"haproxy answered {haproxy_408} of {SLOW_CLIENTS} slow connections with a 408")
        # HAProxy's log: a line for each request with the client's address and port.
        time.sleep(0.2)  # for the last lines to be written
        lines = log_lines(procs.output("haproxy"), log_start)
        ordinary_lines = [l for l in lines if re.match(re.escape(ORDINARY) + r":\d+ \[", l)
                          and " 200 " in l and '"GET /small.txt HTTP/1.1"' in l]
        slow_lines = [l for l in lines if re.match(re.escape(HOST) + r":\d+ \[", l)
                      and " 408 " in l]
        # HAProxy gives up a line rather than wait when its threads collide on the output;
        # every line is either in the log or counted as dropped, and few are dropped.
        dropped = dropped_logs(haproxy_socket) - dropped_before
        missing = (haproxy_served - len(ordinary_lines)) + (SLOW_CLIENTS - len(slow_lines))
        check(len(ordinary_lines) <= haproxy_served and len(slow_lines) <= SLOW_CLIENTS
              and missing == dropped and dropped <= (SLOW_CLIENTS + haproxy_served) // 50,
              f"haproxy logged {len(ordinary_lines)} of the {haproxy_served} ordinary requests "
              f"from {ORDINARY} and {len(slow_lines)} of the {SLOW_CLIENTS} slow connections "
              f"with a 408, {dropped} lines dropped: {lines[:3]}")
        print(f"haproxy log lines: {ordinary_lines[0]!r}, {slow_lines[0]!r}", flush=True)
        nginx_log = os.path.join(nginx_dir, "log", "access.log")
        nginx_start = os.path.getsize(nginx_log)
        _, nginx_served = under_slowloris("nginx", nginx_port, [solo.port], FEW + len(workers))
        # nginx's (combined) access log: the client's address first, the slow ones as 408.
        lines = log_lines(nginx_log, nginx_start)
        ordinary_lines = [l for l in lines if l.startswith(ORDINARY + " ")
                          and '"GET /small.txt HTTP/1.1" 200 ' in l and '"ordinary-' in l]
        slow_lines = [l for l in lines if l.startswith(HOST + " ") and '" 408 ' in l]
        check(len(ordinary_lines) == nginx_served,
              f"nginx logged {len(ordinary_lines)} of the {nginx_served} ordinary requests "
              f"from {ORDINARY}: {lines[:3]}")
        check(len(slow_lines) == SLOW_CLIENTS,
              f"nginx logged {len(slow_lines)} of the {SLOW_CLIENTS} slow connections with "
              f"a 408: {lines[:3]}")
        print(f"nginx log lines: {ordinary_lines[0]!r}, {slow_lines[0]!r}", flush=True)

        with open(os.path.join(nginx_dir, "conf.d", "quillo.conf")) as f:
            limit = re.search(r"limit_conn peraddr (\d+);", f.read())
        check(limit is not None, "no limit_conn peraddr in the nginx configuration")
        held, partial = nginx_limits(nginx_port, int(limit.group(1)))

        for q in [solo, *pool]:
            check(procs.procs[q.name].poll() is None, f"quillo {q.name} exited during the test")
        for front in ("nginx", "haproxy"):
            check(procs.procs[front].poll() is None, f"{front} exited during the test")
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
          f"through each front end; under {SLOW_CLIENTS} slow clients {haproxy_served} (haproxy) "
          f"and {nginx_served} (nginx) ordinary requests served; haproxy logged each but "
          f"{dropped} it counted as dropped, nginx each; nginx "
          f"held {len(held)} requests from one address and refused the rest, closed them after "
          f"{held[0]:.2f}-{held[-1]:.2f} s; a client that stopped reading got {partial} bytes "
          f"of {BIG}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

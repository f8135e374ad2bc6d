#!/usr/bin/env python3
"""Side-by-side load comparison of quillo, nginx and lighttpd on one fixture tree.

Started by bench/run, which installs the tools and builds the release binary first.
Settings come from the environment (see bench/README.md). Standard library only.
"""

import collections
import ctypes
import datetime
import hashlib
import json
import os
import re
import resource
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
CLK_TCK = os.sysconf("SC_CLK_TCK")
LOCALHOST = "127.0.0.1"

FILES = {  # served name -> size in bytes
    "1k.bin": 1024,
    "100k.bin": 100 * 1024,
    "10m.bin": 10 * 1024 * 1024,
}
INDEX_HTML = b"<!doctype html>\n<html><head><title>bench</title></head><body>bench fixture</body></html>\n"
MISSING_PATH = "/missing/nothing-here.bin"
# scenarios where MB/s, not req/s, is the figure that matters
MBPS_SCENARIOS = ("s4", "s5", "s8")

# name, path, connections, expected status, keep-alive, unit of the throughput column
SCENARIOS = [
    {"id": "s1", "title": "1 KiB, 64 keep-alive conns", "path": "/1k.bin", "conns": 64, "status": 200, "close": False},
    {"id": "s2", "title": "1 KiB, 256 keep-alive conns", "path": "/1k.bin", "conns": 256, "status": 200, "close": False},
    {"id": "s3", "title": "1 KiB, new conn per request, 32 conns", "path": "/1k.bin", "conns": 32, "status": 200, "close": True},
    {"id": "s4", "title": "100 KiB, 64 conns", "path": "/100k.bin", "conns": 64, "status": 200, "close": False},
    {"id": "s5", "title": "10 MiB, 16 conns", "path": "/10m.bin", "conns": 16, "status": 200, "close": False},
    {"id": "s6", "title": "404s, 64 conns", "path": MISSING_PATH, "conns": 64, "status": 404, "close": False},
]
S7 = {"id": "s7", "title": "idle keep-alive conns after one request each", "path": "/1k.bin"}
S8 = {"id": "s8", "title": "peak RSS, 64 conns fetching 10 MiB", "path": "/10m.bin", "conns": 64, "status": 200, "close": False}
ALL_IDS = [s["id"] for s in SCENARIOS] + ["s7", "s8"]
# nginx-logopen: nginx with a variable in its access-log path, so that, like quillo, it opens,
# writes and closes the log file for every request
SERVERS = ["quillo", "nginx", "nginx-logopen", "lighttpd"]
# "baseline": a second quillo binary (BENCH_BASELINE), run in the same rotation to compare builds
# scenarios whose repetitions default to BENCH_KEY_REPS instead of BENCH_REPS
KEY_SCENARIOS = ("s1", "s3", "s6")
# scenarios rerun on fewer cores to see how each server grows with cores
SCALING_SCENARIOS = ("s1", "s6")
SCALING_SERVERS = ("quillo", "nginx")
# scenarios whose system calls are counted, and what one exchange costs at the least under the
# logging rule (every record opens, writes and closes its file) and the lookup rule (a path's
# status is queried before it is opened, so a pipe or device is never opened, and the opened
# descriptor's status must match it): (calls, where they go)
SYSCALL_SCENARIOS = ("s1", "s3", "s4", "s6")
MANDATE_MIN = {
    "s1": (10, "read request, status + open + status + read + close file, send, open + write + close "
               "access.log"),
    "s3": (12, "accept, read request, status + open + status + read + close file, send, open + write + "
               "close access.log, close connection"),
    "s4": (11, "read request, status + open + status + read head + close file, send head, sendfile, "
               "open + write + close access.log"),
    "s6": (9, "read request, failed status, open + write + close error.log, open + write + close "
              "access.log, send"),
}
# lighttpd cannot raise its descriptor limit past the hard limit; it allows max-fds / 2 connections
_HARD_NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
LIGHTTPD_MAX_FDS = 65536 if _HARD_NOFILE == resource.RLIM_INFINITY else min(_HARD_NOFILE, 65536)
LIGHTTPD_MAX_CONNECTIONS = LIGHTTPD_MAX_FDS // 2

WRK_LUA = r"""
-- Only done() is defined, so wrk's request path stays as fast as without a script.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH_WRK {\"requests\":%d,\"bytes\":%d,\"duration_us\":%d,\"connect\":%d,\"read\":%d," ..
    "\"write\":%d,\"status\":%d,\"timeout\":%d,\"p50_us\":%d,\"p90_us\":%d,\"p99_us\":%d," ..
    "\"mean_us\":%.1f,\"max_us\":%d}\n",
    summary.requests, summary.bytes, summary.duration, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.mean, latency.max))
end
"""


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def envInt(name, default):
    text = os.environ.get(name, "")
    return int(text) if text.strip() else default


def envFloat(name, default):
    text = os.environ.get(name, "")
    return float(text) if text.strip() else default


def parseCores(text):
    cores = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            lo, hi = part.split("-", 1)
            cores.update(range(int(lo), int(hi) + 1))
        else:
            cores.add(int(part))
    return sorted(cores)


def coreList(cores):
    return ",".join(str(c) for c in cores)


class Config:
    def __init__(self):
        quick = os.environ.get("BENCH_QUICK", "") not in ("", "0")
        self.quick = quick
        self.seconds = envFloat("BENCH_SECONDS", 2 if quick else 10)
        self.warmup = envFloat("BENCH_WARMUP", 1 if quick else 3)
        self.reps = envInt("BENCH_REPS", 1 if quick else 3)
        self.keyReps = envInt("BENCH_KEY_REPS", 1 if quick else 5)
        self.scaleCores = [int(c) for c in os.environ.get("BENCH_SCALE_CORES", "1,2,4,8").split(",") if c]
        self.scaleReps = envInt("BENCH_SCALE_REPS", 1 if quick else 3)
        self.scaling = os.environ.get("BENCH_SCALING", "1") not in ("", "0")
        self.syscallRequests = envInt("BENCH_SYSCALL_REQUESTS", 300 if quick else 2000)
        self.syscalls = os.environ.get("BENCH_SYSCALLS", "1") not in ("", "0")
        self.s8Seconds = envFloat("BENCH_S8_SECONDS", min(5.0, self.seconds))
        self.idleConns = envInt("BENCH_IDLE_CONNS", 10000)
        self.checkRequests = envInt("BENCH_CHECK_REQUESTS", 50)
        available = sorted(os.sched_getaffinity(0))
        self.serverCores = parseCores(os.environ.get("BENCH_CORES", "0-3"))
        missing = [c for c in self.serverCores if c not in available]
        if missing:
            raise SystemExit(f"bench: BENCH_CORES names cores this process may not use: {missing}")
        clientText = os.environ.get("BENCH_CLIENT_CORES", "")
        if clientText.strip():
            self.clientCores = parseCores(clientText)
        else:
            rest = [c for c in available if c not in self.serverCores]
            after = [c for c in rest if c > max(self.serverCores)]
            self.clientCores = (after + [c for c in rest if c not in after])[:4]
        if not self.clientCores:
            raise SystemExit("bench: no cores left for the client; set BENCH_CLIENT_CORES")
        overlap = set(self.clientCores) & set(self.serverCores)
        if overlap:
            log(f"warning: client and server share cores {sorted(overlap)}")
        self.baseline = os.environ.get("BENCH_BASELINE", "")
        self.servers = [s for s in os.environ.get("BENCH_SERVERS", ",".join(SERVERS)).split(",") if s]
        if self.baseline and "baseline" not in self.servers:
            self.servers.insert(1, "baseline")
        for s in self.servers:
            if s == "baseline" and not self.baseline:
                raise SystemExit("bench: server baseline needs BENCH_BASELINE, the path of a quillo binary")
            if s not in SERVERS and s != "baseline":
                raise SystemExit(f"bench: unknown server {s!r} in BENCH_SERVERS")
        self.scenarios = [s for s in os.environ.get("BENCH_SCENARIOS", ",".join(ALL_IDS)).split(",") if s]
        for s in self.scenarios:
            if s not in ALL_IDS:
                raise SystemExit(f"bench: unknown scenario {s!r} in BENCH_SCENARIOS")
        self.quillo = os.environ.get("BENCH_QUILLO", os.path.join(REPO_DIR, "build", "release", "quillo"))
        self.resultsDir = os.environ.get("BENCH_RESULTS", os.path.join(BENCH_DIR, "results"))

    def repsFor(self, sid):
        return self.keyReps if sid in KEY_SCENARIOS else self.reps

    def asDict(self):
        return {k: v for k, v in vars(self).items()}


# ---------------------------------------------------------------- /proc readings


def processTree(rootPid):
    """The root process and all its descendants."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode("latin-1")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        children[int(fields[1])].append(int(entry))
    pids, todo = [], [rootPid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    return pids


def cpuSeconds(pids):
    """utime + stime of each process (all its threads, live and ended)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                stat = f.read().decode("latin-1")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def coreTicks(cores):
    """(stolen, all) CPU ticks so far of the given cores, from their lines in /proc/stat."""
    stolen = total = 0
    names = {f"cpu{c}" for c in cores}
    try:
        with open("/proc/stat") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in names:
                    # user nice system idle iowait irq softirq steal; guest time is inside user
                    fields = [int(v) for v in parts[1:9]]
                    stolen += fields[7] if len(fields) > 7 else 0
                    total += sum(fields)
    except (OSError, ValueError):
        return 0, 0
    return stolen, total


def stealPct(before, after):
    """Share of the cores' time that their hypervisor gave to other guests between two readings."""
    total = after[1] - before[1]
    return 100 * (after[0] - before[0]) / total if total > 0 else 0.0


def memoryKiB(pids):
    """Sum of VmRSS and of Pss over the processes, in KiB."""
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


def threadCount(pids):
    n = 0
    for pid in pids:
        try:
            n += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return n


# ---------------------------------------------------------------- servers


_LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def dieWithParent():
    """In the child before exec: it gets SIGTERM if the bench dies without stopping it."""
    _LIBC.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)


def freePort():
    with socket.socket() as s:
        s.bind((LOCALHOST, 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, name, cfg, tmp, root, cores=None):
        self.name = name
        self.kind = "nginx" if name.startswith("nginx") else "quillo" if name == "baseline" else name
        self.cfg = cfg
        self.root = root
        self.cores = cores or cfg.serverCores
        # an instance on fewer cores gets a folder of its own
        tag = name if cores is None else f"{name}-{len(self.cores)}c"
        self.tag = tag
        if cores is not None:
            tmp = os.path.join(tmp, tag)
            os.makedirs(tmp, exist_ok=True)
            os.chmod(tmp, 0o755)
        self.tmp = tmp
        self.port = freePort()
        self.proc = None
        self.stderrPath = os.path.join(tmp, f"{tag}.stderr")
        if self.kind == "quillo":
            self.logDir = os.path.join(tmp, f"{name}-logs")
            self.accessLog = os.path.join(self.logDir, "access.log")
            self.errorLog = os.path.join(self.logDir, "error.log")
        elif name == "nginx-logopen":
            # nginx's workers run as nobody and open the log themselves for every request
            self.logDir = os.path.join(tmp, "nginx-logopen-logs")
            os.makedirs(self.logDir, exist_ok=True)
            os.chmod(self.logDir, 0o777)
            self.accessLog = os.path.join(self.logDir, "access.log")
            self.errorLog = os.path.join(tmp, f"{name}-error.log")
        else:
            self.accessLog = os.path.join(tmp, f"{name}-access.log")
            self.errorLog = os.path.join(tmp, f"{name}-error.log")
    def settledLogLines(self):
        if self.name == "lighttpd" and self.alive():
            # lighttpd buffers its access log for up to a few seconds; SIGHUP (its log-cycling
            # signal) writes the buffer out and reopens the file
            time.sleep(0.2)
            os.kill(self.proc.pid, signal.SIGHUP)
        return settledLogLines(self.accessLog, quiet=0.5)

    def truncateLogs(self):
        truncateLog(self.accessLog)
        truncateLog(self.errorLog)

    def command(self):
        t = self.tmp
        if self.kind == "quillo":
            binary = self.cfg.baseline if self.name == "baseline" else self.cfg.quillo
            return [binary, "-p", str(self.port), "-l", self.logDir], self.root
        if self.kind == "nginx":
            conf = os.path.join(t, f"{self.name}.conf")
            if self.name == "nginx-logopen":
                # a variable in the path makes nginx open, write and close the file per record
                accessLog = ('map $host $log_suffix { default ""; }\n'
                             f"    access_log {self.logDir}/access$log_suffix.log combined;\n"
                             "    open_log_file_cache off;")
            else:
                accessLog = f"access_log {self.accessLog} combined;"
            for d in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                os.makedirs(os.path.join(t, "nginx-temp", d), exist_ok=True)
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process on;
worker_processes {len(self.cores)};
worker_rlimit_nofile {LIGHTTPD_MAX_FDS};
pid {t}/{self.name}.pid;
error_log {self.errorLog};
events {{ worker_connections 16384; }}
http {{
    types {{ text/html html; application/octet-stream bin; }}
    default_type application/octet-stream;
    {accessLog}
    sendfile on;
    keepalive_timeout 300s;
    keepalive_requests 1000000000;
    client_body_temp_path {t}/nginx-temp/client_body;
    proxy_temp_path {t}/nginx-temp/proxy;
    fastcgi_temp_path {t}/nginx-temp/fastcgi;
    uwsgi_temp_path {t}/nginx-temp/uwsgi;
    scgi_temp_path {t}/nginx-temp/scgi;
    server {{
        listen {LOCALHOST}:{self.port} backlog=4096;
        root {self.root};
        index index.html;
    }}
}}
""")
            return ["nginx", "-p", t, "-c", conf, "-e", self.errorLog], t
        if self.name == "lighttpd":
            conf = os.path.join(t, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write(f"""server.modules = ("mod_accesslog")
server.document-root = "{self.root}"
server.bind = "{LOCALHOST}"
server.port = {self.port}
server.errorlog = "{t}/lighttpd-error.log"
server.max-worker = 0
server.max-fds = {LIGHTTPD_MAX_FDS}
# lighttpd allows at most max-fds / 2 connections
server.max-connections = {LIGHTTPD_MAX_CONNECTIONS}
server.listen-backlog = 4096
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.max-read-idle = 300
server.max-write-idle = 300
index-file.names = ("index.html")
accesslog.filename = "{t}/lighttpd-access.log"
mimetype.assign = (".html" => "text/html", "" => "application/octet-stream")
""")
            return ["lighttpd", "-D", "-f", conf], t
        raise ValueError(self.name)

    def start(self):
        cmd, cwd = self.command()
        full = ["taskset", "-c", coreList(self.cores)] + cmd
        self.stderr = open(self.stderrPath, "ab")
        self.proc = subprocess.Popen(full, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self.stderr,
                                     stderr=self.stderr, start_new_session=True, preexec_fn=dieWithParent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start (status {self.proc.returncode}); see {self.stderrPath}")
            try:
                with socket.create_connection((LOCALHOST, self.port), timeout=0.5):
                    pass
                # nginx: wait until all workers are up, so CPU and RSS cover them
                if self.kind != "nginx" or len(self.pids()) >= 1 + len(self.cores):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not start listening on {self.port}")

    def pids(self):
        return processTree(self.proc.pid) if self.proc else []

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            for pid in reversed(self.pids()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.proc.wait(timeout=5)
        except OSError:
            pass
        self.stderr.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None


def logLineCount(path):
    try:
        n = 0
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 22)
                if not chunk:
                    return n
                n += chunk.count(b"\n")
    except FileNotFoundError:
        return 0


def settledLogLines(path, quiet=0.6, limit=5.0):
    """Line count once the file has stopped growing for `quiet` seconds (servers may buffer)."""
    deadline = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while True:
        try:
            size = os.path.getsize(path)
        except FileNotFoundError:
            size = 0
        now = time.monotonic()
        if size != last:
            last, since = size, now
        elif now - since >= quiet or now > deadline:
            return logLineCount(path)
        time.sleep(0.1)


def truncateLog(path):
    if os.path.exists(path):
        os.truncate(path, 0)


# ---------------------------------------------------------------- a small HTTP client


class Response:
    __slots__ = ("status", "bodyLen", "digest", "rawLen", "closed", "framing")


def readResponse(sock, buf, hashBody=True):
    """Reads one response from sock; buf is a bytearray of bytes already read. Returns (Response, rest)."""

    def fill():
        data = sock.recv(1 << 20)
        if not data:
            return False
        buf.extend(data)
        return True

    while b"\r\n\r\n" not in buf:
        if not fill():
            raise IOError(f"connection closed before the response head ({len(buf)} bytes)")
    headEnd = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:headEnd]).decode("latin-1")
    del buf[:headEnd]
    lines = head.split("\r\n")
    r = Response()
    r.status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    h = hashlib.sha1()
    bodyLen = 0
    raw = headEnd
    closed = headers.get("connection", "").lower() == "close"
    if "chunked" in headers.get("transfer-encoding", "").lower():
        r.framing = "chunked"
        while True:
            while b"\r\n" not in buf:
                if not fill():
                    raise IOError("connection closed inside a chunk size")
            lineEnd = buf.index(b"\r\n")
            size = int(bytes(buf[:lineEnd]).split(b";")[0], 16)
            del buf[:lineEnd + 2]
            raw += lineEnd + 2
            while len(buf) < size + 2:
                if not fill():
                    raise IOError("connection closed inside a chunk")
            if hashBody:
                h.update(buf[:size])
            bodyLen += size
            del buf[:size + 2]
            raw += size + 2
            if size == 0:
                break
    elif "content-length" in headers:
        r.framing = "length"
        want = int(headers["content-length"])
        while len(buf) < want:
            if not fill():
                raise IOError("connection closed inside the body")
        if hashBody:
            h.update(buf[:want])
        bodyLen = want
        raw += want
        del buf[:want]
    else:
        r.framing = "close"
        while fill():
            pass
        if hashBody:
            h.update(buf)
        bodyLen = len(buf)
        raw += len(buf)
        del buf[:]
        closed = True
    r.bodyLen, r.digest, r.rawLen, r.closed = bodyLen, h.hexdigest(), raw, closed
    return r, buf


def requestBytes(port, path, close):
    # The same request wrk sends, so response sizes compare.
    extra = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: {LOCALHOST}:{port}\r\n{extra}\r\n".encode()


def correctnessPass(server, scen, expected, count):
    """count requests over keep-alive (or one connection each for close), each checked for
    status, size and content. Returns a dict with problems found and the bytes per response."""
    problems, rawSizes = [], []
    req = requestBytes(server.port, scen["path"], scen["close"])
    sock, buf = None, bytearray()
    deadline = time.monotonic() + 60
    done = 0
    try:
        while done < count and time.monotonic() < deadline:
            if sock is None:
                sock = socket.create_connection((LOCALHOST, server.port), timeout=10)
                buf = bytearray()
            sock.sendall(req)
            try:
                r, buf = readResponse(sock, buf)
            except (IOError, OSError, ValueError) as e:
                problems.append(f"request {done + 1}: {e}")
                sock.close()
                sock = None
                done += 1
                continue
            done += 1
            rawSizes.append(r.rawLen)
            if r.status != scen["status"]:
                problems.append(f"request {done}: status {r.status}, want {scen['status']}")
            if expected is None:  # a peer's own error page: any size, the same every time
                expected = {"size": r.bodyLen, "digest": r.digest}
            if r.bodyLen != expected["size"] or r.digest != expected["digest"]:
                problems.append(f"request {done}: body {r.bodyLen} bytes (sha1 {r.digest[:10]}), "
                                f"want {expected['size']} (sha1 {expected['digest'][:10]})")
            if scen["close"] or r.closed:
                if scen["close"]:
                    # the server must close: the next read sees end of stream
                    sock.settimeout(2)
                    try:
                        if sock.recv(1):
                            problems.append(f"request {done}: bytes after a Connection: close response")
                    except socket.timeout:
                        problems.append(f"request {done}: connection left open after Connection: close")
                    except OSError:
                        pass
                sock.close()
                sock = None
    finally:
        if sock:
            sock.close()
    if done < count:
        problems.append(f"only {done} of {count} check requests done in time")
    return {"requests": done, "problems": problems,
            "raw_bytes": statistics.median(rawSizes) if rawSizes else 0}


def timedFetch(port, path, timeout=10):
    t0 = time.monotonic()
    with socket.create_connection((LOCALHOST, port), timeout=timeout) as s:
        s.sendall(requestBytes(port, path, False))
        r, _ = readResponse(s, bytearray())
    return (time.monotonic() - t0) * 1000, r


# ---------------------------------------------------------------- wrk


def runWrk(cfg, tmp, server, path, conns, seconds, close):
    threads = max(1, min(len(cfg.clientCores), conns))
    script = os.path.join(tmp, "report.lua")
    cmd = ["taskset", "-c", coreList(cfg.clientCores), "wrk", "-t", str(threads), "-c", str(conns),
           "-d", f"{max(1, round(seconds))}s", "--timeout", "10s", "-s", script]
    if close:
        cmd += ["-H", "Connection: close"]
    cmd.append(f"http://{LOCALHOST}:{server.port}{path}")
    outPath = os.path.join(tmp, "wrk.out")
    with open(outPath, "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                preexec_fn=dieWithParent)
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        except BaseException:
            proc.kill()
            proc.wait()
            raise
        proc.returncode = os.waitstatus_to_exitcode(status)
    text = open(outPath, encoding="utf-8", errors="replace").read()
    m = re.search(r"^BENCH_WRK (\{.*\})$", text, re.M)
    if proc.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed (status {proc.returncode}) against {server.name}:\n{text}")
    result = json.loads(m.group(1))
    result["client_cpu_s"] = usage.ru_utime + usage.ru_stime
    result["threads"] = threads
    return result


# ---------------------------------------------------------------- scenarios


def expectedFor(scen, fixtures, server):
    if scen["status"] == 404:
        # quillo answers 404 with an empty body; nginx and lighttpd send an HTML error page
        return {"size": 0, "digest": hashlib.sha1(b"").hexdigest()} if server.kind == "quillo" else None
    return fixtures[scen["path"].lstrip("/")]


def measureLoad(cfg, tmp, server, scen, fixtures, seconds):
    """Check pass, warm-up, then one measured wrk run with CPU, log and response checks."""
    expected = expectedFor(scen, fixtures, server)
    server.truncateLogs()
    check = correctnessPass(server, scen, expected, cfg.checkRequests if scen["id"] not in ("s5", "s8") else 4)
    checkLogLines = server.settledLogLines()
    runWrk(cfg, tmp, server, scen["path"], scen["conns"], cfg.warmup, scen["close"])
    server.settledLogLines()
    server.truncateLogs()

    pids = server.pids()
    cpu0 = cpuSeconds(pids)
    rss0, _ = memoryKiB(pids)
    sampler = RssSampler(server) if scen["id"] == "s8" else None
    wall0 = time.monotonic()
    benchCores = list(server.cores) + list(cfg.clientCores)
    ticks0 = coreTicks(benchCores)
    wrk = runWrk(cfg, tmp, server, scen["path"], scen["conns"], seconds, scen["close"])
    steal = stealPct(ticks0, coreTicks(benchCores))
    wall = time.monotonic() - wall0
    if sampler:
        sampler.stop()
    cpu = cpuSeconds(server.pids()) - cpu0
    logLines = server.settledLogLines()

    n = wrk["requests"]
    dur = wrk["duration_us"] / 1e6
    problems = list(check["problems"])
    if check["requests"] and checkLogLines != check["requests"]:
        problems.append(f"access.log has {checkLogLines} lines after {check['requests']} check requests")
    socketErrors = wrk["connect"] + wrk["read"] + wrk["write"] + wrk["timeout"]
    if socketErrors:
        problems.append(f"socket errors: connect {wrk['connect']} read {wrk['read']} "
                        f"write {wrk['write']} timeout {wrk['timeout']}")
    badStatus = wrk["status"] if scen["status"] == 200 else n - wrk["status"]
    if badStatus:
        problems.append(f"{badStatus} responses with a status other than {scen['status']}")
    per = check["raw_bytes"]
    if per and n:
        lo, hi = n * per, (n + scen["conns"]) * per
        if not lo <= wrk["bytes"] <= hi:
            problems.append(f"wrk read {wrk['bytes']} bytes for {n} responses of {per:g} bytes "
                            f"(expected {lo:g}..{hi:g}: a response of the wrong size)")
    # wrk counts completed responses; requests still in flight when it stops may be logged too.
    inFlight = logLines - n
    if not 0 <= inFlight <= scen["conns"]:
        problems.append(f"access.log has {logLines} lines for {n} completed requests "
                        f"(allowed up to {scen['conns']} more for requests in flight)")
    result = {
        "requests": n, "seconds": dur, "rps": n / dur if dur else 0,
        "mbps": wrk["bytes"] / dur / 1e6 if dur else 0,
        "p50_ms": wrk["p50_us"] / 1000, "p99_ms": wrk["p99_us"] / 1000,
        "cpu_s": cpu, "cpu_pct": 100 * cpu / wall if wall else 0,
        "req_per_cpu_s": n / cpu if cpu > 0 else 0,
        "client_cpu_pct": 100 * wrk["client_cpu_s"] / wall if wall else 0,
        "log_lines": logLines, "check_requests": check["requests"], "check_log_lines": checkLogLines,
        "bytes_per_response": per, "problems": problems, "wrk": wrk, "rss_before_kib": rss0,
        "threads": threadCount(server.pids()), "steal_pct": steal,
    }
    if sampler:
        result["peak_rss_kib"] = sampler.peakRss
        result["peak_pss_kib"] = sampler.peakPss
        result["rss_samples"] = sampler.samples
    server.truncateLogs()
    return result


class RssSampler:
    def __init__(self, server, interval=0.05):
        self.server, self.interval = server, interval
        self.peakRss = self.peakPss = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            rss, pss = memoryKiB(self.server.pids())
            self.peakRss, self.peakPss = max(self.peakRss, rss), max(self.peakPss, pss)
            self.samples += 1
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()


def holdIdle(cfg, tmp, server, fixtures):
    """Opens cfg.idleConns keep-alive connections, one checked request each, holds them,
    and reports RSS before and while held and the time of a fresh request."""
    scen = {"path": S7["path"], "conns": 64, "close": False, "status": 200}
    runWrk(cfg, tmp, server, scen["path"], 64, cfg.warmup, False)
    server.settledLogLines()
    server.truncateLogs()
    time.sleep(0.5)
    rssBefore, pssBefore = memoryKiB(server.pids())
    expected = fixtures["1k.bin"]
    req = requestBytes(server.port, S7["path"], False)
    sel = selectors.DefaultSelector()
    held, failures = [], collections.Counter()
    inflight = {}
    started = 0
    t0 = time.monotonic()
    deadline = t0 + 90
    try:
        while (started < cfg.idleConns or inflight) and time.monotonic() < deadline:
            while started < cfg.idleConns and len(inflight) < 256:
                started += 1
                s = socket.socket()
                s.setblocking(False)
                err = s.connect_ex((LOCALHOST, server.port))
                if err not in (0, 115):  # EINPROGRESS
                    failures[f"connect: {os.strerror(err)}"] += 1
                    s.close()
                    continue
                st = {"buf": bytearray(), "sent": False}
                inflight[s] = st
                sel.register(s, selectors.EVENT_WRITE, st)
            for key, _ in sel.select(timeout=0.5):
                s, st = key.fileobj, key.data
                reason = None
                if not st["sent"]:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        reason = f"connect: {os.strerror(err)}"
                    else:
                        try:
                            s.send(req)
                            st["sent"] = True
                            sel.modify(s, selectors.EVENT_READ, st)
                        except OSError as e:
                            reason = f"send: {e.strerror}"
                else:
                    try:
                        data = s.recv(65536)
                    except OSError as e:
                        data, reason = None, f"recv: {e.strerror}"
                    if data == b"":
                        reason = "closed before the response"
                    elif data:
                        st["buf"].extend(data)
                        verdict = idleResponseVerdict(st["buf"], expected)
                        if verdict == "ok":
                            sel.unregister(s)
                            del inflight[s]
                            held.append(s)
                        elif verdict != "more":
                            reason = verdict
                if reason:
                    failures[reason] += 1
                    sel.unregister(s)
                    del inflight[s]
                    s.close()
        for s in list(inflight):
            failures["no response in time"] += 1
            sel.unregister(s)
            s.close()
        inflight.clear()
        openSeconds = time.monotonic() - t0
        time.sleep(1.0)
        rssHeld, pssHeld = memoryKiB(server.pids())
        threads = threadCount(server.pids())
        try:
            freshMs, fresh = timedFetch(server.port, S7["path"], timeout=5)
            freshOk = fresh.status == 200 and fresh.bodyLen == expected["size"]
        except OSError as e:
            freshMs, freshOk = None, False
            failures[f"fresh request: {e}"] += 1
        # Which held connections did the server close meanwhile? They read as end of stream.
        closedByServer = 0
        for s in held:
            sel.register(s, selectors.EVENT_READ)
        for key, _ in sel.select(timeout=0):
            closedByServer += 1
        for s in held:
            sel.unregister(s)
    finally:
        heldCount = len(held)
        for s in held:
            s.close()
        for s in inflight:
            s.close()
        sel.close()
    logLines = server.settledLogLines()
    problems = [f"{n} x {why}" for why, n in failures.most_common()]
    if closedByServer:
        problems.append(f"{closedByServer} held connections closed by the server")
    notes = []
    if not freshOk:
        if server.name == "lighttpd" and heldCount >= LIGHTTPD_MAX_CONNECTIONS:
            # not a fault: every connection slot lighttpd has is taken by the held ones
            notes.append(f"fresh request waits: all {LIGHTTPD_MAX_CONNECTIONS} lighttpd slots held")
            problems = [p for p in problems if not p.startswith("1 x fresh request")]
        else:
            problems.append("fresh request not answered correctly")
    # a fresh request that timed out may still be answered (and logged) once slots free up
    lo, hi = heldCount + (1 if freshOk else 0), heldCount + 1
    if not lo <= logLines <= hi:
        problems.append(f"access.log has {logLines} lines for {heldCount} held requests "
                        f"+ 1 fresh request ({'answered' if freshOk else 'not answered'})")
    server.truncateLogs()
    return {
        "connections": cfg.idleConns, "held": heldCount, "open_seconds": openSeconds,
        "rss_before_kib": rssBefore, "rss_held_kib": rssHeld, "pss_before_kib": pssBefore,
        "pss_held_kib": pssHeld, "kib_per_conn": (rssHeld - rssBefore) / heldCount if heldCount else 0,
        "fresh_ms": freshMs, "fresh_ok": freshOk, "closed_by_server": closedByServer,
        "threads_held": threads, "log_lines": logLines, "problems": problems, "notes": notes,
    }


def idleResponseVerdict(buf, expected):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return "more" if len(buf) < 16384 else "response head too long"
    head = bytes(buf[:end]).decode("latin-1").split("\r\n")
    try:
        status = int(head[0].split()[1])
    except (IndexError, ValueError):
        return "bad status line"
    length = None
    for line in head[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == "content-length":
            length = int(v.strip())
    if length is None:
        return "response without Content-Length"
    have = len(buf) - end - 4
    if have < length:
        return "more"
    if status != 200:
        return f"status {status}"
    if have != length or length != expected["size"]:
        return f"body {have} bytes, want {expected['size']}"
    return "ok"


# ---------------------------------------------------------------- system calls per exchange


def exchangeMany(server, scen, count):
    """count requests of the scenario from one client, one after the other; returns how many
    were answered with the expected status."""
    req = requestBytes(server.port, scen["path"], scen["close"])
    sock, buf, good = None, bytearray(), 0
    deadline = time.monotonic() + 120
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                break
            if sock is None:
                sock = socket.create_connection((LOCALHOST, server.port), timeout=10)
                buf = bytearray()
            sock.sendall(req)
            r, buf = readResponse(sock, buf, hashBody=False)
            good += r.status == scen["status"]
            if scen["close"] or r.closed:
                if scen["close"]:
                    sock.recv(1)  # the server's end of stream, so its close is counted too
                sock.close()
                sock = None
    finally:
        if sock:
            sock.close()
    return good


def parseStraceSummary(path):
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit() or fields[-1] == "total":
                continue
            counts[fields[-1]] = counts.get(fields[-1], 0) + int(fields[3])
    return counts


def countSyscalls(cfg, server, scen):
    """System calls of every thread of the server over a fixed number of exchanges, counted by
    strace -c -f attached to the running server."""
    n = cfg.syscallRequests
    exchangeMany(server, scen, 20)  # warm: the first requests of a connection cost more
    out = os.path.join(server.tmp, f"strace-{server.tag}-{scen['id']}.txt")
    cmd = ["strace", "-c", "-f", "-o", out]
    for pid in server.pids():
        cmd += ["-p", str(pid)]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=dieWithParent)
    try:
        # strace reports each process it attached to ("Process N attached with 4 threads")
        want = (len(cmd) - 5) // 2
        attached, pending, deadline = 0, b"", time.monotonic() + 10
        fd = proc.stderr.fileno()
        while attached < want and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            pending += chunk
            attached = pending.count(b"attached")
        if attached < want:
            log(f"strace attached to {attached} of {want} processes of {server.name}")
        good = exchangeMany(server, scen, n)
        time.sleep(0.3)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    counts = parseStraceSummary(out)
    total = sum(counts.values())
    return {"requests": n, "answered": good, "total": total, "per_exchange": total / n,
            "calls": {k: v / n for k, v in sorted(counts.items(), key=lambda kv: -kv[1])}}


def countAllSyscalls(cfg, servers):
    if shutil.which("strace") is None:
        log("strace is missing: no system-call counts")
        return {}
    result = {}
    for sid in SYSCALL_SCENARIOS:
        scen = next(s for s in SCENARIOS if s["id"] == sid)
        result[sid] = {}
        for name, server in servers.items():
            if server.kind == "lighttpd":
                continue
            r = countSyscalls(cfg, server, scen)
            result[sid][name] = r
            server.truncateLogs()
            log(f"syscalls {sid} {name}: {r['per_exchange']:.2f} per exchange over {r['requests']} "
                f"({r['answered']} answered as expected)")
    return result


def printSyscalls(result):
    names = [n for n in ("quillo", "baseline", "nginx", "nginx-logopen")
             if any(n in rows for rows in result.values())]
    lines = ["system calls per exchange (strace -c -f, all threads; one client, one exchange after "
             "the other, so each exchange also pays its own epoll wait)"]
    lines.append(f"{'scenario':<10}" + "".join(f"{n:>15}" for n in names) + f"{'least':>8}  the least the logging and lookup rules allow")
    for sid, rows in result.items():
        least, why = MANDATE_MIN[sid]
        lines.append(f"{sid:<10}" + "".join(f"{rows[n]['per_exchange']:>15.2f}" if n in rows else f"{'-':>15}"
                                            for n in names) + f"{least:>8}  {why}")
    for sid, rows in result.items():
        for n in names:
            if n not in rows:
                continue
            calls = ", ".join(f"{k} {v:.2f}" for k, v in rows[n]["calls"].items() if v >= 0.05)
            lines.append(f"  {sid} {n:<14} {calls}")
    print("\n".join(lines), flush=True)


# ---------------------------------------------------------------- scaling with cores


def runScaling(cfg, tmp, root, fixtures, runs):
    """s1 and s6 on 1, 2, 4 (and 8) cores, quillo and nginx; the run on all of BENCH_CORES is
    the main one. A point needs its server cores plus as many client cores free."""
    result = {"client_cores": len(cfg.clientCores), "points": {}}
    available = sorted(os.sched_getaffinity(0) | set(cfg.serverCores) | set(cfg.clientCores))
    for k in cfg.scaleCores:
        point = result["points"].setdefault(str(k), {})
        if k > len(cfg.serverCores):
            if len(available) < 2 * k:
                point["not_run"] = (f"needs {2 * k} free cores ({k} for the servers, {k} for the client); "
                                    f"this machine has {os.cpu_count()}")
                continue
            local = Config.__new__(Config)
            local.__dict__.update(cfg.__dict__)
            local.serverCores, local.clientCores = available[:k], available[k:2 * k]
        else:
            local = Config.__new__(Config)
            local.__dict__.update(cfg.__dict__)
            local.serverCores = cfg.serverCores[:k]
        point["server_cores"], point["client_cores"] = local.serverCores, local.clientCores
        for sid in SCALING_SCENARIOS:
            scen = next(s for s in SCENARIOS if s["id"] == sid)
            point[sid] = {}
            main = k == len(cfg.serverCores) and local.clientCores == cfg.clientCores
            if main and sid in runs and all(runs[sid].get(n) for n in SCALING_SERVERS):
                for name in SCALING_SERVERS:
                    point[sid][name] = scalingRow(local, runs[sid][name], "main run")
                continue
            servers = {n: Server(n, local, tmp, root, cores=local.serverCores) for n in SCALING_SERVERS}
            reps = {n: [] for n in SCALING_SERVERS}
            try:
                for s in servers.values():
                    s.start()
                for rep in range(cfg.scaleReps):
                    order = list(SCALING_SERVERS[rep % 2:] + SCALING_SERVERS[:rep % 2])
                    for name in order:
                        r = measureLoad(local, tmp, servers[name], scen, fixtures, cfg.seconds)
                        reps[name].append(r)
                        log(f"scaling {sid} {k} cores rep {rep + 1} {name}: {r['rps']:,.0f} req/s, cpu "
                            f"{r['cpu_pct']:.0f}%, client cpu {r['client_cpu_pct']:.0f}%"
                            + (f"  PROBLEMS: {r['problems']}" if r["problems"] else ""))
            finally:
                for s in servers.values():
                    s.stop()
            for name in SCALING_SERVERS:
                point[sid][name] = scalingRow(local, reps[name], "")
    return result


def scalingRow(cfg, reps, note):
    rps = [r["rps"] for r in reps]
    clientPct = median([r["client_cpu_pct"] for r in reps])
    return {"rps": median(rps), "rps_min": min(rps), "rps_max": max(rps), "reps": len(reps),
            "cpu_pct": median([r["cpu_pct"] for r in reps]), "client_cpu_pct": clientPct,
            # wrk busy on nearly all of its cores: the server may have had more to give
            "client_bound": clientPct >= 85 * len(cfg.clientCores),
            "problems": [p for r in reps for p in r["problems"]], "note": note}


def printScaling(cfg, result):
    lines = [f"scaling: req/s on k pinned server cores (wrk on {result['client_cores']} cores), median of "
             f"{cfg.scaleReps} ({cfg.keyReps} for the main run); * = the client was the limit (wrk above "
             "85 % of its cores)"]
    lines.append(f"{'':<4}{'cores':>6}{'quillo':>12}{'nginx':>12}{'q/nginx':>9}{'quillo xk/x1':>14}"
                 f"{'nginx xk/x1':>13}{'q cpu %':>9}{'n cpu %':>9}{'wrk cpu %':>11}")
    for sid in SCALING_SCENARIOS:
        base = {}
        for k, point in result["points"].items():
            if "not_run" in point:
                lines.append(f"{sid:<4}{k:>6}  not run: {point['not_run']}")
                continue
            q, n = point[sid]["quillo"], point[sid]["nginx"]
            base.setdefault("q", q["rps"])
            base.setdefault("n", n["rps"])
            mark = lambda row: "*" if row["client_bound"] else " "
            lines.append(f"{sid:<4}{k:>6}{fmtNum(q['rps']):>11}{mark(q)}{fmtNum(n['rps']):>11}{mark(n)}"
                         f"{fmtRatio(q['rps'], n['rps']):>9}{q['rps'] / base['q']:>13.2f}x{n['rps'] / base['n']:>12.2f}x"
                         f"{fmtNum(q['cpu_pct']):>9}{fmtNum(n['cpu_pct']):>9}"
                         f"{fmtNum(max(q['client_cpu_pct'], n['client_cpu_pct'])):>11}")
    print("\n".join(lines), flush=True)


# ---------------------------------------------------------------- the chart


def drawChart(jsonPath):
    """The table as a chart, drawn by bench/chart.py with Debian's matplotlib."""
    python = "/usr/bin/python3"
    chart = os.path.splitext(jsonPath)[0] + ".svg"
    try:
        p = subprocess.run([python, os.path.join(BENCH_DIR, "chart.py"), jsonPath, chart],
                           capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        log(f"no chart: {e}")
        return None
    if p.returncode != 0:
        log(f"no chart: {(p.stderr or p.stdout).strip().splitlines()[-1:]}")
        return None
    return chart


# ---------------------------------------------------------------- fixtures and output


def makeFixtures(root):
    fixtures = {}
    for name, size in FILES.items():
        # A printable pattern with the offset in it, so a misplaced byte range changes the digest.
        block = bytearray()
        i = 0
        while len(block) < size:
            block.extend(f"{i:08x} quillo bench fixture line\n".encode())
            i += 1
        data = bytes(block[:size])
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        fixtures[name] = {"size": size, "digest": hashlib.sha1(data).hexdigest()}
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(INDEX_HTML)
    fixtures["index.html"] = {"size": len(INDEX_HTML), "digest": hashlib.sha1(INDEX_HTML).hexdigest()}
    return fixtures


def checkIndex(server, fixtures):
    """The index.html of the tree is served for /."""
    with socket.create_connection((LOCALHOST, server.port), timeout=5) as s:
        s.sendall(requestBytes(server.port, "/", False))
        r, _ = readResponse(s, bytearray())
    want = fixtures["index.html"]
    if r.status != 200 or r.digest != want["digest"]:
        return [f"GET / answered {r.status} with {r.bodyLen} bytes, want index.html ({want['size']} bytes)"]
    return []


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmtNum(v, digits=0):
    if v is None:
        return "-"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def fmtRatio(a, b):
    if not a or not b:
        return "-"
    return f"x{a / b:.2f}"


def versions(cfg):
    out = {}
    for name, cmd in (("nginx", ["nginx", "-v"]), ("lighttpd", ["lighttpd", "-v"]), ("wrk", ["wrk", "-v"])):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=5)
            out[name] = (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            out[name] = "?"
    try:
        rev = subprocess.run(["git", "-C", REPO_DIR, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=5).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO_DIR, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=5).stdout.strip()
        out["quillo"] = rev + ("+dirty" if dirty else "")
    except OSError:
        out["quillo"] = "?"
    # the tree may have moved on since the binary was built: name the binary too
    try:
        with open(cfg.quillo, "rb") as f:
            out["quillo_sha1"] = hashlib.sha1(f.read()).hexdigest()
        out["quillo_built"] = datetime.datetime.fromtimestamp(os.path.getmtime(cfg.quillo)).isoformat(timespec="seconds")
    except OSError:
        out["quillo_sha1"] = out["quillo_built"] = "?"
    if cfg.baseline:
        try:
            with open(cfg.baseline, "rb") as f:
                out["baseline_sha1"] = hashlib.sha1(f.read()).hexdigest()
        except OSError:
            out["baseline_sha1"] = "?"
    return out


def printTable(cfg, summary, info):
    lines = []
    rule = "-" * 140
    lines.append(rule)
    lines.append(f"quillo {info['versions']['quillo']} (binary {info['versions']['quillo_sha1'][:10]}, built "
                 f"{info['versions']['quillo_built']}) vs {info['versions']['nginx']}, "
                 f"{info['versions']['lighttpd'].split(' - ')[0]}; {info['versions']['wrk'].split(' Copyright')[0]}")
    lines.append(f"servers on cores {coreList(cfg.serverCores)}, wrk on {coreList(cfg.clientCores)}; "
                 f"{cfg.seconds:g} s runs after {cfg.warmup:g} s warm-up; medians of {cfg.keyReps} "
                 f"repetitions for {', '.join(KEY_SCENARIOS)}, {cfg.reps} for the rest; access logs on")
    lines.append(rule)
    hdr = (f"{'scenario':<34} {'server':<13} {'req/s':>10} {'MB/s':>8} {'spread':>7} {'p50 ms':>8} "
           f"{'p99 ms':>8} {'cpu %':>6} {'req/cpu-s':>10} {'q/peer req/s':>12} {'paired':>7} {'q/peer eff':>10}  checks")
    lines.append(hdr)
    lines.append(rule)
    for scen in SCENARIOS:
        if scen["id"] not in summary:
            continue
        rows = summary[scen["id"]]
        q = rows.get("quillo")
        first = True
        for name in cfg.servers:
            r = rows.get(name)
            if r is None:
                continue
            label = f"{scen['id']} {scen['title']}" if first else ""
            first = False
            ratioT = fmtRatio(q["rps"], r["rps"]) if q and name != "quillo" else ""
            ratioE = fmtRatio(q["req_per_cpu_s"], r["req_per_cpu_s"]) if q and name != "quillo" else ""
            paired = f"x{r['paired_ratio']:.2f}" if "paired_ratio" in r else ""
            spread = r.get(("mbps" if scen["id"] in MBPS_SCENARIOS else "rps") + "_spread_pct")
            spreadText = "-" if spread is None else f"{spread:.0f}%"
            lines.append(f"{label:<34.34} {name:<13} {fmtNum(r['rps']):>10} {fmtNum(r['mbps'], 1):>8} "
                         f"{spreadText:>7} {fmtNum(r['p50_ms'], 2):>8} {fmtNum(r['p99_ms'], 2):>8} "
                         f"{fmtNum(r['cpu_pct']):>6} "
                         f"{fmtNum(r['req_per_cpu_s']):>10} {ratioT:>12} {paired:>7} {ratioE:>10}  {r['checks']}")
        lines.append("")
    if "s7" in summary:
        rows = summary["s7"]
        lines.append(f"s7 {cfg.idleConns} idle keep-alive conns   {'server':<13} {'RSS before':>10} {'RSS held':>10} "
                     f"{'KiB/conn':>8} {'fresh ms':>8} {'at once':>7} {'held':>7} {'q/peer RSS held':>15}  checks")
        q = rows.get("quillo")
        for name in cfg.servers:
            r = rows.get(name)
            if r is None:
                continue
            ratio = fmtRatio(q["rss_held_kib"], r["rss_held_kib"]) if q and name != "quillo" else ""
            atOnce = "yes" if r["fresh_ms"] is not None and r["fresh_ms"] < 100 and r["fresh_ok"] else "NO"
            lines.append(f"{'':<34} {name:<13} {fmtMiB(r['rss_before_kib']):>10} {fmtMiB(r['rss_held_kib']):>10} "
                         f"{fmtNum(r['kib_per_conn'], 1):>8} {fmtNum(r['fresh_ms'], 1):>8} {atOnce:>7} "
                         f"{fmtNum(r['held']):>7} {ratio:>15}  {r['checks']}")
        lines.append("")
    if "s8" in summary:
        rows = summary["s8"]
        lines.append(f"s8 peak RSS, 64 conns x 10 MiB     {'server':<13} {'RSS before':>10} {'peak RSS':>10} "
                     f"{'MB/s':>8} {'p99 ms':>8} {'':>7} {'':>7} {'q/peer peak':>15}  checks")
        q = rows.get("quillo")
        for name in cfg.servers:
            r = rows.get(name)
            if r is None:
                continue
            ratio = fmtRatio(q["peak_rss_kib"], r["peak_rss_kib"]) if q and name != "quillo" else ""
            lines.append(f"{'':<34} {name:<13} {fmtMiB(r['rss_before_kib']):>10} {fmtMiB(r['peak_rss_kib']):>10} "
                         f"{fmtNum(r['mbps'], 1):>8} {fmtNum(r['p99_ms'], 2):>8} {'':>7} {'':>7} {ratio:>15}  "
                         f"{r['checks']}")
        lines.append("")
    lines.append(rule)
    lines.append("q/peer: quillo's value divided by this server's (req/s: higher is better for quillo; "
                 "eff = req/cpu-s; RSS: lower is better). spread: (max - min) / median of req/s (MB/s for "
                 "s4, s5) over the repetitions.")
    lines.append("paired: the median over the repetitions of quillo's req/s (MB/s for s4, s5) divided by "
                 "this server's in the same repetition.")
    lines.append("nginx-logopen: nginx with a variable in its access-log path (open_log_file_cache off), so "
                 "it opens, writes and closes the log for every request, as quillo must.")
    lines.append("cpu %: server CPU time over wall time (400 = four cores busy). lighttpd is one process "
                 "on one core; nginx runs 4 workers.")
    if "s7" in summary and "lighttpd" in summary["s7"] and cfg.idleConns >= LIGHTTPD_MAX_CONNECTIONS:
        lines.append(f"s7: lighttpd accepts at most {LIGHTTPD_MAX_CONNECTIONS} connections (max-fds / 2 under the "
                     f"descriptor limit {LIGHTTPD_MAX_FDS}), so its fresh request waits for a free slot.")
    lines.append("RSS sums VmRSS over the server's processes (nginx: master + workers, shared pages counted "
                 "in each); PSS is in the JSON.")
    steals = [r["steal_pct"] for rows in summary.values() for r in rows.values() if "steal_pct" in r]
    if steals:
        lines.append(f"steal: the share of the server's and wrk's cores' time that the hypervisor gave to other "
                     f"guests during a measured run, median over the rows {median(steals):.0f} %, highest "
                     f"{max(steals):.0f} %; above a few per cent, req/s move from run to run.")
    lines.append(rule)
    print("\n".join(lines), flush=True)


def fmtMiB(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def summarize(cfg, runs):
    """Median over repetitions of each metric; checks list every problem seen in any run."""
    summary = {}
    for sid, byServer in runs.items():
        summary[sid] = {}
        for name, reps in byServer.items():
            if not reps:
                continue
            keys = [k for k, v in reps[0].items() if isinstance(v, (int, float)) and not isinstance(v, bool)]
            row = {k: median([r.get(k) for r in reps]) for k in keys}
            row["reps"] = len(reps)
            for k in ("rps", "mbps"):
                values = [r[k] for r in reps if r.get(k) is not None]
                if values:
                    row[k + "_min"], row[k + "_max"] = min(values), max(values)
                    row[k + "_spread_pct"] = (100 * (max(values) - min(values)) / row[k]) if row[k] else 0
            if sid == "s7":
                row["fresh_ok"] = all(r["fresh_ok"] for r in reps)
                row["fresh_ms"] = median([r["fresh_ms"] for r in reps])
            problems = []
            for i, r in enumerate(reps):
                problems += [f"rep {i + 1}: {p}" for p in r["problems"]]
            row["problems"] = problems
            notes = sorted({n for r in reps for n in r.get("notes", [])})
            row["checks"] = ("ok" if not problems else f"{len(problems)} PROBLEM(S): " + "; ".join(problems[:3]))
            if notes:
                row["checks"] += " (" + "; ".join(notes) + ")"
            summary[sid][name] = row
        # Each repetition visits every server in turn, so quillo's run and a peer's of the same
        # repetition met much the same machine: the median of their ratios is steadier than
        # the ratio of the medians when the machine's speed drifts between repetitions.
        q = byServer.get("quillo") or []
        metric = "mbps" if sid in MBPS_SCENARIOS else "rps"
        for name, reps in byServer.items():
            if name == "quillo" or not q or len(reps) != len(q) or name not in summary[sid]:
                continue
            ratios = [a[metric] / b[metric] for a, b in zip(q, reps) if a.get(metric) and b.get(metric)]
            if ratios:
                summary[sid][name]["paired_ratio"] = median(ratios)
    return summary


# ---------------------------------------------------------------- main


def main():
    cfg = Config()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(cfg.idleConns + 1000, soft)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        except (ValueError, OSError):
            raise SystemExit(f"bench: need {want} descriptors for s7, hard limit is {hard}; "
                             "lower BENCH_IDLE_CONNS or raise the limit")
    else:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.sched_setaffinity(0, cfg.clientCores)
    if not os.access(cfg.quillo, os.X_OK):
        raise SystemExit(f"bench: no quillo binary at {cfg.quillo}; build the release preset first")

    tmp = tempfile.mkdtemp(prefix="quillo-bench-")
    os.chmod(tmp, 0o755)  # nginx workers run as nobody and must reach the tree
    root = os.path.join(tmp, "root")
    os.makedirs(root)
    os.chmod(root, 0o755)
    with open(os.path.join(tmp, "report.lua"), "w") as f:
        f.write(WRK_LUA)
    fixtures = makeFixtures(root)
    servers = {name: Server(name, cfg, tmp, root) for name in cfg.servers}

    def onSignal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, onSignal)
    signal.signal(signal.SIGHUP, onSignal)
    info = {"versions": versions(cfg), "config": cfg.asDict(), "started": datetime.datetime.now().isoformat(),
            "host": {"nproc": os.cpu_count(), "kernel": os.uname().release}}
    runs = {sid: {name: [] for name in cfg.servers} for sid in cfg.scenarios}
    startup = {}
    syscalls, scaling = {}, {}
    try:
        for s in servers.values():
            s.start()
            startup[s.name] = checkIndex(s, fixtures)
            log(f"{s.name} listening on {LOCALHOST}:{s.port}, pids {s.pids()}")
        plan = [s for s in SCENARIOS if s["id"] in cfg.scenarios]
        total = sum(cfg.repsFor(s["id"]) for s in plan + ([S8] if "s8" in cfg.scenarios else [])) * len(cfg.servers)
        log(f"about {total * (cfg.seconds + cfg.warmup + 3) / 60:.0f} min for the load runs, plus s7, "
            "scaling and system-call counts")
        for scen in plan + ([S8] if "s8" in cfg.scenarios else []):
            for rep in range(cfg.repsFor(scen["id"])):
                # interleave: each repetition visits every server in turn, order rotated
                order = cfg.servers[rep % len(cfg.servers):] + cfg.servers[:rep % len(cfg.servers)]
                for name in order:
                    server = servers[name]
                    secs = cfg.s8Seconds if scen["id"] == "s8" else cfg.seconds
                    r = measureLoad(cfg, tmp, server, scen, fixtures, secs)
                    if not server.alive():
                        r["problems"].append("server died")
                    runs[scen["id"]][name].append(r)
                    log(f"{scen['id']} rep {rep + 1} {name}: {r['rps']:,.0f} req/s, {r['mbps']:.1f} MB/s, "
                        f"p99 {r['p99_ms']:.2f} ms, cpu {r['cpu_pct']:.0f}%, client cpu {r['client_cpu_pct']:.0f}%, "
                        f"steal {r['steal_pct']:.0f}%"
                        + (f", peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB" if "peak_rss_kib" in r else "")
                        + (f"  PROBLEMS: {r['problems']}" if r["problems"] else ""))
                    if not server.alive():
                        raise RuntimeError(f"{name} died; see {server.stderrPath}")
        if "s7" in cfg.scenarios:
            for rep in range(cfg.reps):
                order = cfg.servers[rep % len(cfg.servers):] + cfg.servers[:rep % len(cfg.servers)]
                for name in order:
                    # a fresh process, so "before" is not the memory an earlier hold left behind
                    servers[name].stop()
                    servers[name].start()
                    r = holdIdle(cfg, tmp, servers[name], fixtures)
                    runs["s7"][name].append(r)
                    log(f"s7 rep {rep + 1} {name}: held {r['held']} in {r['open_seconds']:.1f} s, RSS "
                        f"{r['rss_before_kib'] / 1024:.1f} -> {r['rss_held_kib'] / 1024:.1f} MiB, fresh "
                        f"{r['fresh_ms'] if r['fresh_ms'] is None else round(r['fresh_ms'], 1)} ms"
                        + (f"  PROBLEMS: {r['problems']}" if r["problems"] else ""))
        if cfg.syscalls:
            syscalls = countAllSyscalls(cfg, servers)
        if cfg.scaling:
            scaling = runScaling(cfg, tmp, root, fixtures, runs)
    finally:
        for s in servers.values():
            s.stop()
    summary = summarize(cfg, runs)
    for name, problems in startup.items():
        for sid in summary:
            if name in summary[sid] and problems:
                summary[sid][name]["problems"] += problems
    printTable(cfg, summary, info)
    if scaling:
        printScaling(cfg, scaling)
    if syscalls:
        printSyscalls(syscalls)
    os.makedirs(cfg.resultsDir, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    outPath = os.path.join(cfg.resultsDir, f"{stamp}.json")
    with open(outPath, "w") as f:
        json.dump({"info": info, "startup_problems": startup, "runs": runs, "summary": summary,
                   "scaling": scaling, "syscalls": syscalls}, f, indent=1)
    print(f"results: {outPath}", flush=True)
    chart = drawChart(outPath)
    if chart:
        print(f"chart: {chart}", flush=True)
    errLogs = {n: s.stderrPath for n, s in servers.items()}
    for name, path in errLogs.items():
        if os.path.getsize(path) > 4096:
            log(f"{name} wrote {os.path.getsize(path)} bytes to stderr ({path})")
    keep = os.environ.get("BENCH_KEEP_TMP", "") not in ("", "0")
    if keep:
        log(f"temporary tree kept: {tmp}")
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    anyProblem = any(row["problems"] for rows in summary.values() for row in rows.values())
    return 2 if anyProblem else 0


if __name__ == "__main__":
    sys.exit(main())

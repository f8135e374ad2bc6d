"""The bench's settings: the served tree, the scenarios, the servers compared, and the
environment (BENCH_*) read into a Config; with the helpers every part of the bench uses."""

import os
import statistics
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

REPO_DIR = os.path.dirname(BENCH_DIR)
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
# crowds: thousands of keep-alive connections, every one busy, opened at once when wrk starts;
# they show how promptly a burst of new connections is taken while the server is loaded. A
# response slower than CROWD_SLOWEST_S is a problem of the run.
CROWDS = [
    {"id": "s9", "title": "1 KiB, 2,000 keep-alive conns", "path": "/1k.bin", "conns": 2000, "status": 200,
     "close": False, "crowd": True},
    {"id": "s10", "title": "1 KiB, 10,000 keep-alive conns", "path": "/1k.bin", "conns": 10000, "status": 200,
     "close": False, "crowd": True},
]
CROWD_SLOWEST_S = 5
# descriptors a crowd needs besides one per connection: wrk's own, and the server's logs, files and loops
CROWD_SPARE_FDS = 1000
S7 = {"id": "s7", "title": "idle keep-alive conns after one request each", "path": "/1k.bin"}
S8 = {"id": "s8", "title": "peak RSS, 64 conns fetching 10 MiB", "path": "/10m.bin", "conns": 64, "status": 200, "close": False}
ALL_IDS = [s["id"] for s in SCENARIOS] + ["s7", "s8"] + [s["id"] for s in CROWDS]
# nginx-logopen: nginx with a variable in its access-log path, so that, like quillo, it opens,
# writes and closes the log file for every request
# limit: bench/limit.c, the least any server could spend doing exactly quillo's work per exchange
SERVERS = ["quillo", "limit", "nginx", "nginx-logopen", "lighttpd"]
# limit-uring: bench/limit_uring.c, the limit's exchanges through io_uring; not in the default
# list (BENCH_SERVERS=limit,limit-uring runs it), and not offered where bench/run could not
# build it or this kernel lacks what it uses (bench/run says why in BENCH_LIMIT_URING_UNAVAILABLE);
# limit-uring-s: the same with its two status queries as direct calls (limit-uring -s)
OPTIONAL_SERVERS = ["limit-uring", "limit-uring-s"]
# "baseline": a second quillo binary (BENCH_BASELINE), run in the same rotation to compare builds
# scenarios whose repetitions default to BENCH_KEY_REPS instead of BENCH_REPS
KEY_SCENARIOS = ("s1", "s3", "s6")
# scenarios rerun on fewer cores to see how each server grows with cores
SCALING_SCENARIOS = ("s1", "s3", "s6")
# every server of the run takes part, lighttpd aside (it runs one process whatever the cores)
SCALING_SKIPPED = ("lighttpd",)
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
        self.scaleCores = [int(c) for c in os.environ.get("BENCH_SCALE_CORES", "1,2,4").split(",") if c]
        self.scaleReps = envInt("BENCH_SCALE_REPS", 1 if quick else 3)
        self.scaling = os.environ.get("BENCH_SCALING", "1") not in ("", "0")
        self.syscallRequests = envInt("BENCH_SYSCALL_REQUESTS", 300 if quick else 2000)
        self.syscalls = os.environ.get("BENCH_SYSCALLS", "1") not in ("", "0")
        self.s8Seconds = envFloat("BENCH_S8_SECONDS", min(5.0, self.seconds))
        self.idleConns = envInt("BENCH_IDLE_CONNS", 10000)
        self.checkRequests = envInt("BENCH_CHECK_REQUESTS", 50)
        # A measured run whose cores lost more than this share to other guests is run again, up
        # to stealRetries times, and the least disturbed attempt kept; unset: no retries.
        steal = os.environ.get("BENCH_MAX_STEAL", "").strip()
        self.maxSteal = float(steal) if steal else None
        self.stealRetries = envInt("BENCH_STEAL_RETRIES", 3)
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
        if os.environ.get("BENCH_LIMIT_URING_UNAVAILABLE", ""):
            self.servers = [s for s in self.servers if s not in OPTIONAL_SERVERS]
        if not self.servers:
            raise SystemExit("bench: no server to run in BENCH_SERVERS")
        if self.baseline and "baseline" not in self.servers:
            self.servers.insert(1, "baseline")
        for s in self.servers:
            if s == "baseline" and not self.baseline:
                raise SystemExit("bench: server baseline needs BENCH_BASELINE, the path of a quillo binary")
            if s not in SERVERS + OPTIONAL_SERVERS and s != "baseline":
                raise SystemExit(f"bench: unknown server {s!r} in BENCH_SERVERS")
        self.scenarios = [s for s in os.environ.get("BENCH_SCENARIOS", ",".join(ALL_IDS)).split(",") if s]
        for s in self.scenarios:
            if s not in ALL_IDS:
                raise SystemExit(f"bench: unknown scenario {s!r} in BENCH_SCENARIOS")
        self.quillo = os.environ.get("BENCH_QUILLO", os.path.join(REPO_DIR, "build", "release", "quillo"))
        self.limit = os.path.join(REPO_DIR, "build", "bench", "limit")
        self.limitUring = os.path.join(REPO_DIR, "build", "bench", "limit-uring")
        self.resultsDir = os.environ.get("BENCH_RESULTS", os.path.join(BENCH_DIR, "results"))

    def reference(self):
        """The server the ratio columns compare every other one with: quillo, or where quillo
        is not in the run, the first of BENCH_SERVERS."""
        return "quillo" if "quillo" in self.servers else self.servers[0]

    def repsFor(self, sid):
        return self.keyReps if sid in KEY_SCENARIOS else self.reps

    def asDict(self):
        return {k: v for k, v in vars(self).items()}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

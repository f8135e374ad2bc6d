"""The measuring: correctness passes, wrk runs and their checks (s1-s6, s8-s10), the held idle
connections (s7), system calls per exchange and the runs on fewer cores."""

import collections
import hashlib
import json
import os
import re
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import threading
import time

from client import readResponse, requestBytes, timedFetch
from procfs import coreTicks, cpuSeconds, memoryKiB, stealPct, threadCount
from servers import LIGHTTPD_MAX_CONNECTIONS, Server, dieWithParent
from settings import (CROWD_SLOWEST_S, LOCALHOST, S7, SCALING_SCENARIOS, SCALING_SKIPPED, SCENARIOS,
                      SYSCALL_SCENARIOS, Config, coreList, log, median)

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


def checkIndex(server, fixtures):
    """The index.html of the tree is served for /."""
    with socket.create_connection((LOCALHOST, server.port), timeout=5) as s:
        s.sendall(requestBytes(server.port, "/", False))
        r, _ = readResponse(s, bytearray())
    want = fixtures["index.html"]
    if r.status != 200 or r.digest != want["digest"]:
        return [f"GET / answered {r.status} with {r.bodyLen} bytes, want index.html ({want['size']} bytes)"]
    return []


# ---------------------------------------------------------------- the limits' log lines

# Requests whose log lines every byte class shows in: quotes, backslashes, control bytes (a tab
# in a header; percent-encoded ones in the path, the only way they reach it) and bytes from 0x80
# up in the request line, Referer and User-Agent; an absent and an empty header; a query the
# record leaves out; HEAD; HTTP/1.0; a long (chunked) answer; 404s with their error.log lines.
# Each goes on a connection of its own with Connection: close, so the lines come in this order.
LOG_CHECK_REQUESTS = [
    b'GET /1k.bin HTTP/1.1\r\nHost: h\r\nReferer: http://r/"q"\\b\r\n'
    b'User-Agent: agent "x" \\ caf\xc3\xa9 \xff\tend\r\n\r\n',
    b"GET /index.html HTTP/1.0\r\n\r\n",
    b"HEAD /1k.bin HTTP/1.1\r\nHost: h\r\nReferer: \r\nUser-Agent: \r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: h\r\nuser-agent: first\r\nUser-Agent: second\r\n\r\n",
    b'GET /100k.bin?q="1"&r=\\ HTTP/1.1\r\nHost: h\r\nReferer: \x7e\x80\xfe\r\n\r\n',
    b"GET /missing/nothing-here.bin HTTP/1.1\r\nHost: h\r\nUser-Agent: a\x7eb\r\n\r\n",
    b'GET /missing/a"b\\c%01%1B%7F%0A%22%5C%C3%A9\xc3\xa9%20x.bin?y HTTP/1.1\r\nHost: h\r\n'
    b'Referer: "\\"\r\nUser-Agent: \t\xa0\r\n\r\n',
]


def logLinesFor(server, requests):
    """The access.log and error.log lines the requests leave, the access time stamps replaced
    by [TIME]; or a problem's text."""
    server.truncateLogs()
    for i, req in enumerate(requests):
        head, _, rest = req.partition(b"\r\n")
        req = head + b"\r\nConnection: close\r\n" + rest
        try:
            with socket.create_connection((LOCALHOST, server.port), timeout=5) as s:
                s.sendall(req)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and s.recv(1 << 16):
                    pass
        except OSError as e:
            return f"log check request {i + 1}: {e}"
    lines = {}
    for name, path in (("access.log", server.accessLog), ("error.log", server.errorLog)):
        deadline = time.monotonic() + 3
        while True:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                data = b""
            if data.count(b"\n") >= (len(requests) if name == "access.log" else 1) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        lines[name] = [re.sub(rb"^(\S+ \S+ \S+ )\[[^\]]*\]", rb"\1[TIME]", line)
                       for line in data.splitlines(keepends=True)]
    server.truncateLogs()
    return lines


def checkLogRules(reference, server):
    """The limits claim quillo's work, so they must write quillo's bytes: the same requests must
    leave the same access.log and error.log lines (time stamps apart) in `server` as in quillo
    (`reference`). Returns the problems, one per line that differs."""
    want = logLinesFor(reference, LOG_CHECK_REQUESTS)
    got = logLinesFor(server, LOG_CHECK_REQUESTS)
    for lines in (want, got):
        if isinstance(lines, str):
            return [lines]
    problems = []
    for name in ("access.log", "error.log"):
        a, b = want[name], got[name]
        for i in range(max(len(a), len(b))):
            wantLine = a[i] if i < len(a) else b"(none)"
            gotLine = b[i] if i < len(b) else b"(none)"
            if wantLine != gotLine:
                problems.append(f"{name} line {i + 1}: {gotLine!r}, quillo wrote {wantLine!r}")
    return problems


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
        # quillo and the limit answer 404 with an empty body; nginx and lighttpd send an HTML error page
        empty = {"size": 0, "digest": hashlib.sha1(b"").hexdigest()}
        return empty if server.kind in ("quillo", "limit") else None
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
    if scen.get("crowd") and wrk["max_us"] > CROWD_SLOWEST_S * 1e6:
        problems.append(f"slowest response {wrk['max_us'] / 1e6:.2f} s, over {CROWD_SLOWEST_S} s")
    # wrk counts completed responses; requests still in flight when it stops may be logged too.
    inFlight = logLines - n
    if not 0 <= inFlight <= scen["conns"]:
        problems.append(f"access.log has {logLines} lines for {n} completed requests "
                        f"(allowed up to {scen['conns']} more for requests in flight)")
    result = {
        "requests": n, "seconds": dur, "rps": n / dur if dur else 0,
        "mbps": wrk["bytes"] / dur / 1e6 if dur else 0,
        "p50_ms": wrk["p50_us"] / 1000, "p99_ms": wrk["p99_us"] / 1000, "max_ms": wrk["max_us"] / 1000,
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
    # limit-uring queues its work as submission entries; their count is read before and after
    sqes0 = server.submissionCount() if server.name.startswith("limit-uring") else None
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
    result = {"requests": n, "answered": good, "total": total, "per_exchange": total / n,
              "calls": {k: v / n for k, v in sorted(counts.items(), key=lambda kv: -kv[1])}}
    if sqes0 is not None:
        sqes1 = server.submissionCount()
        if sqes1 is not None:
            result["sqes_per_exchange"] = (sqes1 - sqes0) / n
    return result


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
                f"({r['answered']} answered as expected)"
                + (f", {r['sqes_per_exchange']:.2f} submission entries" if "sqes_per_exchange" in r else ""))
    return result


# ---------------------------------------------------------------- scaling with cores


def scalingServers(cfg):
    return [n for n in cfg.servers if n not in SCALING_SKIPPED]


def runScaling(cfg, tmp, root, fixtures, runs):
    """s1, s3 and s6 on 1, 2 and 4 cores (BENCH_SCALE_CORES), every server of the run but
    lighttpd, in an order that turns with each repetition; the run on all of BENCH_CORES is the
    main one. A point beyond BENCH_CORES needs its server cores plus as many client cores free."""
    names = scalingServers(cfg)
    result = {"client_cores": len(cfg.clientCores), "servers": names, "points": {}}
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
            if main and sid in runs and all(runs[sid].get(n) for n in names):
                for name in names:
                    point[sid][name] = scalingRow(local, runs[sid][name], "main run")
                continue
            servers = {n: Server(n, local, tmp, root, cores=local.serverCores) for n in names}
            reps = {n: [] for n in names}
            try:
                for s in servers.values():
                    s.start()
                for rep in range(cfg.scaleReps):
                    turn = rep % len(names)
                    for name in names[turn:] + names[:turn]:
                        r = measureLoad(local, tmp, servers[name], scen, fixtures, cfg.seconds)
                        reps[name].append(r)
                        log(f"scaling {sid} {k} cores rep {rep + 1} {name}: {r['rps']:,.0f} req/s, "
                            f"{r['req_per_cpu_s']:,.0f} per CPU-second, cpu {r['cpu_pct']:.0f}%, client cpu "
                            f"{r['client_cpu_pct']:.0f}%" + (f"  PROBLEMS: {r['problems']}" if r["problems"] else ""))
            finally:
                for s in servers.values():
                    s.stop()
            for name in names:
                point[sid][name] = scalingRow(local, reps[name], "")
    return result


def scalingRow(cfg, reps, note):
    rps = [r["rps"] for r in reps]
    perCpu = [r["req_per_cpu_s"] for r in reps]
    clientPct = median([r["client_cpu_pct"] for r in reps])
    return {"rps": median(rps), "rps_min": min(rps), "rps_max": max(rps), "reps": len(reps),
            "req_per_cpu_s": median(perCpu), "req_per_cpu_s_min": min(perCpu),
            "req_per_cpu_s_max": max(perCpu),
            "cpu_pct": median([r["cpu_pct"] for r in reps]), "client_cpu_pct": clientPct,
            # wrk busy on nearly all of its cores: the server may have had more to give
            "client_bound": clientPct >= 85 * len(cfg.clientCores),
            "problems": [p for r in reps for p in r["problems"]], "note": note}

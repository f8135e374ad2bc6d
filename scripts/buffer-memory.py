#!/usr/bin/env python3
"""Resident memory a server keeps after a few huge requests.

For each shape this starts the server in a small tree, warms every loop up with ordinary
requests, reads its VmRSS from /proc/PID/status, sends the huge requests (one after another,
each answered and closed; or many at once, held until the clients close), sends ordinary
requests again, and reads VmRSS once more. What stays above the first reading is what the
per-loop buffers and pools kept for the huge ones.

    taskset -c 10-11 scripts/buffer-memory.py build/release/quillo [--loops N]

The server is run on the first N CPUs this script may use (so with N event loops); the
clients share them.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time
from measuring import freePort, rssKiB, settledRss, waitListening

LOCALHOST = "127.0.0.1"
TAB_BYTES = 1_040_000
PATH_BYTES = 1_040_000


def userAgentOfTabs():
    return b"GET /index.html HTTP/1.1\r\nHost: x\r\nUser-Agent: a" + b"\t" * TAB_BYTES + \
        b"b\r\nConnection: close\r\n\r\n"


CLOSE = b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def longMissingPath():
    return b"GET /" + b"a" * (PATH_BYTES - 1) + CLOSE


def longUserName():
    return b"GET http://" + b"u" * PATH_BYTES + b"@x/index.html" + CLOSE


def longMethod():
    return b"G" * PATH_BYTES + b" /index.html" + CLOSE


def heldBodyWaits():
    """A head of 15 KB whose announced body never comes, so the server holds the request."""
    return b"POST /index.html HTTP/1.1\r\nHost: x\r\nUser-Agent: " + b"u" * 15_000 + \
        b"\r\nContent-Length: 1\r\n\r\n"


def oneAfterAnother(request, count):
    def drive(port):
        for _ in range(count):
            exchange(port, request)
    return drive


def allAtOnce(request, count):
    def drive(port):
        socks = []
        try:
            for _ in range(count):
                s = socket.create_connection((LOCALHOST, port), timeout=30)
                socks.append(s)
                s.sendall(request)
            time.sleep(1)  # every head read, every request held
        finally:
            for s in socks:
                s.close()
    return drive


SHAPES = (
    ("User-Agent of 1 MB of tabs, x20", oneAfterAnother(userAgentOfTabs(), 20)),
    ("404 for a 1,040,000-byte path, x1", oneAfterAnother(longMissingPath(), 1)),
    ("user name of 1,040,000 bytes, x1", oneAfterAnother(longUserName(), 1)),
    ("method of 1,040,000 bytes, x1", oneAfterAnother(longMethod(), 1)),
    ("250 heads of 15 KB held at once", allAtOnce(heldBodyWaits(), 250)),
)
ORDINARY = b"GET /index.html HTTP/1.1\r\nHost: x\r\nUser-Agent: probe\r\nConnection: close\r\n\r\n"
MISSING = b"GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def exchange(port, request):
    """Sends `request` and reads the answer to its end (the server closes)."""
    with socket.create_connection((LOCALHOST, port), timeout=30) as s:
        s.sendall(request)
        got = 0
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += len(chunk)


def warm(port, loops):
    """Ordinary requests, several at once, so that every loop logs and answers some."""
    for _ in range(4):
        socks = []
        for _ in range(4 * loops):
            s = socket.create_connection((LOCALHOST, port), timeout=30)
            socks.append(s)
        for i, s in enumerate(socks):
            s.sendall(ORDINARY if i % 2 == 0 else MISSING)
        for s in socks:
            while s.recv(65536):
                pass
            s.close()


def measure(binary, drive, cpus, tmp):
    port = freePort()
    tree = os.path.join(tmp, "tree")
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "index.html"), "w") as f:
        f.write("<p>hello</p>\n")
    logs = os.path.join(tmp, "logs")
    proc = subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), os.path.abspath(binary),
                             "-p", str(port), "-l", logs], cwd=tree,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        waitListening(proc, port, binary)
        warm(port, len(cpus))
        before = settledRss(proc.pid)
        drive(port)
        warm(port, len(cpus))
        after = settledRss(proc.pid)
        if proc.poll() is not None:
            raise RuntimeError(f"{binary} ended during the run")
        return before, after
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        for name in ("access.log", "error.log"):
            try:
                os.remove(os.path.join(logs, name))
            except FileNotFoundError:
                pass


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("binary")
    p.add_argument("--loops", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    cpus = sorted(os.sched_getaffinity(0))[:args.loops]
    print(f"{args.binary}, {len(cpus)} loops on CPUs {cpus}, {args.runs} runs")
    print(f"{'shape':36} {'before KiB':>10} {'after KiB':>10} {'kept MB':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, drive in SHAPES:
            for _ in range(args.runs):
                before, after = measure(args.binary, drive, cpus, tmp)
                print(f"{name:36} {before:10} {after:10} {(after - before) * 1024 / 1e6:8.1f}",
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

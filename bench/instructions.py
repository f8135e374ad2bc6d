#!/usr/bin/env python3
"""User-space instructions per request of quillo builds, counted by callgrind.

Rates on a shared machine move from minute to minute; instruction counts do not. For each
binary this starts the server under `valgrind --tool=callgrind` in a fresh tree, sends warm-up
requests, zeroes the counters, sends REQUESTS requests one after the other on one keep-alive
connection, dumps the counters and divides. Kernel work (the system calls) is not counted.

    bench/instructions.py build/release/quillo [/tmp/old/quillo ...] [--requests N]
"""
import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The bench's own fixtures, request and response reader, so the counts are of the bench's exchanges.
from client import makeFixtures, readResponse, requestBytes
from servers import freePort
from settings import LOCALHOST, MISSING_PATH

PATHS = (("1 KiB file", "/1k.bin"), ("404", MISSING_PATH), ("100 KiB file", "/100k.bin"))
WARMUP = 200


def exchange(port, path, count):
    """`count` GETs of `path` on one connection, each read whole before the next is sent."""
    req = requestBytes(port, path, close=False)
    with socket.create_connection((LOCALHOST, port), timeout=60) as s:
        buf = bytearray()
        for _ in range(count):
            s.sendall(req)
            _, buf = readResponse(s, buf, hashBody=False)


def count(binary, path, requests, tmp):
    tree = os.path.join(tmp, "tree")
    out = os.path.join(tmp, "callgrind.out")
    for f in glob.glob(out + "*"):
        os.remove(f)
    port = freePort()
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary,
                             "-p", str(port), "-l", os.path.join(tmp, "logs")], cwd=tree,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                exchange(port, "/", 1)
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError(f"{binary} did not answer under callgrind")
                time.sleep(0.2)
        exchange(port, path, WARMUP)
        subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        exchange(port, path, requests)
        subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    finally:
        proc.terminate()
        proc.wait(timeout=60)
    dumps = sorted(glob.glob(out + ".*"), key=os.path.getmtime)
    if not dumps:
        raise RuntimeError("callgrind wrote no dump")
    with open(dumps[-1]) as f:
        m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
    return int(m.group(1)) / requests


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--requests", type=int, default=2000)
    args = ap.parse_args()
    for tool in ("valgrind", "callgrind_control"):
        if not shutil.which(tool):
            sys.exit(f"instructions: {tool} is missing (Debian package valgrind)")
    with tempfile.TemporaryDirectory(prefix="quillo-instructions-") as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        makeFixtures(tree)
        rows = {b: [count(os.path.abspath(b), p, args.requests, tmp) for _, p in PATHS] for b in args.binaries}
    first = args.binaries[0]
    print(f"user-space instructions per request, callgrind, {args.requests} requests on one connection")
    print(f"{'binary':<40}" + "".join(f"{label:>16}" for label, _ in PATHS))
    for b, values in rows.items():
        cells = "".join(f"{v:>16,.0f}" for v in values)
        ratio = "" if b == first else "   (x" + ", x".join(
            f"{v / r:.2f}" for v, r in zip(values, rows[first])) + f" the first's)"
        print(f"{b[-40:]:<40}{cells}{ratio}")


if __name__ == "__main__":
    main()

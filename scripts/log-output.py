#!/usr/bin/env python3
"""s1 (a 1 KiB file over 64 keep-alive connections, wrk) with the logs in regular files and with
the logs on the server's standard output and error, as in the image: access.log and error.log
links to /dev/stdout and /dev/stderr, the output a pipe read by `wc -l` (a reader that keeps
up) or by a reader that takes at most --slow-rate bytes a second (a slow one). For each binary
and each way, in turns, it prints req/s, the server's CPU, its peak RSS and whether every
request left exactly one record.

usage: scripts/log-output.py [--seconds N] [--reps N] [--server-cores C] [--client-cores C]
                             BINARY [BINARY ...]"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SLOW_READER = r"""
import os, sys, time
from measuring import freePort
rate, got, lines = int(sys.argv[1]), 0, 0
start = time.monotonic()
while True:
    chunk = os.read(0, 4096)
    if not chunk:
        break
    got += len(chunk)
    lines += chunk.count(b"\n")
    ahead = got / rate - (time.monotonic() - start)
    if ahead > 0:
        time.sleep(ahead)
print(lines)
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+)", f.read(), re.M).group(1))


def one_run(binary, way, args, tmp):
    site = os.path.join(tmp, "site")
    logs = os.path.join(tmp, f"logs-{way}")
    shutil.rmtree(logs, ignore_errors=True)
    os.mkdir(logs)
    readers = []
    if way == "files":
        out, err = subprocess.DEVNULL, subprocess.DEVNULL
    else:
        os.symlink("/dev/stdout", os.path.join(logs, "access.log"))
        os.symlink("/dev/stderr", os.path.join(logs, "error.log"))
        reader = (["wc", "-l"] if way == "pipe" else
                  [sys.executable, "-c", SLOW_READER, str(args.slow_rate)])
        for _ in range(2):
            readers.append(subprocess.Popen(["taskset", "-c", args.client_cores] + reader,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        out, err = readers[0].stdin, readers[1].stdin
    port = freePort()
    server = subprocess.Popen(["taskset", "-c", args.server_cores, binary, "-p", str(port),
                               "-l", logs], cwd=site, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=err)
    for r in readers:
        r.stdin.close()  # the server holds the write ends now
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)
        before = cpu_seconds(server.pid)
        wrk = subprocess.run(["taskset", "-c", args.client_cores, "wrk", "-t1", "-c64",
                              f"-d{args.seconds}s", f"http://127.0.0.1:{port}/1k.bin"],
                             capture_output=True, text=True, timeout=args.seconds + 60)
        cpu = (cpu_seconds(server.pid) - before) / args.seconds * 100
        rss = peak_rss_kib(server.pid)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", wrk.stdout).group(1))
    total = int(re.search(r"(\d+) requests in", wrk.stdout).group(1))
    if way == "files":
        with open(os.path.join(logs, "access.log"), "rb") as f:
            records = f.read().count(b"\n")
    else:
        counts = []
        for r in readers:
            counts.append(int(r.stdout.read().split()[0]))
            r.wait(60)
        records = counts[0]
    # wrk counts the answers it read; a request it sent as the run ended may be logged too.
    whole = total <= records <= total + 64
    return rate, cpu, rss, records, total, whole


def main():
    parser = argparse.ArgumentParser(usage=__doc__.strip().splitlines()[-2])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--server-cores", default="13")
    parser.add_argument("--client-cores", default="14")
    parser.add_argument("--slow-rate", type=int, default=1 << 20)
    parser.add_argument("--ways", default="files,pipe,slow")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillo-log-output-") as tmp:
        os.mkdir(os.path.join(tmp, "site"))
        with open(os.path.join(tmp, "site", "1k.bin"), "wb") as f:
            f.write(b"x" * 1024)
        results = {}
        for rep in range(args.reps):
            for way in args.ways.split(","):
                for binary in args.binaries:
                    r = one_run(os.path.abspath(binary), way, args, tmp)
                    results.setdefault((binary, way), []).append(r)
                    print(f"rep {rep + 1} {way:5} {binary}: {r[0]:,.0f} req/s, cpu {r[1]:.0f}%, "
                          f"peak RSS {r[2]:,} KiB, {r[3]:,} records for {r[4]:,} answers"
                          f"{'' if r[5] else '  RECORDS LOST OR DUPLICATED'}", flush=True)
        print("\nmedians:")
        for (binary, way), rs in results.items():
            rates = sorted(r[0] for r in rs)
            cpus = sorted(r[1] for r in rs)
            print(f"  {way:5} {binary}: {rates[len(rates) // 2]:,.0f} req/s, cpu "
                  f"{cpus[len(cpus) // 2]:.0f}%, peak RSS {max(r[2] for r in rs):,} KiB, "
                  f"records {'all whole' if all(r[5] for r in rs) else 'NOT ALL'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

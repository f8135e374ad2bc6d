#!/usr/bin/env python3
"""Whether fast readers of a large file hold up the other clients of their loop.

Starts each binary pinned to one CPU (one event loop) in a tree holding a 1 GiB file, cached,
and a 1 KiB one. Then, for each binary in turn, REPS times:

- lone: one reader downloads the large file again and again for SECONDS: its MB/s;
- crowd: READERS such readers on other CPUs for SECONDS, while a fresh client asks for the
  small file every 10 ms (connect to the last byte): its median, p99 and worst time, and the
  bytes each reader got (the most over the fewest);
- with --strace, the crowd once more under `strace -f -T -e trace=sendfile,sendto`: the
  longest of those calls.

    scripts/loop-turns.py OLD NEW [--reps 3] [--seconds 8] [--readers 8] [--strace]
"""
import argparse
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from measuring import freePort

LOCALHOST = "127.0.0.1"
BIG = 1 << 30


def cpus(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def reader(port, cpuSet, until, out):
    os.sched_setaffinity(0, cpuSet)
    buf = bytearray(1 << 20)
    got = 0
    while time.monotonic() < until:
        with socket.create_connection((LOCALHOST, port)) as s:
            s.sendall(b"GET /1g.bin HTTP/1.0\r\n\r\n")
            while time.monotonic() < until:
                n = s.recv_into(buf)
                if n == 0:
                    break
                got += n
    out.put(got)


def prober(port, cpuSet, until, everyMs, out):
    os.sched_setaffinity(0, cpuSet)
    times = []
    due = time.monotonic()
    while due < until:
        now = time.monotonic()
        if now < due:
            time.sleep(due - now)
        start = time.monotonic()
        with socket.create_connection((LOCALHOST, port)) as s:
            s.sendall(b"GET /1k.bin HTTP/1.0\r\n\r\n")
            while s.recv(65536):
                pass
        times.append((time.monotonic() - start) * 1000)
        due += everyMs / 1000
    out.put(times)


def crowd(port, args, readers, probe):
    out = multiprocessing.Queue()
    until = time.monotonic() + 0.3 + args.seconds
    procs = [multiprocessing.Process(target=reader, args=(port, cpus(args.reader_cpus), until, out))
             for _ in range(readers)]
    if probe:
        procs.append(multiprocessing.Process(
            target=prober, args=(port, cpus(args.probe_cpu), until, args.probe_ms, out)))
    for p in procs:
        p.start()
    results = [out.get(timeout=args.seconds + 60) for _ in procs]
    for p in procs:
        p.join(10)
    got = [r for r in results if isinstance(r, int)]
    times = next((r for r in results if isinstance(r, list)), [])
    return got, times


class Server:
    def __init__(self, binary, tree, args):
        self.port = freePort()
        self.proc = subprocess.Popen(["taskset", "-c", args.server_cpu, binary, "-p",
                                      str(self.port), "-l", os.path.join(tree, "logs")],
                                     cwd=tree, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection((LOCALHOST, self.port), timeout=0.5).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{binary} does not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def longestCalls(binary, tree, args):
    server = Server(binary, tree, args)
    log = os.path.join(tree, "strace.log")
    trace = subprocess.Popen(["taskset", "-c", args.probe_cpu, "strace", "-f", "-T", "-e",
                              "trace=sendfile,sendto", "-o", log, "-p", str(server.proc.pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        crowd(server.port, args, args.readers, False)
    finally:
        trace.send_signal(signal.SIGINT)
        trace.wait(10)
        server.stop()
    durations = []
    with open(log) as f:
        for line in f:
            m = re.search(r"<(\d+\.\d+)>\s*$", line)
            if m and ("sendfile(" in line or "sendto(" in line):
                durations.append(float(m.group(1)) * 1000)
    os.unlink(log)
    return durations


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--readers", type=int, default=8)
    parser.add_argument("--probe-ms", type=float, default=10)
    parser.add_argument("--server-cpu", default="3")
    parser.add_argument("--reader-cpus", default="4-6")
    parser.add_argument("--probe-cpu", default="7")
    parser.add_argument("--strace", action="store_true")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in args.binaries]
    tree = tempfile.mkdtemp(prefix="loop-turns-")
    try:
        block = os.urandom(1 << 20)
        with open(os.path.join(tree, "1g.bin"), "wb") as f:
            for _ in range(BIG >> 20):
                f.write(block)
        with open(os.path.join(tree, "1k.bin"), "wb") as f:
            f.write(block[:1024])
        lone = {b: [] for b in binaries}
        for rep in range(args.reps):
            for binary in binaries:
                server = Server(binary, tree, args)
                try:
                    got, _ = crowd(server.port, args, 1, False)
                    mbs = got[0] / args.seconds / 1e6
                    lone[binary].append(mbs)
                    got, times = crowd(server.port, args, args.readers, True)
                finally:
                    server.stop()
                print(f"rep {rep + 1} {binary}\n  lone reader {mbs:.0f} MB/s\n"
                      f"  {args.readers} readers: {sum(got) / args.seconds / 1e6:.0f} MB/s in all,"
                      f" each {min(got) / 1e6:.0f}-{max(got) / 1e6:.0f} MB (most/fewest "
                      f"{max(got) / max(min(got), 1):.2f})\n"
                      f"  {len(times)} probes: median {statistics.median(times):.2f} ms, p99 "
                      f"{quantile(times, 0.99):.2f} ms, worst {max(times):.2f} ms", flush=True)
        for binary in binaries:
            print(f"lone reader median {binary}: {statistics.median(lone[binary]):.0f} MB/s")
        if len(binaries) == 2:
            old, new = (statistics.median(lone[b]) for b in binaries)
            print(f"lone reader ratio new/old: {new / old:.3f}")
        if args.strace:
            for binary in binaries:
                d = longestCalls(binary, tree, args)
                over = sum(1 for x in d if x > 2)
                print(f"strace {binary}: {len(d)} calls, longest {max(d, default=0):.3f} ms, "
                      f"{over} over 2 ms", flush=True)
    finally:
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    main()

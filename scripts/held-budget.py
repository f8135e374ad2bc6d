#!/usr/bin/env python3
"""A crowd of clients that never read, against a server in a memory cgroup of its own.

Makes a memory cgroup with LIMIT bytes (cgroup v1's memory hierarchy, else cgroup v2), starts
the server in it, and opens CLIENTS connections, each with a 4 KiB receive buffer, sending
`GET //&&&...` (1,040,000 `&`: an unclean path, so a long 301) and never reading. While they
are there, and again once they have all gone (reset), a fresh client asks for a small file. Prints
whether the server lived (or the OOM killer ended it), its peak resident memory, the cgroup's
peak usage, and the fresh clients' answers. The cgroup is removed at the end. Needs root.

    taskset -c CORES scripts/held-budget.py BINARY [--clients N] [--limit BYTES]
"""
import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
from measuring import freePort, rssKiB, waitListening

LOCALHOST = "127.0.0.1"
REQUEST = b"GET //" + b"&" * 1_040_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
SMALL = b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
SMALL_BODY = b"small\n"


class Cgroup:
    def __init__(self, limit):
        name = f"quillo-held-budget-{os.getpid()}"
        for root, limitFile, peakFile in (
                ("/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.max_usage_in_bytes"),
                ("/sys/fs/cgroup", "memory.max", "memory.peak")):
            if not os.path.exists(os.path.join(root, "cgroup.procs")):
                continue
            path = os.path.join(root, name)
            try:
                os.mkdir(path)
                with open(os.path.join(path, limitFile), "w") as f:
                    f.write(str(limit))
            except OSError:
                continue
            self.path, self.peakFile = path, peakFile
            return
        raise RuntimeError("no memory cgroup can be made here (root is needed)")

    def read(self, name):
        try:
            with open(os.path.join(self.path, name)) as f:
                return f.read()
        except OSError:
            return ""

    def peak(self):
        text = self.read(self.peakFile).strip()
        return int(text) if text else None

    def oomKills(self):
        for line in (self.read("memory.oom_control") + self.read("memory.events")).splitlines():
            if line.startswith("oom_kill "):
                return int(line.split()[1])
        return None

    def remove(self):
        for _ in range(250):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.02)


def probe(port, timeout):
    """A small GET on a fresh connection: the answer's bytes, or what happened instead."""
    try:
        with socket.create_connection((LOCALHOST, port), timeout=timeout) as s:
            s.sendall(SMALL)
            got = b""
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                got += chunk
                if got.endswith(b"\r\n\r\n" + SMALL_BODY):
                    return "200, whole" if got.startswith(b"HTTP/1.1 200 OK\r\n") else repr(got[:60])
            return f"no answer in {timeout:g} s" if not got else f"cut: {got[:60]!r}"
    except OSError as e:
        return f"failed: {e}"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("binary")
    p.add_argument("--clients", type=int, default=1000)
    p.add_argument("--limit", type=int, default=512 * 10**6)
    p.add_argument("--quiet", type=float, default=5.0,
                   help="seconds without progress after which sending stops")
    args = p.parse_args()
    cgroup = Cgroup(args.limit)
    conns = []
    proc = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "small.txt"), "wb") as f:
                f.write(SMALL_BODY)
            port = freePort()
            procs = os.path.join(cgroup.path, "cgroup.procs")
            proc = subprocess.Popen(
                ["/bin/sh", "-c", f'echo $$ > {procs} && exec "$0" "$@"',
                 os.path.abspath(args.binary), "-p", str(port), "-l", os.path.join(tmp, "logs")],
                cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            waitListening(proc, port, args.binary)
            startRss = rssKiB(proc.pid)
            peakRss = startRss or 0
            for _ in range(args.clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect((LOCALHOST, port))
                s.setblocking(False)
                conns.append([s, 0])
            # Sends round the crowd until every request is sent or none moves for a while.
            began = last = time.monotonic()
            while time.monotonic() - last < args.quiet and proc.poll() is None:
                pending = [c for c in conns if c[1] < len(REQUEST)]
                if not pending:
                    break
                poller = select.poll()
                byFd = {}
                for c in pending:
                    poller.register(c[0].fileno(), select.POLLOUT)
                    byFd[c[0].fileno()] = c
                for fd, _ in poller.poll(200):
                    c = byFd[fd]
                    s = c[0]
                    try:
                        n = s.send(REQUEST[c[1]:c[1] + 262144])
                    except BlockingIOError:
                        continue
                    except OSError:
                        c[1] = len(REQUEST)
                        continue
                    if n > 0:
                        c[1] += n
                        last = time.monotonic()
                rss = rssKiB(proc.pid)
                if rss:
                    peakRss = max(peakRss, rss)
            sentWhole = sum(1 for c in conns if c[1] == len(REQUEST))
            print(f"{args.binary}: {args.clients} clients, cgroup limit {args.limit} bytes")
            print(f"  requests sent whole: {sentWhole} of {args.clients}, "
                  f"after {time.monotonic() - began:.1f} s")
            alive = proc.poll() is None
            during = probe(port, 3.0) if alive else "server gone"
            for _ in range(20):
                rss = rssKiB(proc.pid)
                if rss:
                    peakRss = max(peakRss, rss)
                time.sleep(0.1)
            heldRss = rssKiB(proc.pid)
            # Gone at once: an orderly close would leave each unsent rest of a request queued
            # in this side's kernel, still being sent.
            for c in conns:
                c[0].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c[0].close()
            conns.clear()
            after = probe(port, 10.0) if proc.poll() is None else "server gone"
            time.sleep(3)
            afterRss = rssKiB(proc.pid)
            alive = proc.poll() is None
            print(f"  server alive: {'yes' if alive else f'no, exit {proc.returncode}'}; "
                  f"OOM kills in the cgroup: {cgroup.oomKills()}")
            print(f"  VmRSS: start {startRss} KiB, peak {peakRss} KiB, held {heldRss} KiB, "
                  f"3 s after they went {afterRss} KiB")
            kmem = cgroup.read("memory.kmem.max_usage_in_bytes").strip()
            print(f"  cgroup peak usage: {cgroup.peak()} bytes"
                  + (f", of it kernel memory {kmem} bytes" if kmem else ""))
            print(f"  a fresh client while they are there: {during}")
            print(f"  a fresh client once they have gone: {after}")
    finally:
        for c in conns:
            c[0].close()
        if proc is not None:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        cgroup.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())

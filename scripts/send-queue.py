#!/usr/bin/env python3
"""What a client that never reads leaves queued in the kernel, and what a long path gets.

`stalled`: starts each binary in a tree holding a 10 MiB file, opens CLIENTS connections (with
the receive buffer given, 0 for the system's default) that each ask for the file and never
read, waits until the queues stop growing and prints ss's `w` (the bytes the kernel holds for
sending, with their buffers' overhead) over the server's sockets, and the rise of the host's
TCP memory (/proc/net/sockstat, pages).

`path`: builds two network namespaces joined by a vde wirefilter (a one-way delay of half the
round trip in each direction, the bandwidth given), serves a 100 MiB file from one and times
its download from the other, the binaries alternating, REPS times each. The namespaces, the
switches and the filter are removed at the end, also on failure. Needs root and vde2.

    scripts/send-queue.py stalled OLD NEW [--clients 20] [--rcvbuf 0,4096]
    scripts/send-queue.py path OLD NEW [--reps 3] [--rtt-ms 50] [--mbit 100]

Everything runs pinned: the server to --server-cpu, the clients to --client-cpus.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from measuring import freePort

LOCALHOST = "127.0.0.1"
SKMEM = re.compile(r"skmem:\(r(\d+),rb(\d+),t\d+,tb\d+,f\d+,w(\d+)")


def waitForPort(host, port, proc, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {host}:{port}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def tcpMemPages():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("mem") + 1])
    return 0


def serverQueues(port):
    out = subprocess.run(
        ["ss", "-Htmn", "state", "established", f"( sport = :{port} )"],
        capture_output=True, text=True, check=True).stdout
    return [int(m.group(3)) for m in SKMEM.finditer(out)]


def stalled(binary, args, rcvbuf):
    tree = tempfile.mkdtemp(prefix="send-queue-")
    try:
        with open(os.path.join(tree, "10m.bin"), "wb") as f:
            f.write(b"q" * (10 * 1024 * 1024))
        port = freePort()
        proc = subprocess.Popen(["taskset", "-c", args.server_cpu, binary, "-p", str(port),
                                 "-l", os.path.join(tree, "logs")], cwd=tree,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            waitForPort(LOCALHOST, port, proc)
            time.sleep(0.3)
            before = tcpMemPages()
            clients = []
            for _ in range(args.clients):
                c = socket.socket()
                if rcvbuf:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
                c.connect((LOCALHOST, port))
                c.sendall(b"GET /10m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                clients.append(c)
            last, queues = None, []
            for _ in range(60):  # until the queues stop growing, at most 18 s
                time.sleep(0.3)
                queues = serverQueues(port)
                if len(queues) == len(clients) and sum(queues) == last:
                    break
                last = sum(queues) if len(queues) == len(clients) else None
            rise = tcpMemPages() - before
            for c in clients:
                c.close()
            return queues, rise
        finally:
            stop(proc)
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def runStalled(args):
    for rcvbuf in [int(x) for x in args.rcvbuf.split(",")]:
        for binary in args.binaries:
            queues, rise = stalled(binary, args, rcvbuf)
            print(f"rcvbuf {rcvbuf or 'default':>7}  {binary}: {len(queues)} sockets, w max "
                  f"{max(queues, default=0)} median {int(statistics.median(queues or [0]))} bytes,"
                  f" host TCP memory +{rise * 4} KiB", flush=True)


class Path:
    """Two namespaces, a tap in each, joined by a wirefilter between two vde switches."""

    def __init__(self, args):
        tag = str(os.getpid())
        self.server, self.client = f"sqs{tag}", f"sqc{tag}"
        self.dir = tempfile.mkdtemp(prefix="send-queue-path-")
        self.pids = []
        self.made = []
        oneWay = args.rtt_ms / 2
        try:
            for ns, sw, addr in ((self.server, "s", "10.231.0.1"), (self.client, "c", "10.231.0.2")):
                subprocess.run(["ip", "netns", "add", ns], check=True)
                self.made.append(ns)
                pidfile = os.path.join(self.dir, sw + ".pid")
                subprocess.run(["ip", "netns", "exec", ns, "taskset", "-c", args.client_cpus,
                                "vde_switch", "-s", os.path.join(self.dir, sw), "-t", "tap0",
                                "-d", "-p", pidfile], check=True, stdin=subprocess.DEVNULL)
                self.pids.append(self.readPid(pidfile))
                for cmd in (["ip", "link", "set", "lo", "up"],
                            ["ip", "addr", "add", addr + "/24", "dev", "tap0"],
                            ["ip", "link", "set", "tap0", "up"]):
                    subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)
            pidfile = os.path.join(self.dir, "wf.pid")
            subprocess.run(["taskset", "-c", args.client_cpus, "wirefilter", "-v",
                            os.path.join(self.dir, "s") + ":" + os.path.join(self.dir, "c"),
                            "-d", f"{oneWay:g}", "-b", str(int(args.mbit * 1e6 / 8)),
                            "--daemon", "--pidfile", pidfile], check=True,
                           stdin=subprocess.DEVNULL)
            self.pids.append(self.readPid(pidfile))
        except Exception:
            self.close()
            raise

    def readPid(self, pidfile):
        for _ in range(50):
            if os.path.exists(pidfile):
                with open(pidfile) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.1)
        raise RuntimeError(f"no pid in {pidfile}")

    def close(self):
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.pids = []
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], check=False)
        self.made = []
        shutil.rmtree(self.dir, ignore_errors=True)


DOWNLOAD = r"""
import socket, sys, time
s = socket.create_connection(("10.231.0.1", int(sys.argv[1])), timeout=60)
start = time.monotonic()
s.sendall(b"GET /100m.bin HTTP/1.0\r\n\r\n")
got = 0
buf = bytearray(1 << 20)
while True:
    n = s.recv_into(buf)
    if n == 0:
        break
    got += n
print(got, time.monotonic() - start)
"""


def runPath(args):
    tree = tempfile.mkdtemp(prefix="send-queue-tree-")
    path = None
    try:
        with open(os.path.join(tree, "100m.bin"), "wb") as f:
            f.write(os.urandom(1 << 20) * 100)
        path = Path(args)
        results = {b: [] for b in args.binaries}
        for rep in range(args.reps):
            for binary in args.binaries:
                port = 8080
                proc = subprocess.Popen(
                    ["ip", "netns", "exec", path.server, "taskset", "-c", args.server_cpu, binary,
                     "-p", str(port), "-l", os.path.join(tree, "logs")], cwd=tree,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(0.5)
                    out = subprocess.run(
                        ["ip", "netns", "exec", path.client, "taskset", "-c", args.client_cpus,
                         sys.executable, "-c", DOWNLOAD, str(port)],
                        capture_output=True, text=True, timeout=300, check=True).stdout.split()
                finally:
                    stop(proc)
                got, seconds = int(out[0]), float(out[1])
                mbs = got / seconds / 1e6
                results[binary].append(mbs)
                print(f"rep {rep + 1} {binary}: {got} bytes in {seconds:.2f} s, {mbs:.2f} MB/s",
                      flush=True)
        medians = {b: statistics.median(v) for b, v in results.items()}
        for b, m in medians.items():
            print(f"median {b}: {m:.2f} MB/s")
        if len(args.binaries) == 2:
            old, new = (medians[b] for b in args.binaries)
            print(f"ratio new/old: {new / old:.3f}")
    finally:
        if path:
            path.close()
        shutil.rmtree(tree, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("stalled", "path"))
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--rcvbuf", default="0,4096", help="client receive buffers, 0: default")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--rtt-ms", type=float, default=50)
    parser.add_argument("--mbit", type=float, default=100)
    parser.add_argument("--server-cpu", default="3")
    parser.add_argument("--client-cpus", default="4-7")
    args = parser.parse_args()
    args.binaries = [os.path.abspath(b) for b in args.binaries]
    if args.mode == "stalled":
        runStalled(args)
    else:
        runPath(args)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Resident memory of a server holding unfinished request heads, and answers nobody reads.

For each shape of head this starts the server in an empty tree, opens CONNECTIONS connections
to it, sends each about 1 MB of a head that never ends, then closes them, reading the server's
VmRSS from /proc/PID/status before, while the heads are held, and after the close. It prints
what each held head cost, as a multiple of its bytes, and what stayed resident after the close.
The answers are measured the same way, over ANSWER_CONNECTIONS clients that send a whole
request of about 1 MB and never read, each with a 4 KiB receive buffer (set before connecting,
so the window is small from the start): the redirect to a long unclean path waits for them.

    scripts/head-memory.py build/release/quillo [--connections N] [--answer-connections N]
                           [--only heads|answers] [--match TEXT]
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
HEAD_BYTES = 1_040_000  # inside the head limit, so each head stays pending
START = b"GET / HTTP/1.1\r\n"


def filled(prefix, size, fill=b"a"):
    return prefix + fill * (size - len(prefix))


def lines(count, size):
    """The request line, then `count` header lines of `size` (at least 5) bytes each."""
    return START + (b"h" * (size - 4) + b":v\r\n") * count


SHAPES = (
    ("one unterminated line", filled(b"", HEAD_BYTES)),
    ("one long target", filled(b"GET /", HEAD_BYTES)),
    ("a header line, then a long unended one", filled(START + b"Host: x\r\nX-Long: ", HEAD_BYTES)),
    ("10,000 header lines", lines(10_000, (HEAD_BYTES - len(START)) // 10_000)),
    ("100,000 header lines of 5 bytes", START + b"a: b\n" * 100_000),
    ("a whole long request line, no empty line", b"GET /" + b"a" * HEAD_BYTES + b" HTTP/1.1\r\n"),
)

PATH_BYTES = 1_040_000
HOST = b" HTTP/1.1\r\nHost: x\r\n\r\n"


def redirected(method, target):
    """A whole request for an unclean path, which is answered with a 301 to the cleaned one."""
    return method + b" " + target + HOST


ANSWERS = tuple(
    (f"{method.decode()} //{name}", redirected(method, b"//" + fill * PATH_BYTES))
    for name, fill in (("&&&...", b"&"), ("'''...", b"'"), ("0xE9...", b"\xe9"))
    for method in (b"GET", b"HEAD", b"POST")
) + tuple(
    (f"{method.decode()} //?&\"'<...", redirected(method, b"//?" + b"&\"'<" * (PATH_BYTES // 4)))
    for method in (b"GET", b"HEAD", b"POST")
) + (
    ("GET //&&&..., a request behind it", redirected(b"GET", b"//" + b"&" * PATH_BYTES) +
     b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
)


def clientSocket(port, smallReceive):
    s = socket.socket()
    if smallReceive:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect((LOCALHOST, port))
    return s


def measure(binary, head, connections, tmp, smallReceive=False):
    port = freePort()
    tree = os.path.join(tmp, "tree")
    os.makedirs(tree, exist_ok=True)
    proc = subprocess.Popen([os.path.abspath(binary), "-p", str(port), "-l",
                             os.path.join(tmp, "logs")], cwd=tree,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    socks = []
    try:
        waitListening(proc, port, binary)
        before = settledRss(proc.pid)
        for _ in range(connections):
            s = clientSocket(port, smallReceive)
            s.sendall(head)
            socks.append(s)
        during = settledRss(proc.pid)
        for s in socks:
            s.close()
        socks.clear()
        after = settledRss(proc.pid)
        if proc.poll() is not None:
            raise RuntimeError(f"{binary} ended during the run")
        return before, during, after
    finally:
        for s in socks:
            s.close()
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("binary")
    p.add_argument("--connections", type=int, default=50)
    p.add_argument("--answer-connections", type=int, default=20)
    p.add_argument("--only", choices=("heads", "answers"))
    p.add_argument("--match", default="", help="only the shapes whose name holds this text")
    args = p.parse_args()
    tables = []
    if args.only != "answers":
        tables.append(("unfinished heads", SHAPES, args.connections, False))
    if args.only != "heads":
        tables.append(("answers not read (4 KiB receive buffers)", ANSWERS,
                       args.answer_connections, True))
    with tempfile.TemporaryDirectory() as tmp:
        for title, shapes, connections, smallReceive in tables:
            print(f"{args.binary}, {title}, {connections} connections")
            print(f"{'shape':42} {'bytes':>9} {'before':>9} {'during':>9} {'after':>9} "
                  f"{'MiB each':>9} {'x bytes':>8} {'kept MB':>8}")
            for name, head in shapes:
                if args.match not in name:
                    continue
                before, during, after = measure(args.binary, head, connections, tmp, smallReceive)
                each = (during - before) * 1024 / connections
                print(f"{name:42} {len(head):9} {before:9} {during:9} {after:9} "
                      f"{each / 2**20:9.2f} {each / len(head):8.2f} "
                      f"{(after - before) * 1024 / 1e6:8.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

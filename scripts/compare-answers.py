#!/usr/bin/env python3
"""Two builds of the server, the same requests: do they answer and record the same bytes?

Starts each binary in a fresh copy of one small tree, sends every request vector of the given
JSON files (the public parser suites' rows in ../shared/vectors/, or any file of the same form)
plus a few long and hostile shapes of its own, each on a connection of its own that the client
ends after sending, and compares what came back (Date values blanked) and what each server wrote
to access.log and error.log (time stamps blanked). Prints every difference; exit status 1 when
there is one.

    scripts/compare-answers.py OLD_BINARY NEW_BINARY VECTORS.json [VECTORS.json ...]
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from measuring import freePort

LOCALHOST = "127.0.0.1"
TREE = {
    "index.html": b"<!doctype html><title>x</title>\n",
    "notes.txt": b"some notes\n",
    "docs/index.html": b"<p>docs</p>\n",
    "big.bin": bytes(range(256)) * 40,
}
LONG = 1_040_000


def ownShapes():
    """Long and hostile requests whose answers are built from the request itself."""
    shapes = []
    for method in ("GET", "HEAD", "POST"):
        for name, fill in (("amp", b"&"), ("apos", b"'"), ("high", b"\xe9")):
            target = b"//" + fill * (LONG - 2)
            shapes.append((f"{method} long unclean path of {name}", method.encode() + b" " + target
                           + b" HTTP/1.1\r\nHost: x\r\n\r\n"))
        query = b"/a/../?" + (b"&\"'<" * (LONG // 4))
        shapes.append((f"{method} long query", method.encode() + b" " + query
                       + b" HTTP/1.1\r\nHost: x\r\n\r\n"))
    shapes.append(("HTTP/1.0 long unclean path", b"GET //" + b"&" * LONG + b" HTTP/1.0\r\n\r\n"))
    shapes.append(("404 for a long path", b"GET /" + b"a" * LONG + b" HTTP/1.1\r\nHost: x\r\n\r\n"))
    shapes.append(("long User-Agent of tabs", b"GET /notes.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: a"
                   + b"\t" * 1_000_000 + b"b\r\n\r\n"))
    return shapes


def makeTree(root):
    for rel, data in TREE.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def start(binary, root):
    port = freePort()
    proc = subprocess.Popen([binary, "-p", str(port), "-l", os.path.join(root, "logs")], cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection((LOCALHOST, port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit(f"{binary} did not listen on {port}")


def exchange(port, raw, timeout=10.0):
    """Sends `raw`, ends the sending side, reads until the server closes."""
    with socket.create_connection((LOCALHOST, port), timeout=timeout) as s:
        try:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        out = bytearray()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(1 << 20)
            except ConnectionResetError:
                out += b"<reset>"
                break
            except socket.timeout:
                out += b"<timeout>"
                break
            if not chunk:
                break
            out += chunk
        return bytes(out)


DATE = re.compile(rb"(\r\nDate: )[^\r\n]*")
STAMP = re.compile(rb"\[[^\]]*\]|^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d", re.M)


def vectors(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for v in data["vectors"]:
            rows.append((f"{os.path.basename(path)} {v['id']}", bytes.fromhex(v["raw_hex"])))
    return rows


def logs(root):
    out = {}
    for name in ("access.log", "error.log"):
        try:
            with open(os.path.join(root, "logs", name), "rb") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        # Records of concurrent exchanges may land in any order: compare them as a multiset.
        out[name] = sorted(STAMP.sub(b"[]", line) for line in lines)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("vectors", nargs="+")
    ap.add_argument("--jobs", type=int, default=8)
    args = ap.parse_args()
    args.old, args.new = os.path.abspath(args.old), os.path.abspath(args.new)
    rows = vectors(args.vectors) + ownShapes()
    work = tempfile.mkdtemp(prefix="compare-answers-")
    try:
        servers = {}
        for which in ("old", "new"):
            root = os.path.join(work, which)
            os.makedirs(root)
            makeTree(root)
            servers[which] = (root,) + start(getattr(args, which), root)
        answers = {}
        with ThreadPoolExecutor(args.jobs) as pool:
            for which, (_, _, port) in servers.items():
                answers[which] = list(pool.map(lambda r, p=port: DATE.sub(rb"\1-", exchange(p, r[1])),
                                               rows))
        time.sleep(0.5)  # the last records are written after the last bytes are sent
        differences = 0
        for i, (name, _) in enumerate(rows):
            if answers["old"][i] != answers["new"][i]:
                differences += 1
                print(f"answer differs: {name}\n  old: {answers['old'][i][:300]!r}\n"
                      f"  new: {answers['new'][i][:300]!r}")
        oldLogs, newLogs = logs(servers["old"][0]), logs(servers["new"][0])
        for name in oldLogs:
            if oldLogs[name] != newLogs[name]:
                differences += 1
                gone = sorted(set(oldLogs[name]) - set(newLogs[name]))
                came = sorted(set(newLogs[name]) - set(oldLogs[name]))
                print(f"{name} differs: {len(oldLogs[name])} lines before, {len(newLogs[name])} "
                      f"after; only before: {[l[:200] for l in gone[:5]]}; only after: "
                      f"{[l[:200] for l in came[:5]]}")
        for _, proc, _ in servers.values():
            proc.terminate()
            proc.wait(timeout=10)
        print(f"{len(rows)} requests, {differences} differences")
        return 1 if differences else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

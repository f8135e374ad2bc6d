#!/usr/bin/env python3
"""A server whose address space runs out under clients that never read.

Starts the server under `prlimit --as=LIMIT` (or `--data=LIMIT`) in a temporary tree with one small file, then opens
CLIENTS connections with 4 KiB receive buffers, each sending a request whose unclean path of
1,040,000 `&` is answered with a 301 of about 6 MB, and never reading. Once the server's memory
has settled it tells whether the server still lives, what it wrote on standard error, and
whether a fresh client is answered, first beside the stalled clients and then after they left.

    scripts/out-of-memory.py build/release/quillo [--clients N] [--limit BYTES] [--data]
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from measuring import freePort

LOCALHOST = "127.0.0.1"
REQUEST = b"GET //" + b"&" * 1_040_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
FILE_BODY = b"fresh\n"
FRESH = b"GET /file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def status(pid):
    """The /proc/PID/status fields of memory, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmPeak", "VmSize", "VmHWM", "VmRSS"):
                fields[name] = int(value.split()[0])
    return fields


def settle(proc, quiet=2.0, limit=60.0):
    """Waits until VmRSS has not changed for `quiet` seconds, or the server ended."""
    deadline = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            now = status(proc.pid)["VmRSS"]
        except (OSError, KeyError):
            return
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        time.sleep(0.1)


def serverSockets(port):
    """The server's sockets of the port by TCP state, as ss counts them."""
    out = subprocess.run(["ss", "-Htn", f"sport = :{port}"], capture_output=True, text=True).stdout
    states = {}
    for line in out.splitlines():
        state = line.split()[0]
        states[state] = states.get(state, 0) + 1
    return states


def fresh(port):
    """Whether a new client gets the file: a 200 ending in its bytes."""
    try:
        with socket.create_connection((LOCALHOST, port), timeout=5) as s:
            s.sendall(FRESH)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        return got.startswith(b"HTTP/1.1 200 ") and got.endswith(FILE_BODY)
    except OSError:
        return False


def run(binary, clients, limit, resource):
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "file.txt"), "wb") as f:
            f.write(FILE_BODY)
        port = freePort()
        errPath = os.path.join(tmp, "stderr")
        with open(errPath, "wb") as err:
            proc = subprocess.Popen(["prlimit", f"--{resource}={limit}", os.path.abspath(binary), "-p",
                                     str(port), "-l", os.path.join(tmp, "logs")],
                                    cwd=tree, stdout=subprocess.DEVNULL, stderr=err)
        socks = []
        try:
            for _ in range(100):
                if fresh(port):
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError("the server did not start")
            before = status(proc.pid)
            sent = 0
            for _ in range(clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(10)
                socks.append(s)
                try:
                    s.connect((LOCALHOST, port))
                    s.sendall(REQUEST)
                    sent += 1
                except OSError:
                    break
            settle(proc)
            alive = proc.poll() is None
            held = status(proc.pid) if alive else {}
            # Those the server closed wait in FIN-WAIT-1 or -2, or are gone when it reset them
            # (closed with bytes of theirs unread).
            states = serverSockets(port)
            freshBeside = alive and fresh(port)
            for s in socks:
                s.close()
            socks = []
            time.sleep(1)
            settle(proc)
            alive = alive and proc.poll() is None
            freshAfter = alive and fresh(port)
        finally:
            for s in socks:
                s.close()
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        with open(errPath, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
    print(f"{binary}: {clients} clients (sent {sent}), {resource} limit {limit} bytes")
    print(f"  before: VmSize {before['VmSize'] / 1024:.1f} MiB, VmRSS {before['VmRSS'] / 1024:.1f} MiB")
    if held:
        print(f"  held:   VmSize {held['VmSize'] / 1024:.1f} MiB, VmRSS {held['VmRSS'] / 1024:.1f} MiB,"
              f" VmPeak {held['VmPeak'] / 1024:.1f} MiB")
    print(f"  the server's sockets by state: {states}")
    if alive:
        print(f"  connections held: {states.get('ESTAB', 0)}, closed: {sent - states.get('ESTAB', 0)}")
    print(f"  server alive: {alive}" + ("" if alive else f" (exit status {proc.returncode})"))
    print(f"  fresh client beside the stalled ones answered: {freshBeside}")
    print(f"  fresh client after they left answered: {freshAfter}")
    print(f"  standard error: {len(lines)} lines")
    for line in lines[:10]:
        print(f"    {line[:160]}")
    return alive and freshAfter


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--clients", type=int, default=150)
    parser.add_argument("--limit", type=int, default=1_500_000_000)
    parser.add_argument("--data", action="store_true", help="limit the data segment instead")
    args = parser.parse_args()
    resource = "data" if args.data else "as"
    sys.exit(0 if run(args.binary, args.clients, args.limit, resource) else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Soak test: quillo under hours (or minutes) of mixed loopback traffic while its logs are
rotated by rename, then an exact count of the log records against the requests sent.

usage: soak.py QUILLO_BINARY OUTPUT_DIR      (SOAK_MINUTES, default 10)

Every client is a process of its own (standard library only), paced to a fixed rate, and stops
at the deadline. Every request carries a unique User-Agent "soak-W-N" (worker W, sequence N)
and every 404 a unique missing path, so each one can be found exactly once in the access and
error logs across the current and the renamed files. Exits non-zero on a lost or duplicated
record, an unexpected status, a body that differs, any client error that was not intended (among
them a stall, STALL_SECONDS without progress on a connection, and a reset where the server was to
end with a FIN), or more descriptors held by the server once the clients are gone than before.
"""

import ctypes
import multiprocessing
import os
import platform
import queue
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import time

HOST = "127.0.0.1"
CLK_TCK = os.sysconf("SC_CLK_TCK")
LIBC = ctypes.CDLL(None, use_errno=True)
SYS_KCMP = {"x86_64": 312, "aarch64": 272}.get(platform.machine())
KCMP_FILES = 2
SAMPLE_SECONDS = 10.0
ROTATE_SECONDS = 5.0
SOCKET_TIMEOUT = 30.0  # the slow readers' only; a byte is due within STALL_SECONDS elsewhere
STALL_SECONDS = 5.0
GRACE_SECONDS = 60.0  # for the clients to finish what they started at the deadline
QUIET_SECONDS = 2.0  # the logs stop growing this long after the load before counting
IDLE_CONNECTIONS = 300
IDLE_REFRESH_SECONDS = 120.0  # each idle connection asks once more after this long
BIG_SIZE = 10 * 1024 * 1024
SLOW_READERS = 3
SLOW_READ_BYTES_PER_SECOND = 4 * 1024 * 1024
MAX_HEAD = 64 * 1024
OVERSIZED_HEAD = 1024 * 1024 + 4096 + 1
# Log files are opened per record, so one or two may be open while the count is taken.
DESCRIPTOR_SLACK = 2
SETTLE_SECONDS = 5.0  # for the server's last connections to go once their clients have gone
LINGER_RESET = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close() sends a reset

# What each request is expected to leave in the logs, by worker and sequence number.
NONE, LOGGED, LOGGED_404, REJECTED, UNKNOWN = 0, 1, 2, 3, 4


def payload(size, seed):
    rng = random.Random(seed)
    return rng.randbytes(size)


FILES = {"1k.bin": payload(1024, 1), "2049.bin": payload(2049, 2), "big.bin": None}

# Rows of the rejection table: request bytes (the User-Agent is put in at {ua}) and status.
REJECTIONS = [
    (b"GET / HTTP/1.1\r\nUser-Agent: {ua}\r\n\r\n", 400),  # no Host
    (b"GET / HTTP/1.1\r\nHost: a b\r\nUser-Agent: {ua}\r\n\r\n", 400),  # malformed Host
    (b"GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\nUser-Agent: {ua}\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\nUser-Agent: {ua}\r\n\r\n", 400),
    (b"GET / HTTP/2.0\r\nHost: x\r\nUser-Agent: {ua}\r\n\r\n", 505),
    (b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nUser-Agent: {ua}\r\n\r\n", 501),
    (b"GET / HTTP/1.1\r\nHost: x\r\nExpect: later\r\nUser-Agent: {ua}\r\n\r\n", 417),
    (b"G@T / HTTP/1.1\r\nHost: x\r\nUser-Agent: {ua}\r\n\r\n", 400),
    (b"GET /1k.bin#x HTTP/1.1\r\nHost: x\r\nUser-Agent: {ua}\r\n\r\n", 400),
    (b"POST /1k.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n"
     b"User-Agent: {ua}\r\n\r\nab", 400),
    (b"POST /1k.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
     b"User-Agent: {ua}\r\n\r\n0\r\n\r\n", 400),
]
OVERSIZED_EVERY = 200  # every so many rejections is a 431 for a head over the limit


class ClientError(Exception):
    pass


class Reader:
    """Buffered reading of HTTP/1.1 responses from one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def fill(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise ClientError("connection closed by the server")
        self.buf += chunk

    def end(self):
        """Checks that the server's end of stream comes next, as a FIN, not a reset."""
        if self.buf:
            raise ClientError(f"{len(self.buf)} bytes after the last answer")
        try:
            chunk = self.sock.recv(4096)
        except ConnectionResetError:
            raise ClientError("reset where the answer's end of stream was due") from None
        if chunk:
            raise ClientError(f"{len(chunk)} bytes after the last answer, not the end of stream")

    def rest(self):
        """A body that ends with the connection: all up to the server's FIN. A reset fails, as
        it may have cut the body short."""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                raise ClientError("reset before the end of a close-delimited answer") from None
            if not chunk:
                break
            self.buf += chunk
            if len(self.buf) > MAX_HEAD:
                raise ClientError("close-delimited answer too long")
        data = bytes(self.buf)
        self.buf.clear()
        return data

    def head(self):
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(self.buf) > MAX_HEAD:
                raise ClientError("response head too long")
            self.fill()
        text = bytes(self.buf[:end]).decode("latin-1")
        del self.buf[: end + 4]
        lines = text.split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[1].isdigit():
            raise ClientError(f"bad status line {lines[0]!r}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        return int(parts[1]), headers

    def exact(self, n):
        while len(self.buf) < n:
            self.fill()
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise ClientError("chunk line too long")
            self.fill()
        end = self.buf.find(b"\r\n")
        data = bytes(self.buf[:end])
        del self.buf[: end + 2]
        return data

    def response(self, head_only=False):
        status, headers = self.head()
        if head_only:
            return status, headers, b""
        if "content-length" in headers:
            return status, headers, self.exact(int(headers["content-length"]))
        if headers.get("transfer-encoding") == "chunked":
            body = bytearray()
            while True:
                size = int(self.line().split(b";")[0], 16)
                if size == 0:
                    while self.line():
                        pass
                    return status, headers, bytes(body)
                body += self.exact(size)
                if self.exact(2) != b"\r\n":
                    raise ClientError("chunk not followed by CRLF")
        raise ClientError(f"response without a length: {status} {headers}")


def connect(port, timeout=STALL_SECONDS):
    sock = socket.create_connection((HOST, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Worker:
    """One client process: `run` issues requests until the deadline; `outcome[n]` is what
    request n must leave in the logs."""

    def __init__(self, index, kind, port, deadline, rate, progress):
        self.index, self.kind, self.port, self.deadline = index, kind, port, deadline
        self.rate, self.progress = rate, progress
        self.outcome = bytearray()
        self.errors = []
        self.bytes_checked = 0
        self.doing = kind  # what the client waits for, for the report of a stall
        self.big = None  # big.bin's bytes, for the clients that compare them
        self.behaviours = {}  # behaviour: [times done, times failed]

    def next_request(self, expect):
        self.outcome.append(expect)
        return len(self.outcome) - 1

    def agent(self, n):
        return f"soak-{self.index}-{n}"

    def request(self, kind, keep_alive=True, expect=None):
        """Bytes of one request of `kind` (get, head, chunked, missing, big) and its expectation,
        which `expect` overrides for a request that must go unanswered."""
        if expect is None:
            expect = LOGGED_404 if kind == "missing" else LOGGED
        n = self.next_request(expect)
        method = "HEAD" if kind == "head" else "GET"
        path = {"get": "/1k.bin", "head": "/1k.bin", "chunked": "/2049.bin", "big": "/big.bin",
                "missing": f"/missing/{self.index}-{n}"}[kind]
        connection = "" if keep_alive else "Connection: close\r\n"
        data = (f"{method} {path} HTTP/1.1\r\nHost: soak\r\nUser-Agent: {self.agent(n)}\r\n"
                f"{connection}\r\n").encode()
        return n, kind, data

    def check(self, kind, status, headers, body):
        want_status, want_body = {"get": (200, FILES["1k.bin"]), "head": (200, b""),
                                  "chunked": (200, FILES["2049.bin"]), "big": (200, self.big),
                                  "missing": (404, b"")}[kind]
        if status != want_status:
            raise ClientError(f"{kind}: status {status}, expected {want_status}")
        if body != want_body:
            raise ClientError(f"{kind}: body of {len(body)} bytes differs from the file")
        if kind == "head" and headers.get("content-length") != "1024":
            raise ClientError(f"HEAD: Content-Length {headers.get('content-length')!r}")
        self.bytes_checked += len(body)

    def fail(self, n, error):
        if n is not None and n < len(self.outcome):
            self.outcome[n] = UNKNOWN
        if isinstance(error, TimeoutError):
            text = f"{self.kind}: stall: no progress for {STALL_SECONDS:g} s while {self.doing}"
        else:
            text = f"{self.kind}: {type(error).__name__}: {error}"
            if self.doing != self.kind:
                text += f" (while {self.doing})"
        if len(self.errors) < 20:
            self.errors.append(text)
        else:
            self.errors[-1] = f"... and more ({self.kind})"

    def pace(self, start, done):
        """Sleeps so that `done` operations since `start` keep to `self.rate` per second."""
        self.progress.value = len(self.outcome)
        ahead = start + done / self.rate - time.monotonic()
        if ahead > 0:
            time.sleep(min(ahead, 1.0))

    def run(self):
        getattr(self, "run_" + self.kind)()

    def loop(self, step):
        start, done = time.monotonic(), 0
        while time.monotonic() < self.deadline:
            self.doing = self.kind
            step()
            done += 1
            self.pace(start, done)
        self.progress.value = len(self.outcome)

    # keep-alive connections fetching 1 KiB files, HEAD and 404s in turn
    def run_keepalive(self):
        kinds = ["get", "get", "head", "get", "missing", "chunked"]
        state = {"sock": None, "i": 0}

        def step():
            n = None
            try:
                if state["sock"] is None:
                    state["sock"] = connect(self.port)
                    state["reader"] = Reader(state["sock"])
                n, kind, data = self.request(kinds[state["i"] % len(kinds)])
                state["i"] += 1
                state["sock"].sendall(data)
                self.check(kind, *state["reader"].response(head_only=kind == "head"))
            except (OSError, ClientError) as e:
                self.fail(n, e)
                if state["sock"]:
                    state["sock"].close()
                state["sock"] = None
        self.loop(step)
        if state["sock"]:
            state["sock"].close()

    # a new connection for every request
    def run_fresh(self):
        kinds = ["get", "chunked", "missing", "head"]
        counter = [0]

        def step():
            n = None
            try:
                with connect(self.port) as sock:
                    n, kind, data = self.request(kinds[counter[0] % len(kinds)], False)
                    counter[0] += 1
                    sock.sendall(data)
                    self.check(kind, *Reader(sock).response(head_only=kind == "head"))
            except (OSError, ClientError) as e:
                self.fail(n, e)
        self.loop(step)

    # bursts of pipelined requests written at once on one keep-alive connection
    def run_pipeline(self):
        kinds = ["get", "head", "missing", "chunked", "get", "get", "head", "get"] * 2
        state = {"sock": None}

        def step():
            sent = []
            try:
                if state["sock"] is None:
                    state["sock"] = connect(self.port)
                    state["reader"] = Reader(state["sock"])
                sent = [self.request(kind) for kind in kinds]
                state["sock"].sendall(b"".join(data for _, _, data in sent))
                for n, kind, _ in sent:
                    self.check(kind, *state["reader"].response(head_only=kind == "head"))
            except (OSError, ClientError) as e:
                for n, _, _ in sent:
                    self.outcome[n] = UNKNOWN
                self.fail(None, e)
                if state["sock"]:
                    state["sock"].close()
                state["sock"] = None
        self.loop(step)
        if state["sock"]:
            state["sock"].close()

    def big_request(self, n, keep_alive):
        connection = "" if keep_alive else "Connection: close\r\n"
        return (f"GET /big.bin HTTP/1.1\r\nHost: soak\r\nUser-Agent: {self.agent(n)}\r\n"
                f"{connection}\r\n").encode()

    # 10 MiB downloads read slowly, compared byte for byte
    def run_slow(self):
        big = payload(BIG_SIZE, 3)
        chunk_bytes = SLOW_READ_BYTES_PER_SECOND // 10

        def step():
            n = self.next_request(LOGGED)
            try:
                with connect(self.port, SOCKET_TIMEOUT) as sock:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    sock.sendall(self.big_request(n, False))
                    reader = Reader(sock)
                    status, headers = reader.head()
                    if status != 200 or headers.get("transfer-encoding") != "chunked":
                        raise ClientError(f"big: status {status} headers {headers}")
                    size = int(reader.line(), 16)
                    if size != BIG_SIZE:
                        raise ClientError(f"big: chunk of {size} bytes")
                    offset = 0
                    while offset < size:
                        t = time.monotonic()
                        part = reader.exact(min(chunk_bytes, size - offset))
                        if part != big[offset:offset + len(part)]:
                            raise ClientError(f"big: bytes differ after offset {offset}")
                        offset += len(part)
                        time.sleep(max(0.0, 0.1 - (time.monotonic() - t)))
                    if reader.exact(7) != b"\r\n0\r\n\r\n":
                        raise ClientError("big: no last chunk")
                    self.bytes_checked += size
            except (OSError, ClientError) as e:
                self.fail(n, e)
        self.loop(step)

    # clients that read part of a 10 MiB body and go away, some with a reset
    def run_vanish(self):
        rng = random.Random(self.index)

        def step():
            n = self.next_request(LOGGED)
            try:
                sock = connect(self.port)
                try:
                    sock.sendall(self.big_request(n, True))
                    reader = Reader(sock)
                    status, _ = reader.head()
                    if status != 200:
                        raise ClientError(f"vanish: status {status}")
                    reader.exact(rng.randrange(0, 2 * 1024 * 1024))
                    if rng.random() < 0.5:  # reset instead of an orderly close
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
                finally:
                    sock.close()
            except (OSError, ClientError) as e:
                self.fail(n, e)
        self.loop(step)

    # requests the server rejects while reading them: no record may appear for them
    def run_reject(self):
        counter = [0]

        def step():
            n = self.next_request(REJECTED)
            ua = self.agent(n).encode()
            i = counter[0]
            counter[0] += 1
            if i % OVERSIZED_EVERY == OVERSIZED_EVERY - 1:
                data = (b"GET /1k.bin HTTP/1.1\r\nHost: x\r\nUser-Agent: " + ua +
                        b"\r\nX-Pad: " + b"a" * OVERSIZED_HEAD + b"\r\n\r\n")
                want = 431
            else:
                template, want = REJECTIONS[i % len(REJECTIONS)]
                data = template.replace(b"{ua}", ua)
            try:
                with connect(self.port) as sock:
                    try:
                        sock.sendall(data)
                    except OSError:
                        pass  # the server may answer and close before the head is all sent
                    status, headers = Reader(sock).head()
                    if status != want:
                        raise ClientError(f"reject row {i % len(REJECTIONS)}: status {status}, "
                                          f"expected {want}")
                    if headers.get("connection", "").lower() != "close":
                        raise ClientError(f"reject: {status} without Connection: close")
            except (OSError, ClientError) as e:
                self.fail(n, e)
        self.loop(step)

    # a few hundred keep-alive connections that sit idle for minutes between requests
    def run_idle(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        conns = []  # [sock, reader, time of the next request]
        now = time.monotonic()
        for i in range(IDLE_CONNECTIONS):
            try:
                sock = connect(self.port)
            except OSError as e:
                self.fail(None, e)
                break
            conns.append([sock, Reader(sock), now + (i * IDLE_REFRESH_SECONDS) / IDLE_CONNECTIONS])

        def ask(c):
            n, kind, data = self.request("get")
            try:
                c[0].sendall(data)
                self.check(kind, *c[1].response())
            except (OSError, ClientError) as e:
                self.fail(n, e)
                return False
            return True

        for c in conns:  # one request each at the start, then silence
            ask(c)
        while time.monotonic() < self.deadline and conns:
            now = time.monotonic()
            for c in conns:
                if c[2] <= now:
                    c[2] = now + IDLE_REFRESH_SECONDS
                    ask(c)
            self.progress.value = len(self.outcome)
            time.sleep(0.2)
        for c in conns:  # every one of them still answers at the end
            ask(c)
            c[0].close()
        self.progress.value = len(self.outcome)

    # what real clients do at a connection's ends, one behaviour of ENDINGS at a time, chosen
    # by a generator seeded with the worker's index so that a run can be repeated
    def run_endings(self):
        rng = random.Random(f"endings-{self.index}")
        self.big = payload(BIG_SIZE, 3)
        names = [name for name, _ in ENDINGS]
        weights = [weight for _, weight in ENDINGS]
        for name in names:
            self.behaviours[name] = [0, 0]

        def step():
            name = rng.choices(names, weights)[0]
            self.doing = name
            sent = []  # the requests whose records a failure leaves in doubt
            try:
                getattr(self, "ending_" + name)(rng, sent)
                self.behaviours[name][0] += 1
            except (OSError, ClientError) as e:
                for n in sent:
                    self.outcome[n] = UNKNOWN
                self.behaviours[name][1] += 1
                self.fail(None, e)
        self.loop(step)

    def small_requests(self, rng, sent, count, close_last=False):
        out = []
        for i in range(count):
            out.append(self.request(rng.choice(SMALL_KINDS), not (close_last and i == count - 1)))
            sent.append(out[-1][0])
        return out

    def answers(self, reader, requests, what):
        for i, (_, kind, _) in enumerate(requests):
            self.doing = f"{what}: waiting for answer {i + 1} of {len(requests)} ({kind})"
            self.check(kind, *reader.response(head_only=kind == "head"))

    # several requests in one send, answered in order; the last may ask to close
    def ending_burst(self, rng, sent):
        with connect(self.port) as sock:
            reader = Reader(sock)
            rounds = rng.randint(1, 3)
            for r in range(rounds):
                closing = r == rounds - 1 and rng.random() < 0.5
                requests = self.small_requests(rng, sent, rng.randint(2, 8), closing)
                sock.sendall(b"".join(data for _, _, data in requests))
                self.answers(reader, requests, "burst")
                if closing:
                    self.doing = "burst: waiting for the end of stream after Connection: close"
                    reader.end()

    # a request head one byte per send (TCP_NODELAY makes each a segment of its own)
    def ending_bytewise(self, rng, sent):
        with connect(self.port) as sock:
            reader = Reader(sock)
            for _ in range(rng.randint(1, 2)):
                requests = self.small_requests(rng, sent, 1)
                data = requests[0][2]
                self.doing = f"bytewise: sending a {len(data)}-byte head a byte at a time"
                for i in range(len(data)):
                    sock.sendall(data[i:i + 1])
                self.answers(reader, requests, "bytewise")

    # requests, then the client's end of stream: all are answered, then the server's FIN.
    # With MSG_MORE the last request and the FIN leave in one segment, and so come together.
    def ending_halfclose(self, rng, sent):
        with connect(self.port) as sock:
            reader = Reader(sock)
            if rng.random() < 0.5:  # answered once first, so it waited in the loop's epoll set
                first = self.small_requests(rng, sent, 1)
                sock.sendall(first[0][2])
                self.answers(reader, first, "halfclose")
                if rng.random() < 0.5:
                    time.sleep(0.02)
            requests = self.small_requests(rng, sent, rng.randint(1, 3), rng.random() < 0.25)
            sock.sendall(b"".join(data for _, _, data in requests),
                         socket.MSG_MORE if rng.random() < 0.5 else 0)
            sock.shutdown(socket.SHUT_WR)
            self.answers(reader, requests, "halfclose")
            self.doing = f"halfclose: waiting for the end of stream after {len(requests)} answers"
            reader.end()

    # part of big.bin read, then a close or a reset by the client; the record is still written,
    # with what the server sent by then
    def ending_cutoff(self, rng, sent):
        n, _, data = self.request("big", rng.random() < 0.5)
        sent.append(n)
        sock = connect(self.port)
        try:
            sock.sendall(data)
            reader = Reader(sock)
            self.doing = "cutoff: waiting for the head of big.bin"
            status, headers = reader.head()
            if status != 200 or headers.get("transfer-encoding") != "chunked":
                raise ClientError(f"cutoff: status {status} headers {headers}")
            if int(reader.line(), 16) != BIG_SIZE:
                raise ClientError("cutoff: big.bin not in one chunk")
            part = rng.randrange(0, 2 * 1024 * 1024)
            self.doing = f"cutoff: reading {part} bytes of big.bin"
            if reader.exact(part) != self.big[:part]:
                raise ClientError(f"cutoff: the first {part} bytes differ")
            self.bytes_checked += part
            how = rng.choice(("close", "reset", "shutdown"))
            if how == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
            elif how == "shutdown":
                sock.shutdown(socket.SHUT_WR)
        finally:
            sock.close()

    # a request that asks to close, with one or two more behind it, in the same send or 20 ms
    # later (while a big answer still waits for room): the first is answered whole and ends in
    # a FIN; those behind it are never answered and leave no record
    def ending_behindclose(self, rng, sent):
        first = self.request("big" if rng.random() < 0.2 else rng.choice(SMALL_KINDS), False)
        sent.append(first[0])
        behind = [self.request(rng.choice(SMALL_KINDS), True, NONE)
                  for _ in range(rng.randint(1, 2))]
        sent += [n for n, _, _ in behind]
        later = rng.random() < 0.5
        with connect(self.port) as sock:
            reader = Reader(sock)
            rest = b"".join(data for _, _, data in behind)
            if later:
                sock.sendall(first[2])
                time.sleep(0.02)
                sock.sendall(rest)
            else:
                sock.sendall(first[2] + rest)
            kind = first[1]
            self.doing = f"behindclose: waiting for the answer ({kind}, then {len(behind)} behind)"
            status, headers, body = reader.response(head_only=kind == "head")
            self.check(kind, status, headers, body)
            if headers.get("connection", "").lower() != "close":
                raise ClientError(f"behindclose: {kind} answered without Connection: close")
            self.doing = f"behindclose: waiting for the end of stream after the {kind} answer"
            reader.end()

    # a rejected request with more bytes behind it, in the same send, right after it or 20 ms
    # later: the rejection is answered whole and ends in a FIN, what follows leaves no record
    def ending_rejectmore(self, rng, sent):
        row = rng.randrange(len(REJECTIONS))
        template, want = REJECTIONS[row]
        n = self.next_request(REJECTED)
        sent.append(n)
        data = template.replace(b"{ua}", self.agent(n).encode())
        if rng.random() < 0.5:
            m, _, more = self.request(rng.choice(SMALL_KINDS), True, NONE)
            sent.append(m)
        else:
            more = rng.randbytes(rng.randint(1, 4096))
        when = rng.choice(("together", "next", "later"))
        with connect(self.port) as sock:
            reader = Reader(sock)
            if when == "together":
                sock.sendall(data + more)
            else:
                sock.sendall(data)
                if when == "later":
                    time.sleep(0.02)
                sock.sendall(more)
            self.doing = f"rejectmore: waiting for the answer to row {row} ({when})"
            status, headers = reader.head()
            if status != want:
                raise ClientError(f"rejectmore row {row}: status {status}, expected {want}")
            if headers.get("connection", "").lower() != "close":
                raise ClientError(f"rejectmore: {status} without Connection: close")
            self.doing = f"rejectmore: waiting for the end of the {status} answer ({when})"
            if "content-length" in headers:
                reader.exact(int(headers["content-length"]))
                reader.end()
            else:
                body = reader.rest()
                if not body or b"HTTP/" in body:
                    raise ClientError(f"rejectmore: {status} body {body[:100]!r}")

    # on a connection that has waited once, a request, an urgent byte, and another request
    # right after it or 20 ms later: a read stops short at the urgent mark, and the request
    # behind the mark is answered all the same
    def ending_urgent(self, rng, sent):
        with connect(self.port) as sock:
            reader = Reader(sock)
            first = self.small_requests(rng, sent, 1)
            sock.sendall(first[0][2])
            self.answers(reader, first, "urgent")
            requests = self.small_requests(rng, sent, 2)
            sock.sendall(requests[0][2])
            sock.send(b"!", socket.MSG_OOB)
            if rng.random() < 0.5:
                time.sleep(0.02)
            sock.sendall(requests[1][2])
            self.answers(reader, requests, "urgent (a request on each side of the urgent byte)")


# kind, number of processes, operations per second each (a pipelined burst is 16 requests)
MIX = [
    ("keepalive", 2, 700),
    ("fresh", 1, 300),
    ("pipeline", 1, 40),
    ("slow", SLOW_READERS, 0.2),
    ("vanish", 1, 5),
    ("reject", 1, 25),
    ("idle", 1, 1),
    ("endings", 2, 20),
]
SMALL_KINDS = ["get", "head", "chunked", "missing"]
# The behaviours of the endings clients and their weights: the cut-off and closing big.bin
# downloads are kept rare, as they move up to 10 MiB each.
ENDINGS = [
    ("burst", 3),
    ("bytewise", 2),
    ("halfclose", 3),
    ("cutoff", 1),
    ("behindclose", 3),
    ("rejectmore", 2),
    ("urgent", 2),
]


def worker_main(index, kind, port, deadline, rate, progress, results):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    w = Worker(index, kind, port, deadline, rate, progress)
    try:
        w.run()
    except Exception as e:  # an error of the test itself still reports what it has
        w.errors.append(f"{kind}: crashed: {type(e).__name__}: {e}")
    results.put((index, kind, bytes(w.outcome), w.errors, w.bytes_checked, w.behaviours))


def fd_entries(pid, tid):
    """(descriptor, target) pairs of one thread's descriptor table; None once the thread ended."""
    entries = []
    try:
        for fd in os.listdir(f"/proc/{pid}/task/{tid}/fd"):
            try:
                entries.append((fd, os.readlink(f"/proc/{pid}/task/{tid}/fd/{fd}")))
            except OSError:
                pass  # closed between the listing and the look
    except OSError:
        return None
    return frozenset(entries)


def same_table(a, b, entries_a, entries_b):
    """Whether threads a and b share one descriptor table. The event loops' own tables start as
    copies of one another and list the same targets ("anon_inode:[eventpoll]" names no
    instance), so only kcmp tells them apart; where it cannot, equal listings count as one."""
    if SYS_KCMP is not None:
        r = LIBC.syscall(SYS_KCMP, a, b, KCMP_FILES, 0, 0)
        if r >= 0:
            return r == 0
    return entries_a == entries_b


def descriptor_count(pid):
    """Open descriptors over all of the process's descriptor tables: each event loop may keep a
    table of its own, which /proc/PID/fd (the main thread's) does not show. Threads that share a
    table are counted once."""
    tables = []  # (a thread, its table's entries), one per table
    for name in os.listdir(f"/proc/{pid}/task"):
        tid = int(name)
        entries = fd_entries(pid, tid)
        if entries is None:
            continue  # the thread ended
        if not any(same_table(tid, other, entries, theirs) for other, theirs in tables):
            tables.append((tid, entries))
    return sum(len(entries) for _, entries in tables)


def proc_sample(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    fds = descriptor_count(pid)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    return rss, fds, cpu


def slope_per_hour(points):
    """Least-squares slope of (seconds, value) points, per hour."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mx = sum(t for t, _ in points) / n
    my = sum(v for _, v in points) / n
    den = sum((t - mx) ** 2 for t, _ in points)
    if den == 0:
        return 0.0
    return sum((t - mx) * (v - my) for t, v in points) / den * 3600


RECORD_TAIL = re.compile(rb'"([A-Z]+) (.*) HTTP/1\.[01]" (\d{3}) (\d+) "[^"]*" "soak-(\d+)-(\d+)"$')
ERROR_LINE = re.compile(rb"^stat missing/(\d+)-(\d+): no such file or directory$")


def count_logs(log_roots, outcomes):
    """Counts per worker and sequence: access records, error lines; the files read; and the
    records of answered requests whose status is not the one sent or whose byte count is more
    than the largest file (a cut-off answer's count is whatever the server sent by then)."""
    access = {w: bytearray() for w in outcomes}
    errors = {w: bytearray() for w in outcomes}
    strays = []
    files = []
    misfits = [0, []]  # how many, and the first few
    want_status = {LOGGED: 200, LOGGED_404: 404}

    def bump(table, w, n):
        counts = table.get(w)
        if counts is None:
            strays.append(f"unknown worker {w}")
            return
        if n >= len(counts):
            counts.extend(bytes(n + 1 - len(counts)))
        counts[n] = min(255, counts[n] + 1)

    for root in log_roots:
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            files.append(path)
            is_access = name.startswith("access.log")
            with open(path, "rb") as f:
                for line in f:
                    line = line.rstrip(b"\n")
                    m = (RECORD_TAIL if is_access else ERROR_LINE).search(line)
                    if m is None:
                        if len(strays) < 10:
                            strays.append(f"{path}: {line[:200]!r}")
                        continue
                    w, n = int(m.group(m.lastindex - 1)), int(m.group(m.lastindex))
                    bump(access if is_access else errors, w, n)
                    if not is_access or w not in outcomes or n >= len(outcomes[w]):
                        continue
                    want = want_status.get(outcomes[w][n])
                    status, sent = int(m.group(3)), int(m.group(4))
                    if want is not None and (status != want or sent > BIG_SIZE):
                        misfits[0] += 1
                        if len(misfits[1]) < 10:
                            misfits[1].append(f"soak-{w}-{n}: status {status}, {sent} bytes "
                                              f"(expected status {want})")
    return access, errors, strays, files, misfits


def compare(outcomes, access, errors):
    lost = dup = unexpected = 0
    examples = []
    for w, outcome in outcomes.items():
        acc, err = access[w], errors[w]
        for n in range(max(len(outcome), len(acc), len(err))):
            want = outcome[n] if n < len(outcome) else NONE
            a = acc[n] if n < len(acc) else 0
            e = err[n] if n < len(err) else 0
            if want == UNKNOWN:
                continue
            want_a = 1 if want in (LOGGED, LOGGED_404) else 0
            want_e = 1 if want == LOGGED_404 else 0
            for got, wanted, what in ((a, want_a, "access"), (e, want_e, "error")):
                if got == wanted:
                    continue
                if wanted == 1 and got == 0:
                    lost += 1
                elif wanted == 1:
                    dup += got - 1
                else:
                    unexpected += got
                if len(examples) < 10:
                    examples.append(f"soak-{w}-{n}: {what} lines {got}, expected {wanted}")
    return lost, dup, unexpected, examples


def chart(out_dir, samples, rates, rotations, folder_moves):
    """Writes soak.svg with gnuplot: memory, descriptors and requests per second over time."""
    data = os.path.join(out_dir, "samples.tsv")
    with open(data, "w") as f:
        f.write("# seconds rss_kib fds\n")
        for t, rss, fds, _, _ in samples:
            f.write(f"{t:.1f}\t{rss}\t{fds}\n")
    rate_data = os.path.join(out_dir, "rate.tsv")
    with open(rate_data, "w") as f:
        f.write("# seconds requests_per_second\n")
        for t, r in rates:
            f.write(f"{t:.1f}\t{r:.1f}\n")
    svg = os.path.join(out_dir, "soak.svg")
    marks = [f"set arrow from {t:.1f}, graph 0 to {t:.1f}, graph 1 nohead lc rgb '#bbbbbb' lw 0.5"
             for t in rotations]
    marks += [f"set arrow from {t:.1f}, graph 0 to {t:.1f}, graph 1 nohead lc rgb 'red' lw 1.5"
              for t in folder_moves]
    script = "\n".join([
        "set terminal svg size 1000,900 dynamic background rgb 'white'",
        f"set output '{svg}'",
        "set multiplot layout 3,1 title "
        "'quillo soak (grey: log rotation by rename, red: log folder renamed away)'",
        "set grid", "set key off", "set xlabel 'seconds'",
        *marks,
        "set ylabel 'resident memory (KiB)'",
        f"plot '{data}' using 1:2 with linespoints pt 7 ps 0.4",
        "set ylabel 'descriptors'",
        f"plot '{data}' using 1:3 with linespoints pt 7 ps 0.4",
        "set ylabel 'requests per second'",
        f"plot '{rate_data}' using 1:2 with lines",
        "unset multiplot", "",
    ])
    done = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True, timeout=60)
    if done.returncode != 0:
        return None, done.stderr.decode(errors="replace")
    return svg, None


def start_server(binary, root, log_dir, out_dir):
    for _ in range(5):
        with socket.socket() as s:
            s.bind((HOST, 0))
            port = s.getsockname()[1]
        err = open(os.path.join(out_dir, "quillo.stderr"), "wb")
        # One allocator arena: glibc gives each event loop an arena of its own, and those fill
        # in steps of about 3 MiB for many minutes where there are many loops (15 here: 3.7 to
        # 35 MiB over ten minutes, still rising at the end, and flat at 4.5 MiB with one arena),
        # which would hide a leak or look like one.
        env = dict(os.environ, MALLOC_ARENA_MAX=os.environ.get("SOAK_MALLOC_ARENA_MAX", "1"))
        proc = subprocess.Popen([binary, "-p", str(port), "-l", log_dir], cwd=root, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection((HOST, port), timeout=1).close()
                return proc, port
            except OSError:
                time.sleep(0.05)
        stop(proc)
    sys.exit("soak: quillo did not start listening")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    binary, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    minutes = float(os.environ.get("SOAK_MINUTES", "10"))
    duration = minutes * 60
    os.makedirs(out_dir, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="quillo-soak-")
    root = os.path.join(tmp, "root")
    os.makedirs(root)
    for name, data in FILES.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data if data is not None else payload(BIG_SIZE, 3))
    log_dir = os.path.join(tmp, "logs")
    log_roots = [log_dir]

    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    procs, progress = [], []
    server, port = start_server(binary, root, log_dir, out_dir)
    failures = []
    fds_end = None
    try:
        # Before the load, once the start's probe connection is gone: what the server holds at
        # rest, to be held again once every client has gone.
        time.sleep(0.5)
        fds_start = descriptor_count(server.pid)
        t0 = time.monotonic()
        deadline = t0 + duration
        index = 0
        for kind, count, rate in MIX:
            for _ in range(count):
                value = ctx.Value(ctypes.c_long, 0, lock=False)
                p = ctx.Process(target=worker_main,
                                args=(index, kind, port, deadline, rate, value, results))
                p.start()
                procs.append((index, kind, p))
                progress.append(value)
                index += 1

        samples, rates, rotations, folder_moves = [], [], [], []
        next_sample, next_rotate, rotation = t0, t0 + ROTATE_SECONDS, 0
        folder_move_at = t0 + duration / 2
        last_count, last_t = 0, t0
        outcomes, client_errors, checked, behaviours = {}, [], 0, {}
        while True:
            now = time.monotonic()
            # A client exits only once its result is read, so results are taken as they come.
            while True:
                try:
                    w, kind, outcome, errors, bytes_checked, done = results.get_nowait()
                except queue.Empty:
                    break
                outcomes[w] = outcome
                client_errors += errors
                checked += bytes_checked
                for name, (ok, failed) in done.items():
                    total_done = behaviours.setdefault(name, [0, 0])
                    total_done[0] += ok
                    total_done[1] += failed
            if len(outcomes) == len(procs):
                break
            if now > deadline + GRACE_SECONDS:
                failures.append("clients still running after the grace period")
                break
            if any(not p.is_alive() and p.exitcode for _, _, p in procs):
                failures.append("a client process died")
                break
            if server.poll() is not None:
                failures.append(f"quillo exited with status {server.returncode} during the run")
                break
            count = sum(v.value for v in progress)
            rates.append((now - t0, (count - last_count) / max(now - last_t, 1e-3)))
            last_count, last_t = count, now
            if now >= next_sample and now < deadline:  # the figures cover the load only
                rss, fds, cpu = proc_sample(server.pid)
                samples.append((now - t0, rss, fds, cpu, count))
                next_sample += SAMPLE_SECONDS
            if now >= folder_move_at and now < deadline and not folder_moves:
                moved = f"{log_dir}.moved"
                os.rename(log_dir, moved)  # quillo creates the folder again on the next line
                log_roots.append(moved)
                folder_moves.append(now - t0)
            elif now >= next_rotate and now < deadline:
                rotation += 1
                for name in ("access.log", "error.log"):
                    try:
                        os.rename(os.path.join(log_dir, name),
                                  os.path.join(log_dir, f"{name}.{rotation}"))
                    except FileNotFoundError:
                        pass
                rotations.append(now - t0)
                next_rotate += ROTATE_SECONDS
            time.sleep(1.0 - (time.monotonic() - now) % 1.0)

        if len(outcomes) < len(procs):
            failures.append(f"{len(procs) - len(outcomes)} clients reported no result")
        for _, _, p in procs:
            p.join(10)
        end = time.monotonic()

        # The last records are written once the last responses went out; wait for quiet.
        size, quiet_since = -1, time.monotonic()
        while time.monotonic() - quiet_since < QUIET_SECONDS and time.monotonic() - end < 30:
            now_size = sum(os.path.getsize(os.path.join(r, n))
                           for r in log_roots if os.path.isdir(r) for n in os.listdir(r))
            if now_size != size:
                size, quiet_since = now_size, time.monotonic()
            time.sleep(0.2)
        final = proc_sample(server.pid) if server.poll() is None else None
        if server.poll() is None:
            # The clients are gone; the server's side of their connections goes once it has
            # read their end of stream.
            settle = time.monotonic() + SETTLE_SECONDS
            fds_end = descriptor_count(server.pid)
            while fds_end > fds_start and time.monotonic() < settle:
                time.sleep(0.1)
                fds_end = descriptor_count(server.pid)
    finally:
        for _, _, p in procs:
            if p.is_alive():
                p.kill()
                p.join(5)
        stop(server)

    access, errors, strays, files, misfits = count_logs(
        [r for r in log_roots if os.path.isdir(r)], outcomes)
    lost, dup, unexpected, examples = compare(outcomes, access, errors)
    total = sum(len(o) for o in outcomes.values())
    by_kind = {}
    for w, kind, _ in procs:
        by_kind[kind] = by_kind.get(kind, 0) + len(outcomes.get(w, b""))
    expected_records = sum(o.count(LOGGED) + o.count(LOGGED_404) for o in outcomes.values())
    expected_errors = sum(o.count(LOGGED_404) for o in outcomes.values())
    rejected = sum(o.count(REJECTED) for o in outcomes.values())
    unknown = sum(o.count(UNKNOWN) for o in outcomes.values())

    # The first minutes fill the allocator's arena and the loops' pools, so the slope is fitted
    # over the second half.
    warm = duration / 2
    late = [s for s in samples if s[0] >= warm]
    rss_slope = slope_per_hour([(s[0], s[1]) for s in late])
    fd_slope = slope_per_hour([(s[0], s[2]) for s in late])

    def cpu_per_request(a, b):
        requests = b[4] - a[4]
        return (b[3] - a[3]) / requests * 1e6 if requests > 0 else float("nan")

    first = [s for s in samples if s[0] <= 60.0]
    last = [s for s in samples if s[0] >= samples[-1][0] - 60.0] if samples else []
    svg, chart_error = chart(out_dir, samples, rates, rotations, folder_moves)

    out = []
    out.append(f"quillo soak: {minutes:g} min, {total} requests "
               f"({', '.join(f'{k} {v}' for k, v in by_kind.items())}), "
               f"{total / duration:.0f}/s on average")
    out.append(f"  log files read: {len(files)} ({len(rotations)} rotations, "
               f"{len(folder_moves)} folder renamed away)")
    out.append(f"  access records expected: {expected_records}, error lines expected: "
               f"{expected_errors}, rejected (no record): {rejected}, outcome unknown: {unknown}")
    out.append(f"  records lost: {lost}, duplicated: {dup}, unexpected: {unexpected}")
    out.append(f"  body bytes compared: {checked}")
    out.append(f"  client errors: {len(client_errors)}")
    if behaviours:
        out.append("  endings behaviours (done/failed): " +
                   ", ".join(f"{name} {ok}/{failed}" for name, (ok, failed) in behaviours.items()))
    if samples:
        peak_rss = max(s[1] for s in samples)
        peak_fds = max(s[2] for s in samples)
        out.append(f"  resident memory: start {samples[0][1]} KiB, end {samples[-1][1]} KiB, "
                   f"peak {peak_rss} KiB, slope after {warm:.0f} s: {rss_slope:+.0f} KiB/h")
        out.append(f"  descriptors: start {samples[0][2]}, end {samples[-1][2]}, peak {peak_fds}, "
                   f"slope after {warm:.0f} s: {fd_slope:+.1f}/h")
        if len(first) >= 2 and len(last) >= 2:
            out.append(f"  server CPU per request: first minute {cpu_per_request(first[0], first[-1]):.1f} us, "
                       f"last minute {cpu_per_request(last[0], last[-1]):.1f} us")
    if final:
        out.append(f"  after the load: {final[0]} KiB resident, {final[1]} descriptors")
    if fds_end is not None:
        out.append(f"  descriptors at rest: before the load {fds_start}, after it {fds_end}")
    out.append(f"  chart: {svg}" if svg else f"  chart: not drawn: {chart_error}")
    for e in client_errors[:20]:
        out.append(f"  client error: {e}")
    for e in examples:
        out.append(f"  mismatch: {e}")
    for s in strays[:10]:
        out.append(f"  unexpected line: {s}")
    for m in misfits[1]:
        out.append(f"  record that does not fit: {m}")

    failures += [f"{n} records {what}" for n, what in ((lost, "lost"), (dup, "duplicated"),
                                                      (unexpected, "unexpected")) if n]
    if client_errors:
        failures.append(f"{len(client_errors)} client errors")
    if strays:
        failures.append("log lines that belong to no request")
    if misfits[0]:
        failures.append(f"{misfits[0]} records with a status or byte count that does not fit")
    if fds_end is not None and fds_end > fds_start + DESCRIPTOR_SLACK:
        failures.append(f"descriptors leaked: start {fds_start}, end {fds_end}")
    if total == 0 or expected_records == 0:
        failures.append("no requests were made")
    # A memory or descriptor leak only shows over a long enough run; a short one reports it.
    if minutes >= 10 and samples:
        max_rss = float(os.environ.get("SOAK_MAX_RSS_SLOPE_KIB", "512"))
        max_fds = float(os.environ.get("SOAK_MAX_FD_SLOPE", "8"))
        if rss_slope > max_rss:
            failures.append(f"resident memory grows {rss_slope:.0f} KiB/h (limit {max_rss:g})")
        if fd_slope > max_fds:
            failures.append(f"descriptors grow {fd_slope:.1f}/h (limit {max_fds:g})")
    out.append("FAIL: " + "; ".join(failures) if failures else "ok")
    report = "\n".join(out)
    print(report, flush=True)
    with open(os.path.join(out_dir, "figures.txt"), "w") as f:
        f.write(report + "\n")
    shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

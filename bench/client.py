"""The bench's own HTTP client, which reads and checks one response at a time, and the fixture
tree it checks the bodies against."""

import hashlib
import os
import socket
import time

from settings import FILES, INDEX_HTML, LOCALHOST


class Response:
    __slots__ = ("status", "bodyLen", "digest", "rawLen", "closed", "framing")


def readResponse(sock, buf, hashBody=True):
    """Reads one response from sock; buf is a bytearray of bytes already read. Returns (Response, rest)."""

    def fill():
        data = sock.recv(1 << 20)
        if not data:
            return False
        buf.extend(data)
        return True

    while b"\r\n\r\n" not in buf:
        if not fill():
            raise IOError(f"connection closed before the response head ({len(buf)} bytes)")
    headEnd = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:headEnd]).decode("latin-1")
    del buf[:headEnd]
    lines = head.split("\r\n")
    r = Response()
    r.status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    h = hashlib.sha1()
    bodyLen = 0
    raw = headEnd
    closed = headers.get("connection", "").lower() == "close"
    if "chunked" in headers.get("transfer-encoding", "").lower():
        r.framing = "chunked"
        while True:
            while b"\r\n" not in buf:
                if not fill():
                    raise IOError("connection closed inside a chunk size")
            lineEnd = buf.index(b"\r\n")
            size = int(bytes(buf[:lineEnd]).split(b";")[0], 16)
            del buf[:lineEnd + 2]
            raw += lineEnd + 2
            while len(buf) < size + 2:
                if not fill():
                    raise IOError("connection closed inside a chunk")
            if hashBody:
                h.update(buf[:size])
            bodyLen += size
            del buf[:size + 2]
            raw += size + 2
            if size == 0:
                break
    elif "content-length" in headers:
        r.framing = "length"
        want = int(headers["content-length"])
        while len(buf) < want:
            if not fill():
                raise IOError("connection closed inside the body")
        if hashBody:
            h.update(buf[:want])
        bodyLen = want
        raw += want
        del buf[:want]
    else:
        r.framing = "close"
        while fill():
            pass
        if hashBody:
            h.update(buf)
        bodyLen = len(buf)
        raw += len(buf)
        del buf[:]
        closed = True
    r.bodyLen, r.digest, r.rawLen, r.closed = bodyLen, h.hexdigest(), raw, closed
    return r, buf


def requestBytes(port, path, close):
    # The same request wrk sends, so response sizes compare.
    extra = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: {LOCALHOST}:{port}\r\n{extra}\r\n".encode()


def timedFetch(port, path, timeout=10):
    t0 = time.monotonic()
    with socket.create_connection((LOCALHOST, port), timeout=timeout) as s:
        s.sendall(requestBytes(port, path, False))
        r, _ = readResponse(s, bytearray())
    return (time.monotonic() - t0) * 1000, r


def makeFixtures(root):
    fixtures = {}
    for name, size in FILES.items():
        # A printable pattern with the offset in it, so a misplaced byte range changes the digest.
        block = bytearray()
        i = 0
        while len(block) < size:
            block.extend(f"{i:08x} quillo bench fixture line\n".encode())
            i += 1
        data = bytes(block[:size])
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        fixtures[name] = {"size": size, "digest": hashlib.sha1(data).hexdigest()}
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(INDEX_HTML)
    fixtures["index.html"] = {"size": len(INDEX_HTML), "digest": hashlib.sha1(INDEX_HTML).hexdigest()}
    return fixtures

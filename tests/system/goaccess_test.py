#!/usr/bin/env python3
"""GoAccess reads quillo's access.log as the combined format without a single invalid line,
even for records that carry a quote, a backslash or a line feed in their fields, and dates every
record by its own time stamp, even where a user name holds spaces and a forged one.

usage: goaccess_test.py QUILLO_BINARY"""

import os
import shutil
import socket
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Server, check, fail, goaccess_report, read_records, read_to_end  # noqa: E402

SOCKET_TIMEOUT = 10.0
FILES = {
    "index.html": b"<!DOCTYPE html>\n<title>home</title>\n",
    "page.html": b"<p>a page</p>\n",
    "a b.txt": b"a file whose name holds a space\n",
    "docs/index.html": b"<h1>docs</h1>\n",
    "big.bin": bytes(range(256)) * 40,
    "empty.txt": b"",
    "f": b"f\n",
}

# note, host, request head (the Host header is added), expected status
REQUESTS = [
    ("the root", "127.0.0.1", "GET / HTTP/1.1", 200),
    ("a missing file", "127.0.0.1", "GET /missing.html HTTP/1.1", 404),
    ("HEAD", "127.0.0.1", "HEAD /page.html HTTP/1.1", 200),
    ("HTTP/1.0", "127.0.0.1", "GET /page.html HTTP/1.0", 200),
    ("a User-Agent with quotes and a backslash", "127.0.0.1",
     'GET /page.html HTTP/1.1\r\nUser-Agent: evil "quoted" agent\\', 200),
    ("a Referer with a quote", "127.0.0.1",
     'GET /page.html HTTP/1.1\r\nReferer: http://example.test/"x"\r\nUser-Agent: ref/1.0', 200),
    ("a path with an encoded line feed", "127.0.0.1", "GET /a%0ab.txt HTTP/1.1", 404),
    ("a path with an encoded quote", "127.0.0.1", "GET /q%22uote.txt HTTP/1.1", 404),
    ("a path with an encoded space and a query", "127.0.0.1", "GET /a%20b.txt?x=1&y=2 HTTP/1.1",
     200),
    ("a directory", "127.0.0.1", "GET /docs/ HTTP/1.1", 200),
    ("a chunked body", "127.0.0.1", "GET /big.bin HTTP/1.1", 200),
    ("an empty file", "127.0.0.1", "GET /empty.txt HTTP/1.1", 200),
    ("POST with a body", "127.0.0.1",
     "POST /page.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200),
    ("a user name in an absolute URL", "127.0.0.1", "GET http://alice@localhost/page.html HTTP/1.1",
     200),
    ("a space in the user name", "127.0.0.1", "GET http://a%20b@x/f HTTP/1.1", 200),
    ("a forged time stamp in the user name", "127.0.0.1",
     "GET http://-%20%5b01%2fJan%2f2000%3a00%3a00%3a00%20%2b0000@x/f HTTP/1.1", 200),
    ("over IPv6", "::1", "GET /page.html HTTP/1.1\r\nUser-Agent: six/1.0", 200),
]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def exchange(host, port, head):
    """Sends one request on its own connection and returns the status code of the answer."""
    if "\r\n\r\n" in head:
        first, body = head.split("\r\n\r\n", 1)
    else:
        first, body = head, ""
    lines = first.split("\r\n")
    request = "\r\n".join([lines[0], "Host: localhost", *lines[1:], "Connection: close"])
    request += "\r\n\r\n" + body
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(SOCKET_TIMEOUT)
        s.connect((host, port))
        s.sendall(request.encode("latin-1"))
        answer = read_to_end(s)
    status_line = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    parts = status_line.split(" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary = sys.argv[1]
    if shutil.which("goaccess") is None:
        fail("goaccess is not on PATH: install Debian's goaccess package (scripts/install-deps)")
    requests = [r for r in REQUESTS if r[1] != "::1" or ipv6_loopback()]

    with tempfile.TemporaryDirectory(prefix="quillo-goaccess-") as tmp:
        root = os.path.join(tmp, "root")
        for name, data in FILES.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        log_dir = os.path.join(tmp, "logs")
        log = os.path.join(log_dir, "access.log")
        with Server(binary, root, log_dir, tmp) as server:
            for note, host, head, want in requests:
                got = exchange(host, server.port, head)
                check(got == want, f"{note}: expected status {want}, got {got} for {head!r}")
        records = read_records(log)
        check(len(records) == len(requests),
              f"access.log holds {len(records)} records for {len(requests)} requests")
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                # Split on spaces as awk and cut do: the time stamp is still the fourth field.
                check(line.split(" ")[3].startswith("["), f"fields shifted in {line!r}")

        panels = goaccess_report(log, tmp)
        general = panels.get("general", {})
        for key, want in (("total_requests", len(records)), ("valid_requests", len(records)),
                          ("failed_requests", 0)):
            check(general.get(key) == want,
                  f"goaccess general.{key} is {general.get(key)!r}, expected {want}; "
                  f"general: {general}; log:\n" + open(log, encoding="utf-8").read())
        # GoAccess's days and hosts are those of the records' own time stamps and addresses.
        days = {time.strftime("%Y%m%d", time.strptime(r["time"].split(":")[0], "%d/%b/%Y"))
                for r in records}
        seen_days = {e.get("data") for e in panels.get("visitors", {}).get("data", [])}
        check(seen_days == days, f"goaccess dates the records {sorted(seen_days)}, "
              f"expected {sorted(days)}; log:\n" + open(log, encoding="utf-8").read())
        hosts = {r["remote"] for r in records}
        seen_hosts = {e.get("data") for e in panels.get("hosts", {}).get("data", [])}
        check(seen_hosts == hosts, f"goaccess hosts {sorted(seen_hosts)}, expected {sorted(hosts)}")

    print(f"ok: goaccess parsed all {len(records)} records, none invalid")
    return 0


if __name__ == "__main__":
    sys.exit(main())

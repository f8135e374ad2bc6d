#!/usr/bin/env python3
"""Everyday clients against quillo: curl, wget and Python's urllib each fetch binary files
byte for byte, over both of quillo's framings (Content-Length and chunked) and over HTTP/1.0;
and curl fetching three URLs in one run reuses one kept-alive connection.

usage: clients_test.py QUILLO_BINARY"""

import os
import random
import shutil
import sys
import tempfile
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Server, check, client_env, fail, read_records, run  # noqa: E402

CLIENT_TIMEOUT = 60
# name, size, why
FILES = [
    ("small.bin", 1500, "at most 2048 bytes: sent with Content-Length"),
    ("large.bin", 3 * 1024 * 1024 + 7, "longer: one chunk to HTTP/1.1, close-delimited to 1.0"),
    ("sub dir/zeros.bin", 4096, "all zero bytes, in a folder whose name holds a space"),
]


def make_files(root):
    rng = random.Random(7)
    contents = {}
    for name, size, _ in FILES:
        data = bytes(size) if "zeros" in name else rng.randbytes(size)
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        contents[name] = data
    return contents


def url_path(name):
    return "/" + urllib.request.quote(name)


def fetch_curl(url, out, version_flag="--http1.1"):
    done = run(["curl", "-sS", "--fail", "--noproxy", "*", version_flag, "--max-time",
                str(CLIENT_TIMEOUT), "-o", out, url], CLIENT_TIMEOUT + 5, env=client_env())
    return done.returncode, done.stderr


def fetch_curl_10(url, out):
    return fetch_curl(url, out, "--http1.0")


def fetch_wget(url, out):
    done = run(["wget", "-q", "--no-proxy", "--tries=1", f"--timeout={CLIENT_TIMEOUT}",
                "-O", out, url], CLIENT_TIMEOUT + 5, env=client_env())
    return done.returncode, done.stderr


def fetch_urllib(url, out):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=CLIENT_TIMEOUT) as response, open(out, "wb") as f:
            shutil.copyfileobj(response, f)
    except OSError as err:
        return 1, str(err).encode()
    return 0, b""


# client name, fetch function, the start of the User-Agent it sends
CLIENTS = [
    ("curl", fetch_curl, "curl/"),
    ("curl --http1.0", fetch_curl_10, "curl/"),
    ("wget", fetch_wget, "Wget/"),
    ("python urllib", fetch_urllib, "Python-urllib/"),
]


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def check_fetches(server, contents, tmp):
    for client, fetch, _ in CLIENTS:
        for name, _, why in FILES:
            out = os.path.join(tmp, "download")
            if os.path.exists(out):
                os.remove(out)
            code, err = fetch(server.url(url_path(name)), out)
            check(code == 0, f"{client} could not fetch {name} ({why}): exit {code}, "
                  f"{err.decode(errors='replace').strip()}")
            with open(out, "rb") as f:
                got = f.read()
            want = contents[name]
            check(got == want, f"{client} got {len(got)} bytes of {name} ({why}) instead of "
                  f"{len(want)}; first difference at offset {first_difference(got, want)}")


def check_records(records, contents):
    for client, _, agent in CLIENTS:
        version = "HTTP/1.0" if "1.0" in client else "HTTP/1.1"
        for name, _, _ in FILES:
            want = f"GET /{name} {version}"
            matching = [r for r in records if r["request"] == want and r["agent"].startswith(agent)]
            check(len(matching) == 1, f"expected one record '{want}' from {agent}, found "
                  f"{len(matching)}")
            check(matching[0]["status"] == "200" and matching[0]["bytes"] == str(len(contents[name])),
                  f"record of {client} for {name} should be 200 {len(contents[name])}: {matching[0]}")


def check_reuse(server, tmp):
    urls = [server.url(url_path(FILES[0][0])), server.url(url_path(FILES[1][0])),
            server.url("/missing.bin")]
    cmd = ["curl", "-v", "-s", "--noproxy", "*", "--http1.1", "--max-time", str(CLIENT_TIMEOUT)]
    for url in urls:
        cmd += ["-o", os.path.join(tmp, "reuse-" + str(len(cmd))), url]
    done = run(cmd, CLIENT_TIMEOUT + 5, env=client_env())
    err = done.stderr.decode(errors="replace")
    check(done.returncode == 0, f"curl {' '.join(urls)} exited {done.returncode}: {err[-1500:]}")
    reused = err.count("Re-using existing connection") + err.count("Reusing existing connection")
    check(reused == len(urls) - 1,
          f"curl reused the connection {reused} times for {len(urls)} URLs, expected "
          f"{len(urls) - 1} (after a Content-Length body, a chunked body and a 404):\n{err[-3000:]}")
    check(err.count("Connected to") == 1, f"curl opened more than one connection:\n{err[-3000:]}")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary = sys.argv[1]
    for tool in ("curl", "wget"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not on PATH: install Debian's {tool} package (scripts/install-deps)")

    with tempfile.TemporaryDirectory(prefix="quillo-clients-") as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        contents = make_files(root)
        log_dir = os.path.join(tmp, "logs")
        with Server(binary, root, log_dir, tmp) as server:
            check_fetches(server, contents, tmp)
            check_records(read_records(os.path.join(log_dir, "access.log")), contents)
            check_reuse(server, tmp)

    print(f"ok: {len(CLIENTS)} clients x {len(FILES)} files byte-identical; curl kept one "
          "connection for three URLs")
    return 0


if __name__ == "__main__":
    sys.exit(main())

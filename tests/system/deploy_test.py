#!/usr/bin/env python3
"""The deployment steps as the docs write them. The README's set-up of /srv (a folder per release
and /srv/www the link to the live one) is run as it stands, below a temporary folder in place of
/srv, and the rolling deploy's switch of docs/deploying.md then moves /srv/www to a second
release, which quillo started anew in /srv/www serves. The shipped logrotate rules
(docs/examples/quillo.logrotate), pointed at a temporary log folder, are run with
`logrotate -f` several times while clients keep a server busy: every record is in exactly one
of the files, each of them whole lines.

usage: deploy_test.py BINARY SOURCE_DIR"""

import gzip
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import Server, check, fail, read_records, run  # noqa: E402

TOOL_TIMEOUT = 30
IO_TIMEOUT = 5.0
CLIENTS = 4
ROTATIONS = 3
LOAD_SECONDS = 0.3       # of load before, between and after the rotations
MAX_REQUESTS = 20000     # per client: bounds the load whatever the machine's speed


def fenced_after(path, marker, language="sh"):
    """The first fenced block of `language` in `path` that holds `marker`."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for block in re.findall(rf"^```{language}\n(.*?)^```", text, re.S | re.M):
        if marker in block:
            return block
    fail(f"{path} has no {language} block with {marker!r}")


def moved(text, srv):
    """`text` with /srv and every path below it moved to `srv`."""
    return re.sub(r"(?<![\w/])/srv\b", srv, text)


def commands(block, srv, site):
    """The block's commands for a shell, /srv moved to `srv`, without sudo and comments."""
    out = []
    for line in block.splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip()
        if not line:
            continue
        line = moved(line.replace("sudo ", ""), srv)
        out.append(line.replace("examples/site/.", f"{site}/."))
    return " && ".join(out)


def shell(script):
    done = run(["sh", "-ec", script], TOOL_TIMEOUT)
    check(done.returncode == 0, f"{script!r} exited {done.returncode}: "
          f"{done.stderr.decode(errors='replace')[-2000:]}")


def get(port, path="/", agent="deploy-test"):
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: {agent}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        for _ in range(1000):  # bounded: the server closes after one answer
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


def check_layout(binary, source_dir, tmp):
    srv = os.path.join(tmp, "srv")
    os.mkdir(srv)
    first = os.path.join(tmp, "first-site")
    os.mkdir(first)
    with open(os.path.join(first, "index.html"), "wb") as f:
        f.write(b"release 1\n")
    readme = os.path.join(source_dir, "README.md")
    shell(commands(fenced_after(readme, "/srv/releases"), srv, first))
    www = os.path.join(srv, "www")
    check(os.path.islink(www), f"the README's set-up did not make {www} a link")

    # The rolling deploy's restart command, its switch of the link to a new release.
    block = fenced_after(os.path.join(source_dir, "docs", "deploying.md"), "mv -T")
    switch = re.search(r"(ln -sfn \S+ /srv/www\.new && mv -T /srv/www\.new /srv/www)", block)
    check(switch is not None, f"docs/deploying.md's deploy block has no link switch: {block}")
    release = re.search(r"ln -sfn (\S+) ", switch.group(1)).group(1)
    os.makedirs(moved(release, srv))
    with open(os.path.join(moved(release, srv), "index.html"), "wb") as f:
        f.write(b"release 2\n")
    logs = os.path.join(tmp, "layout-logs")
    with Server(binary, www, logs, tmp) as server:
        check(get(server.port).endswith(b"\r\n\r\nrelease 1\n"), "the first release is not served")
        shell(moved(switch.group(1), srv))
        # A running quillo keeps the folder it started in; a restart serves the new release.
        check(get(server.port).endswith(b"\r\n\r\nrelease 1\n"), "the running server moved")
    with Server(binary, www, logs, tmp) as server:
        check(get(server.port).endswith(b"\r\n\r\nrelease 2\n"),
              "after the switch and a restart, the new release is not served")


def load(port, client, stop, sent, errors):
    """Requests one after the other, each with an agent of its own, until `stop`."""
    for n in range(MAX_REQUESTS):
        if stop.is_set():
            return
        agent = f"c{client}-{n}"
        try:
            answer = get(port, "/", agent)
        except OSError as e:
            errors.append(f"{agent}: {e}")
            return
        if not answer.startswith(b"HTTP/1.1 200 "):
            errors.append(f"{agent}: {answer[:100]!r}")
            return
        sent.append(agent)


def logged_agents(logs):
    """Every access record's agent in the folder's files, rotated ones included, by file."""
    found = {}
    for name in sorted(os.listdir(logs)):
        if not name.startswith("access.log"):
            continue
        path = os.path.join(logs, name)
        if name.endswith(".gz"):
            plain = path[:-3] + ".plain"
            with gzip.open(path, "rb") as f, open(plain, "wb") as out:
                out.write(f.read())
            path = plain
        found[name] = [r["agent"] for r in read_records(path)]  # fails on a broken line
    return found


def check_rotation(binary, source_dir, tmp):
    logs = os.path.join(tmp, "logs")
    site = os.path.join(tmp, "site")
    os.mkdir(site)
    with open(os.path.join(site, "index.html"), "wb") as f:
        f.write(b"rotated\n")
    with open(os.path.join(source_dir, "docs", "examples", "quillo.logrotate"),
              encoding="utf-8") as f:
        rules = f.read()
    check("/var/log/quillo/" in rules, "the shipped rules do not name /var/log/quillo")
    conf = os.path.join(tmp, "quillo.logrotate")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(rules.replace("/var/log/quillo/", logs + "/"))
    state = os.path.join(tmp, "logrotate.state")

    with Server(binary, site, logs, tmp) as server:
        stop = threading.Event()
        sent = [[] for _ in range(CLIENTS)]
        errors = []
        clients = [threading.Thread(target=load, args=(server.port, c, stop, sent[c], errors))
                   for c in range(CLIENTS)]
        for t in clients:
            t.start()
        try:
            for _ in range(ROTATIONS):
                time.sleep(LOAD_SECONDS)
                done = run(["logrotate", "-f", "-s", state, conf], TOOL_TIMEOUT)
                check(done.returncode == 0, f"logrotate -f exited {done.returncode}: "
                      f"{done.stderr.decode(errors='replace')[-2000:]}")
            time.sleep(LOAD_SECONDS)
        finally:
            stop.set()
            for t in clients:
                t.join(IO_TIMEOUT * 2)
    check(not errors, f"requests failed under rotation: {errors[:5]}")

    found = logged_agents(logs)
    check(len(found) == ROTATIONS + 1,
          f"expected {ROTATIONS + 1} access logs, found {sorted(found)}")
    # Each rotation's file took records: the rotations happened under load.
    sizes = {name: len(agents) for name, agents in found.items()}
    check(all(sizes.values()), f"an access log without records: {sizes}")
    counts = {}
    for agents in found.values():
        for agent in agents:
            counts[agent] = counts.get(agent, 0) + 1
    expected = [a for per_client in sent for a in per_client]
    twice = [a for a, n in counts.items() if n > 1]
    missing = [a for a in expected if a not in counts]
    check(not twice and not missing and len(counts) == len(expected),
          f"of {len(expected)} records, {len(missing)} missing ({missing[:5]}), "
          f"{len(twice)} in two places ({twice[:5]}), {len(counts) - len(expected)} unknown")
    return len(expected)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, source_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    if shutil.which("logrotate") is None:
        fail("logrotate is not installed (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory(prefix="quillo-deploy-") as tmp:
        check_layout(binary, source_dir, tmp)
        records = check_rotation(binary, source_dir, tmp)
    print(f"ok: the README's layout switched by the deploy's link; {records} records over "
          f"{ROTATIONS} rotations under load, each in exactly one file")
    return 0


if __name__ == "__main__":
    sys.exit(main())

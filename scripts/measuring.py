"""What the measuring scripts share: a free loopback port, a server's resident memory, and
waiting until a freshly started server listens."""
import socket
import time

LOCALHOST = "127.0.0.1"


def freePort():
    with socket.socket() as s:
        s.bind((LOCALHOST, 0))
        return s.getsockname()[1]


def rssKiB(pid):
    """VmRSS in KiB; None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def settledRss(pid, quiet=1.0, limit=30.0):
    """VmRSS once it has not changed for `quiet` seconds."""
    deadline = time.monotonic() + limit
    last, since = rssKiB(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = rssKiB(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def waitListening(proc, port, what, seconds=10):
    """Returns once `port` takes a connection; raises when `proc` ends or `seconds` pass first."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection((LOCALHOST, port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError(f"{what} did not start")
            time.sleep(0.05)

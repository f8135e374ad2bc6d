"""The servers compared: quillo, the limit, nginx (also as nginx-logopen) and lighttpd, each with its
configuration, started pinned to its cores, watched through /proc and stopped by its PID."""

import ctypes
import os
import re
import resource
import signal
import socket
import subprocess
import time

from procfs import processTree
from settings import LOCALHOST, coreList

# lighttpd cannot raise its descriptor limit past the hard limit; it allows max-fds / 2 connections
_HARD_NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
LIGHTTPD_MAX_FDS = 65536 if _HARD_NOFILE == resource.RLIM_INFINITY else min(_HARD_NOFILE, 65536)
LIGHTTPD_MAX_CONNECTIONS = LIGHTTPD_MAX_FDS // 2

_LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def dieWithParent():
    """In the child before exec: it gets SIGTERM if the bench dies without stopping it."""
    _LIBC.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)


def freePort():
    with socket.socket() as s:
        s.bind((LOCALHOST, 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, name, cfg, tmp, root, cores=None):
        self.name = name
        # limit-uring is the limit's twin: the same logs, answers and checks
        self.kind = ("nginx" if name.startswith("nginx") else "quillo" if name == "baseline"
                     else "limit" if name.startswith("limit-uring") else name)
        self.cfg = cfg
        self.root = root
        self.cores = cores or cfg.serverCores
        # an instance on fewer cores gets a folder of its own
        tag = name if cores is None else f"{name}-{len(self.cores)}c"
        self.tag = tag
        if cores is not None:
            tmp = os.path.join(tmp, tag)
            os.makedirs(tmp, exist_ok=True)
            os.chmod(tmp, 0o755)
        self.tmp = tmp
        self.port = freePort()
        self.proc = None
        self.stderrPath = os.path.join(tmp, f"{tag}.stderr")
        if self.kind in ("quillo", "limit"):
            self.logDir = os.path.join(tmp, f"{name}-logs")
            self.accessLog = os.path.join(self.logDir, "access.log")
            self.errorLog = os.path.join(self.logDir, "error.log")
        elif name == "nginx-logopen":
            # nginx's workers run as nobody and open the log themselves for every request
            self.logDir = os.path.join(tmp, "nginx-logopen-logs")
            os.makedirs(self.logDir, exist_ok=True)
            os.chmod(self.logDir, 0o777)
            self.accessLog = os.path.join(self.logDir, "access.log")
            self.errorLog = os.path.join(tmp, f"{name}-error.log")
        else:
            self.accessLog = os.path.join(tmp, f"{name}-access.log")
            self.errorLog = os.path.join(tmp, f"{name}-error.log")
    def settledLogLines(self):
        if self.name == "lighttpd" and self.alive():
            # lighttpd buffers its access log for up to a few seconds; SIGHUP (its log-cycling
            # signal) writes the buffer out and reopens the file
            time.sleep(0.2)
            os.kill(self.proc.pid, signal.SIGHUP)
        return settledLogLines(self.accessLog, quiet=0.5)

    def truncateLogs(self):
        truncateLog(self.accessLog)
        truncateLog(self.errorLog)

    def command(self):
        t = self.tmp
        if self.kind == "quillo":
            binary = self.cfg.baseline if self.name == "baseline" else self.cfg.quillo
            return [binary, "-p", str(self.port), "-l", self.logDir], self.root
        if self.kind == "limit":
            if not self.name.startswith("limit-uring"):
                return [self.cfg.limit, "-p", str(self.port), "-l", self.logDir], self.root
            flags = ["-s"] if self.name == "limit-uring-s" else []
            return [self.cfg.limitUring] + flags + ["-p", str(self.port), "-l", self.logDir], self.root
        if self.kind == "nginx":
            conf = os.path.join(t, f"{self.name}.conf")
            if self.name == "nginx-logopen":
                # a variable in the path makes nginx open, write and close the file per record
                accessLog = ('map $host $log_suffix { default ""; }\n'
                             f"    access_log {self.logDir}/access$log_suffix.log combined;\n"
                             "    open_log_file_cache off;")
            else:
                accessLog = f"access_log {self.accessLog} combined;"
            for d in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
                os.makedirs(os.path.join(t, "nginx-temp", d), exist_ok=True)
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process on;
worker_processes {len(self.cores)};
worker_rlimit_nofile {LIGHTTPD_MAX_FDS};
pid {t}/{self.name}.pid;
error_log {self.errorLog};
events {{ worker_connections 16384; }}
http {{
    types {{ text/html html; application/octet-stream bin; }}
    default_type application/octet-stream;
    {accessLog}
    sendfile on;
    keepalive_timeout 300s;
    keepalive_requests 1000000000;
    client_body_temp_path {t}/nginx-temp/client_body;
    proxy_temp_path {t}/nginx-temp/proxy;
    fastcgi_temp_path {t}/nginx-temp/fastcgi;
    uwsgi_temp_path {t}/nginx-temp/uwsgi;
    scgi_temp_path {t}/nginx-temp/scgi;
    server {{
        listen {LOCALHOST}:{self.port} backlog=4096;
        root {self.root};
        index index.html;
    }}
}}
""")
            return ["nginx", "-p", t, "-c", conf, "-e", self.errorLog], t
        if self.name == "lighttpd":
            conf = os.path.join(t, "lighttpd.conf")
            with open(conf, "w") as f:
                f.write(f"""server.modules = ("mod_accesslog")
server.document-root = "{self.root}"
server.bind = "{LOCALHOST}"
server.port = {self.port}
server.errorlog = "{t}/lighttpd-error.log"
server.max-worker = 0
server.max-fds = {LIGHTTPD_MAX_FDS}
# lighttpd allows at most max-fds / 2 connections
server.max-connections = {LIGHTTPD_MAX_CONNECTIONS}
server.listen-backlog = 4096
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.max-read-idle = 300
server.max-write-idle = 300
index-file.names = ("index.html")
accesslog.filename = "{t}/lighttpd-access.log"
mimetype.assign = (".html" => "text/html", "" => "application/octet-stream")
""")
            return ["lighttpd", "-D", "-f", conf], t
        raise ValueError(self.name)

    def start(self):
        cmd, cwd = self.command()
        full = ["taskset", "-c", coreList(self.cores)] + cmd
        self.stderr = open(self.stderrPath, "ab")
        self.proc = subprocess.Popen(full, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self.stderr,
                                     stderr=self.stderr, start_new_session=True, preexec_fn=dieWithParent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start (status {self.proc.returncode}); see {self.stderrPath}")
            try:
                with socket.create_connection((LOCALHOST, self.port), timeout=0.5):
                    pass
                # nginx: wait until all workers are up, so CPU and RSS cover them
                if self.kind != "nginx" or len(self.pids()) >= 1 + len(self.cores):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not start listening on {self.port}")

    def pids(self):
        return processTree(self.proc.pid) if self.proc else []

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            for pid in reversed(self.pids()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.proc.wait(timeout=5)
        except OSError:
            pass
        self.stderr.close()

    def submissionCount(self):
        """limit-uring: the submission entries its threads have queued since it started, which
        it prints to stderr on SIGUSR1; None if no answer comes."""
        start = os.path.getsize(self.stderrPath)
        os.kill(self.proc.pid, signal.SIGUSR1)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            with open(self.stderrPath, "rb") as f:
                f.seek(start)
                found = re.findall(rb"^limit-uring: sqes (\d+) exchanges \d+$", f.read(), re.M)
            if found:
                return int(found[-1])
            time.sleep(0.02)
        return None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None


def logLineCount(path):
    try:
        n = 0
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 22)
                if not chunk:
                    return n
                n += chunk.count(b"\n")
    except FileNotFoundError:
        return 0


def settledLogLines(path, quiet=0.6, limit=5.0):
    """Line count once the file has stopped growing for `quiet` seconds (servers may buffer)."""
    deadline = time.monotonic() + limit
    last, since = -1, time.monotonic()
    while True:
        try:
            size = os.path.getsize(path)
        except FileNotFoundError:
            size = 0
        now = time.monotonic()
        if size != last:
            last, since = size, now
        elif now - since >= quiet or now > deadline:
            return logLineCount(path)
        time.sleep(0.1)


def truncateLog(path):
    if os.path.exists(path):
        os.truncate(path, 0)

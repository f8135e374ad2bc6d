#!/usr/bin/env python3
"""Side-by-side load comparison of quillo, nginx and lighttpd on one fixture tree.

Started by bench/run, which installs the tools and builds the release binary first.
Settings come from the environment (see bench/README.md). Standard library only.
The parts: settings.py (scenarios, servers, BENCH_* settings), servers.py, client.py,
procfs.py, scenarios.py (the measuring) and report.py (tables, JSON, chart).
"""

import datetime
import json
import os
import resource
import shutil
import signal
import sys
import tempfile

from client import makeFixtures
from report import drawChart, printScaling, printSyscalls, printTable, summarize, versions
from scenarios import WRK_LUA, checkIndex, checkLogRules, countAllSyscalls, holdIdle, measureLoad, runScaling
from servers import LIGHTTPD_MAX_CONNECTIONS, Server
from settings import CROWD_SPARE_FDS, CROWDS, LOCALHOST, S8, SCENARIOS, Config, log


def main():
    cfg = Config()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(cfg.idleConns + 1000, soft)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        except (ValueError, OSError):
            raise SystemExit(f"bench: need {want} descriptors for s7, hard limit is {hard}; "
                             "lower BENCH_IDLE_CONNS or raise the limit")
    else:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # wrk inherits this limit; a crowd it cannot open is left out with a line saying why
    fdLimit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    crowds = []
    for scen in CROWDS:
        if scen["id"] not in cfg.scenarios:
            continue
        need = scen["conns"] + CROWD_SPARE_FDS
        if fdLimit != resource.RLIM_INFINITY and fdLimit < need:
            log(f"{scen['id']} skipped: {scen['conns']:,} connections need {need:,} descriptors, the limit "
                f"here is {fdLimit:,} (raise the hard limit: ulimit -Hn)")
            continue
        crowds.append(scen)
    os.sched_setaffinity(0, cfg.clientCores)
    if not os.access(cfg.quillo, os.X_OK):
        raise SystemExit(f"bench: no quillo binary at {cfg.quillo}; build the release preset first")
    if "limit" in cfg.servers and not os.access(cfg.limit, os.X_OK):
        raise SystemExit(f"bench: no limit binary at {cfg.limit}; bench/run builds it from bench/limit.c")
    if any(s.startswith("limit-uring") for s in cfg.servers) and not os.access(cfg.limitUring, os.X_OK):
        raise SystemExit(f"bench: no limit-uring binary at {cfg.limitUring}; bench/run builds it from "
                         "bench/limit_uring.c")

    tmp = tempfile.mkdtemp(prefix="quillo-bench-")
    os.chmod(tmp, 0o755)  # nginx workers run as nobody and must reach the tree
    root = os.path.join(tmp, "root")
    os.makedirs(root)
    os.chmod(root, 0o755)
    with open(os.path.join(tmp, "report.lua"), "w") as f:
        f.write(WRK_LUA)
    fixtures = makeFixtures(root)
    servers = {name: Server(name, cfg, tmp, root) for name in cfg.servers}

    def onSignal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, onSignal)
    signal.signal(signal.SIGHUP, onSignal)
    info = {"versions": versions(cfg), "config": cfg.asDict(), "started": datetime.datetime.now().isoformat(),
            "host": {"nproc": os.cpu_count(), "kernel": os.uname().release}}
    runs = {sid: {name: [] for name in cfg.servers} for sid in cfg.scenarios}
    startup = {}
    syscalls, scaling = {}, {}
    try:
        for s in servers.values():
            s.start()
            startup[s.name] = checkIndex(s, fixtures)
            log(f"{s.name} listening on {LOCALHOST}:{s.port}, pids {s.pids()}")
        for s in servers.values():
            if s.kind == "limit" and "quillo" in servers:
                logProblems = checkLogRules(servers["quillo"], s)
                startup[s.name] += logProblems
                log(f"{s.name} log lines: " + ("the same as quillo's" if not logProblems else
                                               f"{len(logProblems)} differ from quillo's: " + "; ".join(logProblems)))
            elif s.kind == "limit":
                log(f"{s.name} log lines: not compared, quillo is not among BENCH_SERVERS")
        plan = [s for s in SCENARIOS if s["id"] in cfg.scenarios] + ([S8] if "s8" in cfg.scenarios else []) + crowds
        total = sum(cfg.repsFor(s["id"]) for s in plan) * len(cfg.servers)
        log(f"about {total * (cfg.seconds + cfg.warmup + 3) / 60:.0f} min for the load runs, plus s7, "
            "scaling and system-call counts")
        for scen in plan:
            for rep in range(cfg.repsFor(scen["id"])):
                # interleave: each repetition visits every server in turn, order rotated
                order = cfg.servers[rep % len(cfg.servers):] + cfg.servers[:rep % len(cfg.servers)]
                for name in order:
                    server = servers[name]
                    if scen.get("crowd") and server.kind == "lighttpd" and scen["conns"] >= LIGHTTPD_MAX_CONNECTIONS:
                        if rep == 0:
                            log(f"{scen['id']} {name}: not run, lighttpd takes at most {LIGHTTPD_MAX_CONNECTIONS:,} "
                                f"connections here")
                        continue
                    secs = cfg.s8Seconds if scen["id"] == "s8" else cfg.seconds
                    r = measureLoad(cfg, tmp, server, scen, fixtures, secs)
                    retries = 0
                    while (cfg.maxSteal is not None and r["steal_pct"] > cfg.maxSteal
                           and retries < cfg.stealRetries and server.alive()):
                        retries += 1
                        log(f"{scen['id']} rep {rep + 1} {name}: steal {r['steal_pct']:.0f}% above "
                            f"{cfg.maxSteal:g}%, again ({retries} of {cfg.stealRetries})")
                        again = measureLoad(cfg, tmp, server, scen, fixtures, secs)
                        if again["steal_pct"] < r["steal_pct"]:
                            r = again
                    r["steal_retries"] = retries
                    if not server.alive():
                        r["problems"].append("server died")
                    runs[scen["id"]][name].append(r)
                    log(f"{scen['id']} rep {rep + 1} {name}: {r['rps']:,.0f} req/s, {r['mbps']:.1f} MB/s, "
                        f"p99 {r['p99_ms']:.2f} ms, cpu {r['cpu_pct']:.0f}%, client cpu {r['client_cpu_pct']:.0f}%, "
                        f"steal {r['steal_pct']:.0f}%"
                        + (f", peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB" if "peak_rss_kib" in r else "")
                        + (f"  PROBLEMS: {r['problems']}" if r["problems"] else ""))
                    if not server.alive():
                        raise RuntimeError(f"{name} died; see {server.stderrPath}")
        if "s7" in cfg.scenarios:
            for rep in range(cfg.reps):
                order = cfg.servers[rep % len(cfg.servers):] + cfg.servers[:rep % len(cfg.servers)]
                for name in order:
                    # a fresh process, so "before" is not the memory an earlier hold left behind
                    servers[name].stop()
                    servers[name].start()
                    r = holdIdle(cfg, tmp, servers[name], fixtures)
                    runs["s7"][name].append(r)
                    log(f"s7 rep {rep + 1} {name}: held {r['held']} in {r['open_seconds']:.1f} s, RSS "
                        f"{r['rss_before_kib'] / 1024:.1f} -> {r['rss_held_kib'] / 1024:.1f} MiB, fresh "
                        f"{r['fresh_ms'] if r['fresh_ms'] is None else round(r['fresh_ms'], 1)} ms"
                        + (f"  PROBLEMS: {r['problems']}" if r["problems"] else ""))
        if cfg.syscalls:
            syscalls = countAllSyscalls(cfg, servers)
        if cfg.scaling:
            scaling = runScaling(cfg, tmp, root, fixtures, runs)
    finally:
        for s in servers.values():
            s.stop()
    summary = summarize(cfg, runs, startup)
    printTable(cfg, summary, info)
    if scaling:
        printScaling(cfg, scaling)
    if syscalls:
        printSyscalls(syscalls)
    os.makedirs(cfg.resultsDir, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    outPath = os.path.join(cfg.resultsDir, f"{stamp}.json")
    with open(outPath, "w") as f:
        json.dump({"info": info, "startup_problems": startup, "runs": runs, "summary": summary,
                   "scaling": scaling, "syscalls": syscalls}, f, indent=1)
    print(f"results: {outPath}", flush=True)
    chart = drawChart(outPath)
    if chart:
        print(f"chart: {chart}", flush=True)
    errLogs = {n: s.stderrPath for n, s in servers.items()}
    for name, path in errLogs.items():
        if os.path.getsize(path) > 4096:
            log(f"{name} wrote {os.path.getsize(path)} bytes to stderr ({path})")
    keep = os.environ.get("BENCH_KEEP_TMP", "") not in ("", "0")
    if keep:
        log(f"temporary tree kept: {tmp}")
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    anyProblem = any(row["problems"] for rows in summary.values() for row in rows.values())
    return 2 if anyProblem else 0

if __name__ == "__main__":
    sys.exit(main())

"""What a run prints and keeps: the medians over the repetitions, the tables of load, scaling
and system calls, the versions compared, and the chart drawn by chart.py."""

import datetime
import hashlib
import os
import subprocess

from servers import LIGHTTPD_MAX_CONNECTIONS, LIGHTTPD_MAX_FDS
from settings import (BENCH_DIR, CROWD_SLOWEST_S, CROWDS, KEY_SCENARIOS, MANDATE_MIN, MBPS_SCENARIOS, REPO_DIR,
                      SCALING_SCENARIOS, SCENARIOS, coreList, log, median)


def summarize(cfg, runs, startup):
    """Median over repetitions of each metric; checks list every problem seen in any run, and on
    every row of a server the problems its checks at start found (`startup`: name -> list)."""
    summary = {}
    for sid, byServer in runs.items():
        summary[sid] = {}
        for name, reps in byServer.items():
            if not reps:
                continue
            keys = [k for k, v in reps[0].items() if isinstance(v, (int, float)) and not isinstance(v, bool)]
            row = {k: median([r.get(k) for r in reps]) for k in keys}
            row["reps"] = len(reps)
            for k in ("rps", "mbps"):
                values = [r[k] for r in reps if r.get(k) is not None]
                if values:
                    row[k + "_min"], row[k + "_max"] = min(values), max(values)
                    row[k + "_spread_pct"] = (100 * (max(values) - min(values)) / row[k]) if row[k] else 0
            if sid == "s7":
                row["fresh_ok"] = all(r["fresh_ok"] for r in reps)
                row["fresh_ms"] = median([r["fresh_ms"] for r in reps])
            problems = [f"at start: {p}" for p in startup.get(name, [])]
            for i, r in enumerate(reps):
                problems += [f"rep {i + 1}: {p}" for p in r["problems"]]
            row["problems"] = problems
            notes = sorted({n for r in reps for n in r.get("notes", [])})
            row["checks"] = ("ok" if not problems else f"{len(problems)} PROBLEM(S): " + "; ".join(problems[:3]))
            if notes:
                row["checks"] += " (" + "; ".join(notes) + ")"
            summary[sid][name] = row
        # Each repetition visits every server in turn, so quillo's run and a peer's of the same
        # repetition met much the same machine: the median of their ratios is steadier than
        # the ratio of the medians when the machine's speed drifts between repetitions.
        ref = cfg.reference()
        q = byServer.get(ref) or []
        metric = "mbps" if sid in MBPS_SCENARIOS else "rps"
        for name, reps in byServer.items():
            if name == ref or not q or len(reps) != len(q) or name not in summary[sid]:
                continue
            ratios = [a[metric] / b[metric] for a, b in zip(q, reps) if a.get(metric) and b.get(metric)]
            if ratios:
                summary[sid][name]["paired_ratio"] = median(ratios)
            latency = [a["p99_ms"] / b["p99_ms"] for a, b in zip(q, reps) if a.get("p99_ms") and b.get("p99_ms")]
            if latency and any(c["id"] == sid for c in CROWDS):
                summary[sid][name]["paired_p99"] = median(latency)
    return summary


def printTable(cfg, summary, info):
    lines = []
    rule = "-" * 140
    lines.append(rule)
    lines.append(f"quillo {info['versions']['quillo']} (binary {info['versions']['quillo_sha1'][:10]}, built "
                 f"{info['versions']['quillo_built']}) vs {info['versions']['nginx']}, "
                 f"{info['versions']['lighttpd'].split(' - ')[0]}; {info['versions']['wrk'].split(' Copyright')[0]}")
    lines.append(f"servers on cores {coreList(cfg.serverCores)}, wrk on {coreList(cfg.clientCores)}; "
                 f"{cfg.seconds:g} s runs after {cfg.warmup:g} s warm-up; medians of {cfg.keyReps} "
                 f"repetitions for {', '.join(KEY_SCENARIOS)}, {cfg.reps} for the rest; access logs on")
    lines.append(rule)
    hdr = (f"{'scenario':<34} {'server':<13} {'req/s':>10} {'MB/s':>8} {'spread':>7} {'p50 ms':>8} "
           f"{'p99 ms':>8} {'cpu %':>6} {'req/cpu-s':>10} {'q/peer req/s':>12} {'paired':>7} {'q/peer eff':>10}  checks")
    lines.append(hdr)
    lines.append(rule)
    for scen in SCENARIOS + CROWDS:
        if scen["id"] not in summary:
            continue
        rows = summary[scen["id"]]
        ref = cfg.reference()
        q = rows.get(ref)
        first = True
        for name in cfg.servers:
            r = rows.get(name)
            if r is None:
                continue
            label = f"{scen['id']} {scen['title']}" if first else ""
            first = False
            ratioT = fmtRatio(q["rps"], r["rps"]) if q and name != ref else ""
            ratioE = fmtRatio(q["req_per_cpu_s"], r["req_per_cpu_s"]) if q and name != ref else ""
            paired = f"x{r['paired_ratio']:.2f}" if "paired_ratio" in r else ""
            spread = r.get(("mbps" if scen["id"] in MBPS_SCENARIOS else "rps") + "_spread_pct")
            spreadText = "-" if spread is None else f"{spread:.0f}%"
            lines.append(f"{label:<34.34} {name:<13} {fmtNum(r['rps']):>10} {fmtNum(r['mbps'], 1):>8} "
                         f"{spreadText:>7} {fmtNum(r['p50_ms'], 2):>8} {fmtNum(r['p99_ms'], 2):>8} "
                         f"{fmtNum(r['cpu_pct']):>6} "
                         f"{fmtNum(r['req_per_cpu_s']):>10} {ratioT:>12} {paired:>7} {ratioE:>10}  {r['checks']}")
        lines.append("")
    if "s7" in summary:
        rows = summary["s7"]
        lines.append(f"s7 {cfg.idleConns} idle keep-alive conns   {'server':<13} {'RSS before':>10} {'RSS held':>10} "
                     f"{'KiB/conn':>8} {'fresh ms':>8} {'at once':>7} {'held':>7} {'q/peer RSS held':>15}  checks")
        q = rows.get("quillo")
        for name in cfg.servers:
            r = rows.get(name)
            if r is None:
                continue
            ratio = fmtRatio(q["rss_held_kib"], r["rss_held_kib"]) if q and name != "quillo" else ""
            atOnce = "yes" if r["fresh_ms"] is not None and r["fresh_ms"] < 100 and r["fresh_ok"] else "NO"
            lines.append(f"{'':<34} {name:<13} {fmtMiB(r['rss_before_kib']):>10} {fmtMiB(r['rss_held_kib']):>10} "
                         f"{fmtNum(r['kib_per_conn'], 1):>8} {fmtNum(r['fresh_ms'], 1):>8} {atOnce:>7} "
                         f"{fmtNum(r['held']):>7} {ratio:>15}  {r['checks']}")
        lines.append("")
    if "s8" in summary:
        rows = summary["s8"]
        lines.append(f"s8 peak RSS, 64 conns x 10 MiB     {'server':<13} {'RSS before':>10} {'peak RSS':>10} "
                     f"{'MB/s':>8} {'p99 ms':>8} {'':>7} {'':>7} {'q/peer peak':>15}  checks")
        q = rows.get("quillo")
        for name in cfg.servers:
            r = rows.get(name)
            if r is None:
                continue
            ratio = fmtRatio(q["peak_rss_kib"], r["peak_rss_kib"]) if q and name != "quillo" else ""
            lines.append(f"{'':<34} {name:<13} {fmtMiB(r['rss_before_kib']):>10} {fmtMiB(r['peak_rss_kib']):>10} "
                         f"{fmtNum(r['mbps'], 1):>8} {fmtNum(r['p99_ms'], 2):>8} {'':>7} {'':>7} {ratio:>15}  "
                         f"{r['checks']}")
        lines.append("")
    for scen in CROWDS:
        if scen["id"] not in summary:
            continue
        rows = summary[scen["id"]]
        ref = cfg.reference()
        q = rows.get(ref)
        lines.append(f"{scen['id'] + ' ' + scen['title']:<34.34} {'server':<13} {'req/s':>10} {'p50 ms':>8} "
                     f"{'p99 ms':>8} {'max ms':>8} {'q/peer p99':>10} {'paired p99':>10} {'q/peer req/s':>12}  checks")
        for name in cfg.servers:
            r = rows.get(name)
            if r is None:
                continue
            mine = name == ref or not q
            lines.append(f"{'':<34} {name:<13} {fmtNum(r['rps']):>10} {fmtNum(r['p50_ms'], 2):>8} "
                         f"{fmtNum(r['p99_ms'], 2):>8} {fmtNum(r.get('max_ms'), 0):>8} "
                         f"{'' if mine else fmtRatio(q['p99_ms'], r['p99_ms']):>10} "
                         f"{'' if 'paired_p99' not in r else 'x%.2f' % r['paired_p99']:>10} "
                         f"{'' if mine else fmtRatio(q['rps'], r['rps']):>12}  {r['checks']}")
        lines.append("")
    lines.append(rule)
    if any(c["id"] in summary for c in CROWDS):
        lines.append(f"s9, s10: every connection busy, all opened when wrk starts; q/peer p99 and paired p99 (the "
                     f"median of the repetitions' ratios): quillo's p99 over this server's, below x1.00 quillo is "
                     f"quicker; max: the slowest response (a problem above {CROWD_SLOWEST_S} s).")
    lines.append("q/peer: quillo's value divided by this server's (req/s: higher is better for quillo; "
                 "eff = req/cpu-s; RSS: lower is better). spread: (max - min) / median of req/s (MB/s for "
                 "s4, s5) over the repetitions.")
    lines.append("paired: the median over the repetitions of quillo's req/s (MB/s for s4, s5) divided by "
                 "this server's in the same repetition.")
    lines.append("nginx-logopen: nginx with a variable in its access-log path (open_log_file_cache off), so "
                 "it opens, writes and closes the log for every request, as quillo must.")
    lines.append("limit: bench/limit.c, a minimal server doing only the work quillo must do per exchange "
                 "(same reads, lookups, log opens and sends), an instrument: q/peer on its row is how far "
                 "quillo is from that floor.")
    if "limit-uring" in cfg.servers:
        lines.append("limit-uring: bench/limit_uring.c, the limit's exchanges through io_uring (its threads' "
                     "io-wq workers count in its CPU time).")
    if "limit-uring-s" in cfg.servers:
        lines.append("limit-uring-s: limit-uring with its two status queries as direct statx calls (-s), which "
                     "io_uring would hand to a worker thread.")
    if cfg.reference() != "quillo":
        lines.append(f"quillo is not in this run: q/peer and paired are {cfg.reference()}'s values (the first of "
                     "BENCH_SERVERS) divided by each other server's.")
    lines.append("cpu %: server CPU time over wall time (400 = four cores busy). lighttpd is one process "
                 "on one core; nginx runs 4 workers.")
    if "s7" in summary and "lighttpd" in summary["s7"] and cfg.idleConns >= LIGHTTPD_MAX_CONNECTIONS:
        lines.append(f"s7: lighttpd accepts at most {LIGHTTPD_MAX_CONNECTIONS} connections (max-fds / 2 under the "
                     f"descriptor limit {LIGHTTPD_MAX_FDS}), so its fresh request waits for a free slot.")
    lines.append("RSS sums VmRSS over the server's processes (nginx: master + workers, shared pages counted "
                 "in each); PSS is in the JSON.")
    steals = [r["steal_pct"] for rows in summary.values() for r in rows.values() if "steal_pct" in r]
    if steals:
        lines.append(f"steal: the share of the server's and wrk's cores' time that the hypervisor gave to other "
                     f"guests during a measured run, median over the rows {median(steals):.0f} %, highest "
                     f"{max(steals):.0f} %; above a few per cent, req/s move from run to run.")
    lines.append(rule)
    print("\n".join(lines), flush=True)


def fmtMiB(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def spread(row, key):
    """The repetitions' range around the median, in per cent of it."""
    mid = row[key]
    if not mid:
        return "-"
    return f"{100 * (row[key + '_min'] - mid) / mid:+.0f}/{100 * (row[key + '_max'] - mid) / mid:+.0f}%"


def printScaling(cfg, result):
    """One line per scenario, core count and server: req/s and requests per CPU-second of the
    server, each with the spread of its repetitions, and quillo's ratio to the server in both."""
    names = result.get("servers") or [n for n in ("quillo", "nginx")]
    lines = [f"scaling: on k pinned server cores (wrk on {result['client_cores']} cores), median of "
             f"{cfg.scaleReps} ({cfg.keyReps} for the main run) with the spread of the repetitions; "
             "q/x = quillo's ratio to the server; * = the client was the limit (wrk above 85 % of its "
             "cores): judge per CPU"]
    lines.append(f"{'':<4}{'cores':>6}  {'server':<15}{'req/s':>10}{'spread':>10}{'q/x':>7}"
                 f"{'req/CPU-s':>12}{'spread':>10}{'q/x':>7}{'cpu %':>7}{'wrk cpu %':>11}")
    for sid in SCALING_SCENARIOS:
        for k, point in result["points"].items():
            if "not_run" in point:
                lines.append(f"{sid:<4}{k:>6}  not run: {point['not_run']}")
                continue
            rows = point.get(sid, {})
            q = rows.get("quillo")
            for name in names:
                row = rows.get(name)
                if not row:
                    continue
                mark = "*" if row["client_bound"] else " "
                ratioR = fmtRatio(q["rps"], row["rps"]) if q and name != "quillo" else ""
                ratioC = fmtRatio(q["req_per_cpu_s"], row["req_per_cpu_s"]) if q and name != "quillo" else ""
                lines.append(f"{sid:<4}{k:>6}  {name:<15}{fmtNum(row['rps']):>9}{mark}{spread(row, 'rps'):>10}"
                             f"{ratioR:>7}{fmtNum(row['req_per_cpu_s']):>12}{spread(row, 'req_per_cpu_s'):>10}"
                             f"{ratioC:>7}{fmtNum(row['cpu_pct']):>7}{fmtNum(row['client_cpu_pct']):>11}")
    print("\n".join(lines), flush=True)


def printSyscalls(result):
    names = [n for n in ("quillo", "baseline", "limit", "limit-uring", "limit-uring-s", "nginx", "nginx-logopen")
             if any(n in rows for rows in result.values())]
    lines = ["system calls per exchange (strace -c -f, all threads; one client, one exchange after "
             "the other, so each exchange also pays its own epoll wait)"]
    if any(n.startswith("limit-uring") for n in names):
        lines.append("limit-uring's calls are mostly io_uring_enter; 'submission entries' is the work it queued "
                     "in its rings per exchange")
    lines.append(f"{'scenario':<10}" + "".join(f"{n:>15}" for n in names) + f"{'least':>8}  the least the logging and lookup rules allow")
    for sid, rows in result.items():
        least, why = MANDATE_MIN[sid]
        lines.append(f"{sid:<10}" + "".join(f"{rows[n]['per_exchange']:>15.2f}" if n in rows else f"{'-':>15}"
                                            for n in names) + f"{least:>8}  {why}")
    for sid, rows in result.items():
        for n in names:
            if n not in rows:
                continue
            calls = ", ".join(f"{k} {v:.2f}" for k, v in rows[n]["calls"].items() if v >= 0.05)
            if "sqes_per_exchange" in rows[n]:
                calls += f"; submission entries {rows[n]['sqes_per_exchange']:.2f}"
            lines.append(f"  {sid} {n:<14} {calls}")
    print("\n".join(lines), flush=True)


def fmtNum(v, digits=0):
    if v is None:
        return "-"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def fmtRatio(a, b):
    if not a or not b:
        return "-"
    return f"x{a / b:.2f}"


def versions(cfg):
    out = {}
    for name, cmd in (("nginx", ["nginx", "-v"]), ("lighttpd", ["lighttpd", "-v"]), ("wrk", ["wrk", "-v"])):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=5)
            out[name] = (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            out[name] = "?"
    try:
        rev = subprocess.run(["git", "-C", REPO_DIR, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=5).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO_DIR, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=5).stdout.strip()
        out["quillo"] = rev + ("+dirty" if dirty else "")
    except OSError:
        out["quillo"] = "?"
    # the tree may have moved on since the binary was built: name the binary too
    try:
        with open(cfg.quillo, "rb") as f:
            out["quillo_sha1"] = hashlib.sha1(f.read()).hexdigest()
        out["quillo_built"] = datetime.datetime.fromtimestamp(os.path.getmtime(cfg.quillo)).isoformat(timespec="seconds")
    except OSError:
        out["quillo_sha1"] = out["quillo_built"] = "?"
    if cfg.baseline:
        try:
            with open(cfg.baseline, "rb") as f:
                out["baseline_sha1"] = hashlib.sha1(f.read()).hexdigest()
        except OSError:
            out["baseline_sha1"] = "?"
    return out


# ---------------------------------------------------------------- the chart


def drawChart(jsonPath):
    """The table as a chart, drawn by bench/chart.py with Debian's matplotlib."""
    python = "/usr/bin/python3"
    chart = os.path.splitext(jsonPath)[0] + ".svg"
    try:
        p = subprocess.run([python, os.path.join(BENCH_DIR, "chart.py"), jsonPath, chart],
                           capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        log(f"no chart: {e}")
        return None
    if p.returncode != 0:
        log(f"no chart: {(p.stderr or p.stdout).strip().splitlines()[-1:]}")
        return None
    return chart

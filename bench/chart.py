#!/usr/bin/python3
"""Draws a bench result (the JSON bench.py writes) as one SVG: per scenario each server's req/s
or MB/s with the spread of the repetitions and quillo's ratio on its bar, then quillo's ratio
to nginx per core count.

Run by bench.py with Debian's /usr/bin/python3 and python3-matplotlib:
    /usr/bin/python3 bench/chart.py bench/results/DATE.json out.svg
"""

import json
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLORS = {"quillo": "#2b6cb0", "baseline": "#8fb3dd", "limit": "#7a5aa8", "limit-uring": "#b59ad6", "limit-uring-s": "#d8c8ec", "nginx": "#4a9a4a", "nginx-logopen": "#9ac89a", "lighttpd": "#c9823a"}
MBPS = ("s4", "s5", "s8")
TITLES = {
    "s1": "s1 1 KiB, 64 keep-alive", "s2": "s2 1 KiB, 256 keep-alive", "s3": "s3 1 KiB, new conn each",
    "s4": "s4 100 KiB, 64 conns", "s5": "s5 10 MiB, 16 conns", "s6": "s6 404s, 64 conns",
    "s8": "s8 10 MiB, 64 conns",
}


def barPanel(ax, sid, rows, order):
    key = "mbps" if sid in MBPS else "rps"
    names = [n for n in order if n in rows]
    values = [rows[n][key] for n in names]
    low = [rows[n][key] - rows[n].get(key + "_min", rows[n][key]) for n in names]
    high = [rows[n].get(key + "_max", rows[n][key]) - rows[n][key] for n in names]
    bars = ax.bar(range(len(names)), values, yerr=[low, high], capsize=3,
                  color=[COLORS.get(n, "#888") for n in names])
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels(names, rotation=20, fontsize=7)
    reps = max(rows[n].get("reps", 1) for n in names)
    ax.set_title(f"{TITLES.get(sid, sid)}\n{'MB/s' if key == 'mbps' else 'req/s'}, median of {reps}, "
                 "bars: min-max", fontsize=8)
    ax.tick_params(axis="y", labelsize=7)
    if "quillo" in rows:
        q = rows["quillo"][key]
        ratios = [f"x{q / rows[p][key]:.2f} {p}" for p in ("limit", "limit-uring", "limit-uring-s", "nginx", "nginx-logopen")
                  if p in rows and rows[p][key]]
        i = names.index("quillo")
        bar = bars[i]
        ax.text(bar.get_x() + bar.get_width() / 2, bar.get_height() * 0.5, "\n".join(ratios),
                ha="center", va="center", fontsize=6.5, color="white", rotation=90)


def scalingPanel(ax, scaling):
    points = scaling.get("points", {})
    # quillo's requests per CPU-second against each peer's, which the load generator cannot cap
    lines = [(sid, peer, style + dash) for sid, style in (("s1", "o"), ("s3", "^"), ("s6", "s"))
             for peer, dash in (("limit", "-"), ("nginx", "--"))]
    for sid, peer, style in lines:
        xs, ys, bound = [], [], []
        for k, point in sorted(points.items(), key=lambda kv: int(kv[0])):
            rows = point.get(sid, {})
            q, n = rows.get("quillo"), rows.get(peer)
            if not q or not n or not n.get("req_per_cpu_s"):
                continue
            xs.append(int(k))
            ys.append(q["req_per_cpu_s"] / n["req_per_cpu_s"])
            bound.append(q["client_bound"] or n["client_bound"])
        if not xs:
            continue
        ax.plot(xs, ys, style, label=f"{sid} quillo / {peer}, per CPU")
        for x, y, b in zip(xs, ys, bound):
            ax.annotate(f"{y:.2f}" + (" client-bound" if b else ""), (x, y), fontsize=6.5,
                        textcoords="offset points", xytext=(4, 4), color="red" if b else "black")
    missing = [f"{k} cores: {p['not_run']}" for k, p in points.items() if "not_run" in p]
    ax.axhline(1.0, color="#999", linewidth=0.8)
    ax.set_xscale("log", base=2)
    ax.set_xticks([int(k) for k in points])
    ax.set_xticklabels([k + ("\nnot run" if "not_run" in p else "") for k, p in points.items()])
    ax.set_xlabel("pinned server cores", fontsize=7)
    note = textwrap.fill("; ".join(missing), 60) if missing else ""
    ax.set_title("quillo per CPU-second, to limit and nginx" + ("\n" + note if note else ""), fontsize=7)
    ax.tick_params(labelsize=7)
    ax.legend(fontsize=6.5)


def main():
    data = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    summary = data["summary"]
    order = ["quillo", "baseline", "limit", "limit-uring", "limit-uring-s", "nginx", "nginx-logopen", "lighttpd"]
    panels = [sid for sid in ("s1", "s2", "s3", "s4", "s5", "s6", "s8") if sid in summary]
    extra = 1 if data.get("scaling") else 0
    cols = 4
    rowsN = (len(panels) + extra + cols - 1) // cols
    fig, axes = plt.subplots(rowsN, cols, figsize=(cols * 3.6, rowsN * 3.4), squeeze=False)
    flat = [a for row in axes for a in row]
    for ax, sid in zip(flat, panels):
        barPanel(ax, sid, summary[sid], order)
    if extra:
        scalingPanel(flat[len(panels)], data["scaling"])
    for ax in flat[len(panels) + extra:]:
        ax.axis("off")
    v = data["info"]["versions"]
    fig.suptitle(f"quillo {v.get('quillo', '?')} vs {v.get('nginx', '?')}; started {data['info']['started'][:16]}",
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

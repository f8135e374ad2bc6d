"""Readings from /proc: a server's process tree, its CPU time, memory and threads, and the
time the hypervisor stole from the bench's cores."""

import collections
import os

CLK_TCK = os.sysconf("SC_CLK_TCK")


def statFields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None once the
    process is gone. The name is cut at its last ")", as it may hold spaces and parentheses."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode("latin-1")
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()


def processTree(rootPid):
    """The root process and all its descendants."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = statFields(entry)
        if fields is None:
            continue
        children[int(fields[1])].append(int(entry))
    pids, todo = [], [rootPid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    return pids


def cpuSeconds(pids):
    """utime + stime of each process (all its threads, live and ended)."""
    total = 0
    for pid in pids:
        fields = statFields(pid)
        if fields is not None:
            total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


def coreTicks(cores):
    """(stolen, all) CPU ticks so far of the given cores, from their lines in /proc/stat."""
    stolen = total = 0
    names = {f"cpu{c}" for c in cores}
    try:
        with open("/proc/stat") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in names:
                    # user nice system idle iowait irq softirq steal; guest time is inside user
                    fields = [int(v) for v in parts[1:9]]
                    stolen += fields[7] if len(fields) > 7 else 0
                    total += sum(fields)
    except (OSError, ValueError):
        return 0, 0
    return stolen, total


def stealPct(before, after):
    """Share of the cores' time that their hypervisor gave to other guests between two readings."""
    total = after[1] - before[1]
    return 100 * (after[0] - before[0]) / total if total > 0 else 0.0


def memoryKiB(pids):
    """Sum of VmRSS and of Pss over the processes, in KiB."""
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


def threadCount(pids):
    n = 0
    for pid in pids:
        try:
            n += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return n

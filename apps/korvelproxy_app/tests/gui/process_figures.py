"""What a process costs while it runs, read from /proc from outside: wake-ups
(context switches of all its threads), CPU time and resident memory. Shared
by the idle GUI cases and bench/idle."""

import os
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _status_fields(path, names):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in names:
                    out[key] = int(value.split()[0])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def cpu_seconds(pid):
    """utime + stime of the whole process, ended threads included."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The name in parentheses may hold spaces: split after it.
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def memory_kb(pid):
    """(VmRSS, Pss) in kB."""
    rss = _status_fields(f"/proc/{pid}/status", ("VmRSS",)).get("VmRSS", 0)
    pss = _status_fields(f"/proc/{pid}/smaps_rollup", ("Pss",)).get("Pss", 0)
    return rss, pss


def children(pid):
    """Descendants of pid: {command name: pid} (the first of each name)."""
    parents = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        parents[int(entry)] = int(text.rsplit(")", 1)[1].split()[1])
        names[int(entry)] = name
    out = {}
    for child in sorted(parents):
        p = parents[child]
        while p and p != pid:
            p = parents.get(p, 0)
        if p == pid:
            out.setdefault(names[child], child)
    return out


class Window:
    """Figures of one process over a stretch of time: start() then stop().
    Wake-ups count per thread: a thread that started meanwhile counts from
    zero, one that ended meanwhile is missed (it took its count with it)."""

    def __init__(self, pid):
        self.pid = pid
        self.started = None

    def start(self):
        self.started = (time.monotonic(), thread_switches(self.pid), cpu_seconds(self.pid))
        return self

    def stop(self):
        t0, threads0, cpu0 = self.started
        elapsed = time.monotonic() - t0
        rates = thread_rates(threads0, thread_switches(self.pid), elapsed)
        rss, pss = memory_kb(self.pid)
        return {
            "seconds": elapsed,
            "wakeups_per_s": sum(rates.values()),
            "threads": rates,
            "cpu_s": cpu_seconds(self.pid) - cpu0,
            "rss_kb": rss,
            "pss_kb": pss,
        }


def thread_switches(pid):
    """{thread id: (thread name, context switches)} of the threads alive now."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in tasks:
        fields = _status_fields(f"/proc/{pid}/task/{tid}/status",
                                ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except FileNotFoundError:
            continue
        out[int(tid)] = (name, sum(fields.values()))
    return out


def thread_rates(before, after, seconds):
    """Wake-ups per second per thread name between two thread_switches()."""
    rates = {}
    for tid, (name, count) in after.items():
        earlier = before.get(tid)
        # A thread id reused by a new thread of another name starts afresh.
        since = earlier[1] if earlier and earlier[0] == name and earlier[1] <= count else 0
        rates[name] = rates.get(name, 0.0) + (count - since) / seconds
    return dict(sorted(rates.items(), key=lambda kv: -kv[1]))

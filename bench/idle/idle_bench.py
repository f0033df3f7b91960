"""The app's idle footprint: connected through the development relay, the
window shown for a while and then hidden in the tray for as long; for the app
(korvelproxy) and its korvel-client and korvel-agent, resident memory (RSS,
PSS), CPU time and wake-ups per second. Run by run.sh through the GUI
harness (private X server, session bus and network namespace).

Environment: IDLE_SECONDS (60) per phase, SETTLE_SECONDS (5) before each
phase, SMAPS_TOP (15) mappings of the app listed by resident size."""

import os
import sys

import korvel_gui as gui
import process_figures as figures
from gui_cases import EXIT_RELAY_ARGS, EXITS
from usage_cases import TrayHost

IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
SETTLE = float(os.environ.get("SETTLE_SECONDS", "5"))
SMAPS_TOP = int(os.environ.get("SMAPS_TOP", "15"))
TARGET_WAKEUPS = 1.0
TARGET_RSS_MB = 80
PROGRAMS = ("korvelproxy", "korvel-client", "korvel-agent")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def measure(pids, seconds):
    """Figures of every process over `seconds`, while this process keeps
    answering the app's D-Bus calls (the tray host lives here)."""
    windows = {name: figures.Window(pid).start() for name, pid in pids.items()}
    gui.pump(seconds)
    rows = {name: w.stop() for name, w in windows.items()}
    threads = rows["korvelproxy"]["threads"]
    print("  the app's wake-ups per thread: " + (", ".join(f"{n} {r:.2f}/s" for n, r in threads.items() if r > 0)
                                                 or "none"), flush=True)
    return rows


def smaps_by_mapping(pid):
    """Rss and Pss in kB per mapped file (anonymous memory by its kind)."""
    totals = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and ":" not in head[0]:
                current = head[5] if len(head) > 5 else "[anonymous]"
                totals.setdefault(current, [0, 0])
            elif head[0] == "Rss:":
                totals[current][0] += int(head[1])
            elif head[0] == "Pss:":
                totals[current][1] += int(head[1])
    return sorted(totals.items(), key=lambda kv: -kv[1][0])


def print_table(results):
    print()
    print(f"{'phase':8} {'process':14} {'RSS MB':>8} {'PSS MB':>8} {'CPU s':>7} {'CPU %':>6} {'wake/s':>7}")
    for phase, rows in results:
        for name in PROGRAMS:
            r = rows.get(name)
            if r is None:
                print(f"{phase:8} {name:14} {'(not running)':>8}")
                continue
            print(f"{phase:8} {name:14} {r['rss_kb'] / 1024:8.1f} {r['pss_kb'] / 1024:8.1f} {r['cpu_s']:7.2f} "
                  f"{100 * r['cpu_s'] / r['seconds']:6.2f} {r['wakeups_per_s']:7.2f}")
    print(flush=True)


def main():
    bundle = os.environ["KORVEL_GUI_BUNDLE"]
    work = os.path.join(os.environ["KORVEL_GUI_WORK"], "idle-bench")
    os.makedirs(work, exist_ok=True)
    relay = gui.Relay(bundle, os.environ["KORVEL_GUI_RELAY_STATE"], work, EXIT_RELAY_ARGS)
    agents = gui.ExitAgents(bundle, relay, work, EXITS)
    app = gui.App(bundle, work, os.environ["KORVEL_GUI_SCREENSHOTS"])
    try:
        relay.start()
        agents.start()
        tray = TrayHost()
        app.start(timeout=30)
        gui.accept_terms(app)
        app.location_list(timeout=30)
        gui.connect(app)
        gui.wait_until("the tray item", lambda: tray.items, 10)
        pids = {"korvelproxy": app.proc.pid, **{n: p for n, p in figures.children(app.proc.pid).items()
                                                 if n in PROGRAMS}}
        print(f"processes: {pids}; {IDLE_SECONDS:.0f} s per phase; load average at start {loadavg()}", flush=True)

        results = []
        gui.pump(SETTLE)
        results.append(("shown", measure(pids, IDLE_SECONDS)))
        print(f"shown done; load average {loadavg()}", flush=True)
        tray.click("Hide to Tray")
        gui.wait_until("the window to hide", lambda: not app.find(role="frame", name="KorvelProxy VPN"), 10)
        gui.pump(SETTLE)
        results.append(("hidden", measure(pids, IDLE_SECONDS)))
        print(f"hidden done; load average {loadavg()}", flush=True)
        print_table(results)

        hidden = results[-1][1]["korvelproxy"]
        rss_mb = hidden["rss_kb"] / 1024
        print(f"hidden app: {hidden['wakeups_per_s']:.2f} wake-ups/s (target <= {TARGET_WAKEUPS:g}): "
              f"{'met' if hidden['wakeups_per_s'] <= TARGET_WAKEUPS else 'MISSED'}")
        print(f"hidden app: {rss_mb:.1f} MB resident (target <= {TARGET_RSS_MB}): "
              f"{'met' if rss_mb <= TARGET_RSS_MB else 'MISSED'}")
        print(f"\nthe app's largest mappings (kB, RSS / PSS):")
        for name, (rss, pss) in smaps_by_mapping(app.proc.pid)[:SMAPS_TOP]:
            print(f"  {rss:8d} {pss:8d}  {name}")
        print(f"load average at the end {loadavg()}", flush=True)
    finally:
        app.stop()
        agents.stop()
        relay.stop()


if __name__ == "__main__":
    try:
        main()
    except gui.GuiError as e:
        print(f"idle bench: {e}", file=sys.stderr)
        sys.exit(1)

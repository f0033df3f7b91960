"""GUI cases of the hidden window: connected, with the window hidden in the
tray (through a tray host on the session bus, as a person would) the app
stops ticking, which shows from outside as the process's wake-ups
(/proc/<pid>/task/*/status); shown again, the running time is current at
once and ticks on. Registered in gui_cases.GROUPS as the group "idle"."""

import re
import time

import korvel_gui as gui
import process_figures as figures
from korvel_gui import GuiError
from usage_cases import start_connected_with_tray

RUNNING_TIME = r"^(\d{2,}):(\d{2}):(\d{2})$"
FRAME = dict(role="frame", name="KorvelProxy VPN")
# Off screen only the controller's own timers remain (a refresh every 15 s);
# a one-second ticker alone would be at least one wake-up a second.
MEASURE_SECONDS = 15
MAX_HIDDEN_WAKEUPS = 1.0


def _seconds(text):
    h, m, s = (int(x) for x in re.match(RUNNING_TIME, text).groups())
    return h * 3600 + m * 60 + s


def idle_cases(g):
    app = g.app
    tray = []
    before_hiding = {}

    def hidden_window_stops_ticking():
        start_connected_with_tray(g, tray)
        host = tray[0]
        gui.wait_until("a tray item", lambda: host.items, 10)
        shown = figures.Window(app.proc.pid).start()
        gui.pump(MEASURE_SECONDS)
        shown = shown.stop()

        before_hiding["time"] = _seconds(gui.wait_until("the running time", lambda: app.read(RUNNING_TIME), 5))
        host.click("Hide to Tray")
        app.wait_gone(timeout=10, **FRAME)
        before_hiding["hidden_at"] = time.monotonic()
        gui.pump(2)  # the hide's own work settles
        hidden = figures.Window(app.proc.pid).start()
        gui.pump(MEASURE_SECONDS)  # keeps answering the tray's D-Bus calls
        hidden = hidden.stop()
        if hidden["wakeups_per_s"] > MAX_HIDDEN_WAKEUPS:
            raise GuiError(f"hidden in the tray the app woke {hidden['wakeups_per_s']:.2f} times a second "
                           f"(threads: {hidden['threads']}); shown it woke {shown['wakeups_per_s']:.2f}")

    def shown_again_the_running_time_is_current_at_once():
        tray[0].click("Show Window")
        # The first reading, before the one-second ticker could have caught up.
        first = gui.wait_until("the running time", lambda: app.read(RUNNING_TIME), 10, interval=0.02)
        hidden_for = time.monotonic() - before_hiding["hidden_at"]
        # A label left as it was when hidden is more than ten seconds behind.
        least = before_hiding["time"] + int(hidden_for) - 2
        if _seconds(first) < least:
            raise GuiError(f"shown again after {hidden_for:.0f} s hidden the running time read {first}, "
                           f"at least {least} s expected (it read {before_hiding['time']} s when hidden)")
        gui.wait_until(f"the running time to tick past {first}",
                       lambda: _seconds(app.read(RUNNING_TIME) or first) > _seconds(first), 5)
        g.shot("shown_again")

    return [hidden_window_stops_ticking, shown_again_the_running_time_is_current_at_once]

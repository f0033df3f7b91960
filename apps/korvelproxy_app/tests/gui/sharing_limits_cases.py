"""GUI cases of the person's limits on sharing: Preferences opened and used
with the keyboard, a rate limit the agent is restarted with, a pause on a
metered network (reported by a stand-in NetworkManager on a bus of its own,
read by GIO's real network monitor) and a spent monthly budget."""

import datetime
import glob
import json
import os
import subprocess
import sys

import korvel_gui as gui
from korvel_gui import GuiError
from style_cases import expect_style, wait_style

from gi.repository import Atspi  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
          "November", "December"]
KEY_SPACE, KEY_RETURN, KEY_ESCAPE, KEY_DOWN = 0x20, 0xFF0D, 0xFF1B, 0xFF54


def expect(condition, message):
    if not condition:
        raise GuiError(message)


class NetworkManagerStandIn:
    """A bus of its own standing in for the system bus, with the stand-in
    NetworkManager on it."""

    def __init__(self, work):
        self.work = work
        self.bus = self.nm = None
        self.address = None

    def start(self):
        sockets = os.path.join(self.work, "system-bus")
        os.makedirs(sockets, exist_ok=True)
        config = os.path.join(self.work, "system-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=sockets))
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.address = self.bus.stdout.readline().strip()
        expect(self.address.startswith("unix:"), f"no bus address: {self.address!r}")
        self.nm = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_network_manager.py")],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True,
                                   env=dict(os.environ, DBUS_STARTER_ADDRESS=self.address))
        expect(self.nm.stdout.readline().strip() == "ready", "the stand-in NetworkManager did not start")

    def metered(self, value):
        self.nm.stdin.write(f"metered {value}\n")
        self.nm.stdin.flush()
        expect(self.nm.stdout.readline().strip() == "ok", "the stand-in NetworkManager did not answer")

    def stop(self):
        for proc in (self.nm, self.bus):
            gui._stop(proc)


def _states(node):
    node.clear_cache()
    return node.get_state_set()


def _sensitive(node):
    return _states(node).contains(Atspi.StateType.SENSITIVE)


def _agent_command_lines(app):
    """The command lines of the agents the app runs (the exits of other
    devices run korvel-agent too)."""
    out = []
    for proc in glob.glob("/proc/[0-9]*"):
        try:
            with open(proc + "/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(proc + "/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if args and os.path.basename(args[0]) == b"korvel-agent" and app.proc and parent == app.proc.pid:
            out.append([a.decode() for a in args if a])
    return out


def sharing_limits_cases(g):
    app = g.app
    nm = NetworkManagerStandIn(g.work)
    data = os.path.join(os.environ["XDG_DATA_HOME"], "KorvelProxy")
    env = {}

    def start_app():
        app.start(env=env)

    def settings():
        with open(os.path.join(data, "settings.json")) as f:
            return json.load(f)

    def restart_with_settings(**members):
        """Stops the app, changes members of settings.json as a hand edit or
        an earlier run would have, and starts it again."""
        app.stop()
        gui.wait_until("no agent", lambda: not _agent_command_lines(app), 10)
        saved = settings()
        saved.update(members)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump(saved, f)
        start_app()

    def focus(node):
        expect(node.get_component_iface().grab_focus(), f"{gui.text_of(node)!r} took no focus")
        gui.wait_until("the keyboard focus", lambda: _states(node).contains(Atspi.StateType.FOCUSED), 5)

    def open_preferences_by_keyboard():
        button = app.wait_for(role=("toggle button", "push button", "button"), described="Open menu")
        focus(button)
        app.key(KEY_SPACE)
        gui.wait_until("the menu", lambda: app.find(name="Preferences", role="menu item"), 10)
        for _ in range(10):
            item = app.find(name="Preferences", role="menu item")
            if item and _states(item).contains(Atspi.StateType.SELECTED):
                break
            app.key(KEY_DOWN)
            gui.pump(0.2)
        else:
            raise GuiError("the arrow keys never reached Preferences")
        app.key(KEY_RETURN)
        return app.wait_for(role="dialog", name="Preferences")

    def close_dialog_by_keyboard():
        app.key(KEY_ESCAPE)
        app.wait_gone(role="dialog", name="Preferences", timeout=5)

    def toggle_by_keyboard(name):
        check = app.wait_for(role="check box", name=name)
        before = _states(check).contains(Atspi.StateType.CHECKED)
        focus(check)
        app.key(KEY_SPACE)
        gui.wait_until(f"{name!r} toggled", lambda: _states(check).contains(Atspi.StateType.CHECKED) != before, 5)

    def connect_button():
        return app.wait_for(role="push button", name="Connect", timeout=30)

    def rate_limit_set_by_keyboard():
        nm.start()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = nm.address
        g.start_relay(exits=True)
        start_app()
        gui.accept_terms(app)
        app.wait_for(name="On", timeout=30)
        expect(not app.read(r"^Limited to"), "a limit before any was set")
        open_preferences_by_keyboard()
        for name in ("Limit the sharing rate", "Limit simultaneous connections", "Limit sharing per month",
                     "Allow sharing on metered connections"):
            app.wait_for(role="check box", name=name)
        for name in ("Sharing rate limit in Mbit/s", "Start KorvelProxy when I log in", "Style"):
            app.wait_for(name=name)
        g.shot("preferences")
        toggle_by_keyboard("Limit the sharing rate")
        close_dialog_by_keyboard()
        app.wait_for(name="Limited to 8 Mbit/s", timeout=5)
        # The running agent is restarted once with the limit.
        gui.wait_until("an agent limited to 8000 kbit/s",
                       lambda: any("-max-rate=8000" in a for a in _agent_command_lines(app)), 20)
        app.wait_for(name="On", timeout=30)
        saved = settings()
        expect(list(saved)[:2] == ["selected_location_key", "resume_connection"],
               f"the original members come first: {list(saved)!r}")
        expect(saved.get("sharing_max_rate_kbps") == 8000, f"settings.json holds {saved!r}")
        g.shot("sharing_limited")

    def metered_network_pauses_sharing_and_connecting():
        app.choose_menu("Preferences")
        app.wait_for(role="dialog", name="Preferences")
        toggle_by_keyboard("Allow sharing on metered connections")
        close_dialog_by_keyboard()
        expect(_sensitive(connect_button()), "Connect is enabled on an unmetered network")
        nm.metered(1)
        app.wait_for(name="Paused: metered connection", timeout=5)
        app.wait_for(name="Allow sharing on metered connections in Preferences", timeout=5)
        app.wait_for(name="Paused", timeout=5)
        gui.wait_until("Connect disabled", lambda: not _sensitive(connect_button()), 5)
        gui.wait_until("no agent", lambda: not _agent_command_lines(app), 10)
        g.shot("sharing_paused_metered")
        nm.metered(4)  # guess no
        app.wait_for(name="Limited to 8 Mbit/s", timeout=5)
        app.wait_for(name="On", timeout=30)
        gui.wait_until("Connect enabled", lambda: _sensitive(connect_button()), 10)

    def spent_budget_pauses_until_the_reset_day():
        # The month's figure as a killed run left it, over the budget.
        today = datetime.date.today()
        with open(os.path.join(data, "sharing-usage.json"), "w") as f:
            json.dump({"period_start": today.replace(day=1).isoformat(), "shared_bytes": 1_500_000_000}, f)
        restart_with_settings(sharing_monthly_budget_gb=1, sharing_budget_reset_day=1)
        next_month = MONTHS[today.month % 12]
        app.wait_for(name=f"Paused until 1 {next_month} (monthly budget used)", timeout=30)
        app.wait_for(name="1.5 GB of 1.0 GB", timeout=5)
        app.wait_for(name="Raise the monthly budget in Preferences to connect before then", timeout=5)
        gui.wait_until("Connect disabled", lambda: not _sensitive(connect_button()), 10)
        expect(not _agent_command_lines(app), "an agent runs over the budget")
        g.shot("sharing_paused_budget")

        # The style chosen in Preferences wins over the (light) desktop, live.
        open_preferences_by_keyboard()
        app.choose(app.wait_for(role="combo box", name="Style"), "Dark")
        wait_style(g, "dark_preferences", "dark")
        close_dialog_by_keyboard()
        wait_style(g, "dark_sharing_paused_budget", "dark")
        saved = settings()
        expect(saved.get("style") == "dark", f"settings.json holds {saved!r}")

        open_preferences_by_keyboard()
        budget = app.wait_for(role="spin button", name="Monthly budget in GB")
        budget.get_value_iface().set_current_value(5.0)
        close_dialog_by_keyboard()
        app.wait_for(name="1.5 GB of 5.0 GB", timeout=5)
        app.wait_for(name="On", timeout=30)
        gui.wait_until("Connect enabled", lambda: _sensitive(connect_button()), 10)
        g.shot("dark_sharing_budget")

    def stored_values_survive_the_focus_passing_through_preferences():
        # Values finer than the steps of the spin buttons, from an earlier
        # run or a hand-edited file: a spin button reads its text back when
        # it loses the focus, and that text must be the stored value.
        restart_with_settings(sharing_max_rate_kbps=8250, sharing_monthly_budget_gb=2.25)
        # The style chosen before (dark) holds from the start on.
        expect_style(g.shot("dark_at_start"), "dark")
        app.wait_for(name="Limited to 8.25 Mbit/s", timeout=30)
        app.wait_for(name="On", timeout=30)
        open_preferences_by_keyboard()
        # The focus passes through each spin button and on: each one reads
        # its text back as it loses the focus.
        for role, name in (("spin button", "Sharing rate limit in Mbit/s"), ("spin button", "Monthly budget in GB"),
                           ("spin button", "Day the budget starts again"),
                           ("check box", "Allow sharing on metered connections")):
            focus(app.wait_for(role=role, name=name))
        close_dialog_by_keyboard()
        gui.pump(1.5)
        saved = settings()
        expect(saved.get("sharing_max_rate_kbps") == 8250 and saved.get("sharing_monthly_budget_gb") == 2.25,
               f"passing through Preferences changed the settings: {saved!r}")
        app.wait_for(name="Limited to 8.25 Mbit/s", timeout=5)

    def start_at_login_follows_the_switch():
        autostart = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart")
        entry = os.path.join(autostart, "io.korvelproxy.KorvelProxy.desktop")
        expect(not os.path.exists(entry), "an entry before the person chose (this start is no application image)")

        def flip():
            switch = app.wait_for(ident="preferences-start-at-login")
            before = _states(switch).contains(Atspi.StateType.CHECKED)
            focus(switch)
            app.key(KEY_SPACE)
            gui.wait_until("the switch flipped", lambda: _states(switch).contains(Atspi.StateType.CHECKED) != before, 5)

        def entry_text():
            try:
                with open(entry) as f:
                    return f.read()
            except OSError:
                return None

        open_preferences_by_keyboard()
        flip()
        text = gui.wait_until("the autostart entry", entry_text, 10)
        exec_line = next((line for line in text.splitlines() if line.startswith("Exec=")), "")
        program = exec_line[len('Exec="'):exec_line.rfind('"')]
        expect(exec_line.endswith('/korvelproxy" --background') and os.access(program, os.X_OK),
               f"the entry starts {exec_line!r}")
        flip()
        gui.wait_until("the entry removed", lambda: entry_text() is None, 10)
        close_dialog_by_keyboard()
        expect(settings().get("start_at_login") is False, f"settings.json holds {settings()!r}")

        # A file where the autostart folder belongs: the switch cannot take
        # effect, and the window says so instead of pretending it did.
        os.rmdir(autostart)
        with open(autostart, "w") as f:
            f.write("not a folder")
        try:
            open_preferences_by_keyboard()
            flip()
            close_dialog_by_keyboard()
            app.wait_for(pattern=r"^KorvelProxy could not be set to start when you log in: ", timeout=10)
            g.shot("start_at_login_failed")
        finally:
            os.remove(autostart)

    g.on_close(nm.stop)
    return [rate_limit_set_by_keyboard, metered_network_pauses_sharing_and_connecting,
            spent_budget_pauses_until_the_reset_day, stored_values_survive_the_focus_passing_through_preferences,
            start_at_login_follows_the_switch]

"""GUI cases of control from outside the window: the program's command line
and the application's desktop actions through the real `gapplication`, both
against the running app (the window shows what they did), terminal programs
sent through the tunnel with --run, D-Bus activation through the service
file, and the real Xfce panel as the tray host, also when it comes up after
a background start. Registered in gui_cases.GROUPS as the groups "remote"
and "tray_host"."""

import json
import os
import re
import shutil
import subprocess
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import korvel_gui as gui  # noqa: E402
from korvel_gui import APP_NAME, GuiError  # noqa: E402
from usage_cases import TrayHost  # noqa: E402

ORIGIN_URL = os.environ["KORVEL_GUI_ORIGIN_URL"]
ORIGIN_BODY = os.environ["KORVEL_GUI_ORIGIN_BODY"]
AMSTERDAM, PARIS = "Amsterdam, Netherlands", "Paris, France"
RUNNING_TIME = r"\d{2,}:\d{2}:\d{2}"
ACTIONS = {"connect", "connect-to", "disconnect", "toggle-connection", "show-window", "check-for-updates", "quit",
           "Connect", "Disconnect"}
# The status JSON's keys and the JSON types each may have (the README's table).
STATUS_SCHEMA = [
    ("state", (str,)), ("location", (dict, type(None))), ("exit_address", (str, type(None))),
    ("connected_seconds", (int,)), ("received_bytes", (int,)), ("sent_bytes", (int,)), ("sharing", (dict,)),
    ("relay_online", (bool,)), ("app_version", (str,)),
]
SHARING_SCHEMA = [("state", (str,)), ("reason", (str, type(None))), ("shared_bytes_this_period", (int,)),
                  ("budget_bytes", (int, type(None)))]
PROXY_SETTINGS = {
    "http_proxy": "http://127.0.0.1:1081", "https_proxy": "http://127.0.0.1:1081",
    "HTTP_PROXY": "http://127.0.0.1:1081", "HTTPS_PROXY": "http://127.0.0.1:1081",
    "all_proxy": "socks5h://127.0.0.1:1080", "ALL_PROXY": "socks5h://127.0.0.1:1080",
    "no_proxy": "localhost,127.0.0.0/8,::1", "NO_PROXY": "localhost,127.0.0.0/8,::1",
}
PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "packaging")
NOT_CONNECTED = "KorvelProxy is not connected. Connect first with korvelproxy --connect.\n"


def expect(condition, message):
    if not condition:
        raise GuiError(message)


class Result:
    def __init__(self, r):
        self.status, self.out, self.err = r.returncode, r.stdout, r.stderr

    def __repr__(self):
        return f"status {self.status}, stdout {self.out!r}, stderr {self.err!r}"


def run(*argv, timeout=120, env=None):
    """A program run to its end, as a script would; its output captured
    through pipes (a background app started by it must not hold them)."""
    try:
        r = subprocess.run(list(argv), capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, **(env or {})))
    except subprocess.TimeoutExpired as e:
        raise GuiError(f"{argv!r} did not return within {timeout}s") from e
    return Result(r)


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def name_owner_pid(name=APP_NAME):
    try:
        reply = bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                                GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 2000, None)
    except GLib.Error:
        return None
    return reply.unpack()[0]


class Started:
    """A process this test did not start itself (the app started by a command
    or by D-Bus activation), for App's stop and its accessibility lookup.
    It leads its own session, so its group is its pid."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            self.returncode = 0
        return self.returncode

    def wait(self, timeout=None):
        gui.wait_until(f"process {self.pid} to end", lambda: self.poll() is not None, timeout or 30)
        return self.returncode


def attach(app, timeout=30):
    """Makes `app` drive the running app that owns the name."""
    pid = gui.wait_until("the app on the session bus", name_owner_pid, timeout)
    app.proc = Started(pid)
    attach_by_pid(app, pid, timeout)


CLIPBOARD_READER = """
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
Gtk.init([])
sys.stdout.write(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "")
"""


def clipboard_text():
    """The desktop clipboard's text, read as a pasting program reads it (in a
    process of its own: this one has GTK 4's Gdk loaded already)."""
    r = run("/usr/bin/python3", "-c", CLIPBOARD_READER, timeout=20)
    expect(r.status == 0, f"reading the clipboard: {r!r}")
    return r.out


def check_schema(status):
    keys = [k for k, _ in STATUS_SCHEMA]
    expect(list(status) == keys, f"status keys {list(status)!r}, want {keys!r}")
    for key, types in STATUS_SCHEMA:
        # A bool is an int to Python; the schema means JSON's own kinds.
        ok = isinstance(status[key], types) and not (bool not in types and isinstance(status[key], bool))
        expect(ok, f"{key} is {status[key]!r}, want one of {types}")
    for key, types in SHARING_SCHEMA:
        expect(key in status["sharing"], f"sharing lacks {key}: {status['sharing']!r}")
        expect(isinstance(status["sharing"][key], types), f"sharing.{key} is {status['sharing'][key]!r}")
    expect(status["state"] in ("connected", "connecting", "reconnecting", "disconnecting", "disconnected"),
           f"state {status['state']!r}")
    expect(status["sharing"]["state"] in ("on", "off", "paused", "quiet"), f"sharing {status['sharing']!r}")
    if status["location"] is not None:
        expect(sorted(status["location"]) == ["city", "country_code", "label"], f"location {status['location']!r}")


def remote_cases(g):
    app = g.app
    program = app.program

    def cli(*args, **kw):
        return run(program, *args, **kw)

    def status_json():
        r = cli("--status", "--json")
        expect(r.status == 0, f"--status --json: {r!r}")
        status = json.loads(r.out)
        check_schema(status)
        return status

    def gapplication_action(name, parameter=None):
        argv = ["gapplication", "action", APP_NAME, name] + ([parameter] if parameter else [])
        r = run(*argv, timeout=30)
        expect(r.status == 0, f"{' '.join(argv)}: {r!r}")

    def wait_connected(label):
        app.wait_for(name="Disconnect", role="push button", timeout=60)
        app.wait_for(name=label, timeout=10)

    def wait_disconnected():
        app.wait_for(name="Ready to connect", timeout=30)
        app.wait_for(name="Not connected", timeout=10)

    def install_the_packages_entry():
        # gapplication finds the application through its desktop entry.
        with open(os.path.join(PACKAGING, f"{APP_NAME}.desktop")) as f:
            text = f.read()
        for line in ("DBusActivatable=true", "Actions=Connect;Disconnect;", "[Desktop Action Connect]",
                     "Exec=korvelproxy --connect", "[Desktop Action Disconnect]", "Exec=korvelproxy --disconnect"):
            expect(line in text.splitlines(), f"the desktop entry lacks {line!r}")
        text = re.sub(r"^Exec=korvelproxy", f"Exec={program}", text, flags=re.M)
        folder = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"{APP_NAME}.desktop"), "w") as f:
            f.write(text)

    def without_a_running_app():
        install_the_packages_entry()
        g.start_relay(exits=True)
        r = cli("--status")
        expect((r.status, r.out, r.err) == (3, "", "KorvelProxy is not running\n"), f"--status: {r!r}")
        r = cli("--status", "--json")
        expect(r.status == 3 and r.out == "", f"--status --json: {r!r}")
        for args in (["--stauts"], ["--run"], ["--disconnect", "extra"], ["--json"]):
            r = cli(*args)
            expect(r.status == 2 and "Usage:" in r.err and r.out == "", f"{args}: {r!r}")
        expect(name_owner_pid() is None, "asking started the app")

    def first_run_then_the_actions_are_on_the_bus():
        app.start()
        gui.accept_terms(app)
        app.location_list(timeout=30)
        # gapplication lists the entry's actions, the launchers' right-click.
        r = run("gapplication", "list-actions", APP_NAME, timeout=30)
        expect(r.status == 0 and r.out.split() == ["Connect", "Disconnect"], f"gapplication list-actions: {r!r}")
        # The application's own, as exported on the bus.
        reply = bus().call_sync(APP_NAME, "/io/korvelproxy/KorvelProxy", "org.gtk.Actions", "List", None,
                                GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE, 5000, None)
        listed = set(reply.unpack()[0])
        expect(ACTIONS <= listed, f"actions {sorted(listed)!r} lack {sorted(ACTIONS - listed)!r}")
        status = status_json()
        expect(status["state"] == "disconnected" and status["location"] is None, f"status {status!r}")
        expect(status["relay_online"] is True and status["sharing"]["state"] == "on", f"status {status!r}")
        expect(status["app_version"] == os.environ["KORVEL_GUI_APP_VERSION"], f"version {status['app_version']!r}")
        r = cli("--status")
        expect(r.out == "Not connected\nSharing with the community\n" and r.status == 0, f"--status: {r!r}")

    def locations_listed():
        r = cli("--locations")
        expect(r.status == 0, f"--locations: {r!r}")
        expect(r.out == f"NL/Amsterdam\t{AMSTERDAM}\nFR/Paris\t{PARIS}\n", f"--locations: {r.out!r}")
        listed = json.loads(cli("--locations", "--json").out)
        expect(listed == [{"country_code": "NL", "city": "Amsterdam", "label": AMSTERDAM},
                          {"country_code": "FR", "city": "Paris", "label": PARIS}], f"--locations --json: {listed!r}")

    def connect_from_the_command_line():
        r = cli("--connect", "fr/paris")
        expect(r.status == 0 and r.out == "" and r.err == "", f"--connect fr/paris: {r!r}")
        # It returned once connected: the status says so at once.
        status = status_json()
        expect(status["state"] == "connected", f"after --connect: {status!r}")
        expect(status["location"] == {"country_code": "FR", "city": "Paris", "label": PARIS}, f"{status!r}")
        expect(status["exit_address"] == "203.0.113.22", f"exit address {status['exit_address']!r}")
        expect(status["sharing"]["state"] == "on", f"sharing {status['sharing']!r}")
        wait_connected(PARIS)
        r = cli("--status")
        lines = r.out.split("\n")
        expect(re.fullmatch(rf"Connected to {PARIS} \(203\.0\.113\.22\) for {RUNNING_TIME}", lines[0]),
               f"--status: {r.out!r}")
        expect(lines[1:] == ["Sharing with the community", ""], f"--status: {r.out!r}")
        g.shot("remote_connected_from_cli")

    def copy_terminal_settings_from_the_menu():
        entries = app.open_menu()
        expect(entries[0] == "Copy terminal settings", f"menu while connected: {entries!r}")
        g.shot("remote_menu_copy_terminal_settings")
        app.click(app.wait_for(name="Copy terminal settings", role="menu item"))
        app.wait_gone(role="menu item", timeout=5)
        app.wait_for(name="Terminal settings copied. Paste them into a terminal.", timeout=10)
        expect(clipboard_text() == cli("--print-env").out, "the clipboard differs from --print-env")

    def terminal_programs_through_the_tunnel():
        r = cli("--run", "env")
        expect(r.status == 0, f"--run env: {r!r}")
        seen = dict(line.split("=", 1) for line in r.out.splitlines() if "=" in line)
        for name, value in PROXY_SETTINGS.items():
            expect(seen.get(name) == value, f"--run env: {name}={seen.get(name)!r}, want {value!r}")
        with open(ORIGIN_BODY) as f:
            body = f.read()
        # curl follows the variables by itself: no -x here.
        r = cli("--run", "curl", "-sS", "--fail", "--max-time", "20", ORIGIN_URL)
        expect(r.status == 0 and r.out == body, f"--run curl: {r!r}")
        r = cli("--run", "curl", "-sS", "--fail", "--max-time", "20", "--socks5-hostname", "127.0.0.1:1080",
                ORIGIN_URL)
        expect(r.status == 0 and r.out == body, f"--run curl through SOCKS5: {r!r}")
        r = cli("--run", "sh", "-c", "exit 7")
        expect(r.status == 7, f"the command's status is passed on: {r!r}")
        r = cli("--run", "no-such-program-here")
        expect(r.status == 127 and "no-such-program-here" in r.err, f"a missing program: {r!r}")
        # The export lines a shell reads reach the same page.
        r = cli("--print-env")
        expect(r.status == 0, f"--print-env: {r!r}")
        for name, value in PROXY_SETTINGS.items():
            expect(f"export {name}='{value}'\n" in r.out, f"--print-env lacks {name}: {r.out!r}")
        shell = run("sh", "-c", r.out + f'curl -sS --fail --max-time 20 "{ORIGIN_URL}"')
        expect(shell.status == 0 and shell.out == body, f"curl after the export lines: {shell!r}")

    def bad_location_changes_nothing():
        r = cli("--connect", "US")
        expect(r.status == 2 and "Unknown location" in r.err, f"--connect US: {r!r}")
        status = status_json()
        expect(status["state"] == "connected" and status["location"]["city"] == "Paris", f"after US: {status!r}")

    def gapplication_disconnect_then_run_refuses():
        gapplication_action("disconnect")
        wait_disconnected()
        gui.wait_until("the status to say disconnected", lambda: status_json()["state"] == "disconnected", 20)
        r = cli("--run", "env")
        expect((r.status, r.out, r.err) == (1, "", NOT_CONNECTED), f"--run while disconnected: {r!r}")
        r = cli("--print-env")
        expect((r.status, r.out) == (1, ""), f"--print-env while disconnected: {r!r}")
        ok, _ = gui.fetch(ORIGIN_URL, timeout=5)
        expect(not ok, "the proxy still answers after the disconnect action")
        g.shot("remote_disconnected_by_action")

    def gapplication_connect_to_and_toggle():
        gapplication_action("connect-to", "'NL/Amsterdam'")
        wait_connected(AMSTERDAM)
        status = gui.wait_until("the status to say Amsterdam",
                                lambda: (s := status_json())["state"] == "connected" and s, 20)
        expect(status["exit_address"] == "203.0.113.21", f"{status!r}")
        g.shot("remote_connected_by_action")
        gapplication_action("toggle-connection")
        wait_disconnected()
        gapplication_action("connect")
        wait_connected(AMSTERDAM)
        r = cli("--disconnect")
        expect(r.status == 0, f"--disconnect: {r!r}")
        expect(status_json()["state"] == "disconnected", "--disconnect returned before the end")
        wait_disconnected()
        r = cli("--disconnect")
        expect(r.status == 0, f"a second --disconnect: {r!r}")

    def a_launcher_runs_the_entrys_actions():
        # As a dock's right-click does: the entry is D-Bus activatable, so
        # the running app gets the action by the entry's name for it.
        info = Gio.DesktopAppInfo.new(f"{APP_NAME}.desktop")
        expect(info is not None and info.list_actions() == ["Connect", "Disconnect"],
               f"the entry's actions: {info and info.list_actions()!r}")
        info.launch_action("Connect", None)
        wait_connected(AMSTERDAM)
        info.launch_action("Disconnect", None)
        wait_disconnected()

    def quit_waits_for_the_exit_handshake():
        # A command still running when the app quits gets an answer too.
        pending = subprocess.Popen([program, "--connect", "NL"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        gui.wait_until("the connect to begin", lambda: status_json()["state"] != "disconnected", 20, interval=0.05)
        proc = app.proc
        r = cli("--quit")
        expect(r.status == 0, f"--quit: {r!r}")
        try:
            out, err = pending.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pending.kill()
            raise GuiError("a --connect running at --quit never returned") from None
        # The app's own answer when its stop cut the connect short, else the
        # shell's when the app was gone first.
        expect(pending.returncode == 1 and err in ("KorvelProxy could not connect.\n",
                                                   "KorvelProxy was closed before the command finished.\n"),
               f"--connect cut short: {pending.returncode}, {out!r}, {err!r}")
        r = cli("--quit")
        expect(r.status == 0, f"--quit: {r!r}")
        gui.wait_until("the app to end", lambda: proc.poll() is not None, 15)
        ok, _ = gui.fetch(ORIGIN_URL, timeout=5)
        expect(not ok, "the tunnel outlived --quit")
        app.proc = None
        app.root = None
        r = cli("--quit")
        expect(r.status == 0, f"--quit with nothing running: {r!r}")

    def connect_starts_the_app_in_the_background():
        r = cli("--connect", "NL")
        expect(r.status == 0, f"--connect with no app running: {r!r}")
        status = status_json()
        expect(status["state"] == "connected" and status["location"]["country_code"] == "NL", f"{status!r}")
        attach(app)
        ok, body = gui.fetch(ORIGIN_URL)
        expect(ok, f"fetch after a background start: {body}")
        gapplication_action("show-window")
        app.wait_for(role="frame", name="KorvelProxy VPN", timeout=20)
        wait_connected(AMSTERDAM)
        g.shot("remote_background_start_shown")
        # The next start must not bring the connection back by itself.
        expect(cli("--disconnect").status == 0, "--disconnect failed")
        gapplication_action("quit")
        gui.wait_until("the app to end", lambda: app.proc.poll() is not None, 15)
        app.proc = app.root = None

    def dbus_activation_through_the_service_file():
        # The session bus of this run reads its service files from here.
        services = os.path.join(os.path.dirname(os.environ["KORVEL_GUI_WORK"]), "dbus", "services")
        source = os.path.join(PACKAGING, f"{APP_NAME}.service")
        with open(source) as f:
            text = f.read()
        expect(re.search(r"^Exec=\S*/korvelproxy --gapplication-service$", text, re.M), f"service file: {text!r}")
        text = re.sub(r"^Exec=\S+", f"Exec={program}", text, flags=re.M)
        with open(os.path.join(services, f"{APP_NAME}.service"), "w") as f:
            f.write(text)
        bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig",
                        None, None, Gio.DBusCallFlags.NONE, 5000, None)
        expect(name_owner_pid() is None, "an app still runs")
        gapplication_action("connect")
        gui.wait_until("the activated app to connect", lambda: name_owner_pid() and status_json()["state"] ==
                       "connected", 60)
        attach(app)
        # The desktop entry's own action name, as a launcher asks for it.
        gapplication_action("Disconnect")
        gui.wait_until("the entry's Disconnect", lambda: status_json()["state"] == "disconnected", 30)
        gapplication_action("quit")
        gui.wait_until("the app to end", lambda: app.proc.poll() is not None, 15)
        app.proc = app.root = None

    def the_image_entrys_actions_run_the_command_line():
        missing = g.image.unavailable()
        if missing:
            raise gui_skip(f"the image's entries need a FUSE mount: {missing}")
        mount = g.image.start()
        # An image that runs the mounted program, as an image's runtime does.
        image = os.path.join(g.work, "Korvel Proxy.AppImage")
        with open(image, "w") as f:
            f.write(f'#!/bin/sh\nexec "{os.path.join(mount, "korvelproxy")}" "$@"\n')
        os.chmod(image, 0o755)
        app.start(env={"APPIMAGE": image, "APPDIR": mount}, program=os.path.join(mount, "korvelproxy"))
        app.location_list(timeout=30)
        entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", f"{APP_NAME}.desktop")

        def written():
            try:
                with open(entry) as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            return text if image in text else None

        text = gui.wait_until("the image's menu entry", written, 20)
        expect("Actions=Connect;Disconnect;" in text.splitlines() and "DBusActivatable" not in text,
               f"the image's entry: {text!r}")
        # The launcher runs the action's Exec line: the image with --connect.
        info = Gio.DesktopAppInfo.new_from_filename(entry)
        expect(info.list_actions() == ["Connect", "Disconnect"], f"actions {info.list_actions()!r}")
        info.launch_action("Connect", None)
        app.wait_for(name="Disconnect", role="push button", timeout=60)
        gui.wait_until("the status to say connected", lambda: status_json()["state"] == "connected", 20)
        info.launch_action("Disconnect", None)
        wait_disconnected()
        app.stop()

    return [without_a_running_app, first_run_then_the_actions_are_on_the_bus, locations_listed,
            connect_from_the_command_line, copy_terminal_settings_from_the_menu, terminal_programs_through_the_tunnel, bad_location_changes_nothing,
            gapplication_disconnect_then_run_refuses, gapplication_connect_to_and_toggle, a_launcher_runs_the_entrys_actions,
            quit_waits_for_the_exit_handshake, connect_starts_the_app_in_the_background,
            dbus_activation_through_the_service_file, the_image_entrys_actions_run_the_command_line]


# ---- the Xfce panel as the tray host

PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
WATCHER = "org.kde.StatusNotifierWatcher"


class XfcePanel:
    """xfce4-panel with only its status tray, on a throwaway xfconf profile;
    the tray's own watcher is the real org.kde.StatusNotifierWatcher."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.config = os.path.join(workdir, "xfce-config")
        self.procs = []

    @staticmethod
    def unavailable():
        missing = [p for p in ("xfce4-panel", XFCONFD) if not shutil.which(p) and not os.path.exists(p)]
        return ", ".join(missing)

    def start(self):
        folder = os.path.join(self.config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML)
        env = dict(os.environ, XDG_CONFIG_HOME=self.config)
        log = open(os.path.join(self.workdir, "xfce-panel.log"), "a")
        # xfconfd first, on the same profile, so the panel reads ours.
        self.procs.append(subprocess.Popen([XFCONFD], stdout=log, stderr=log, env=env, start_new_session=True))
        gui.wait_until("xfconfd", lambda: name_owner_pid("org.xfce.Xfconf"), 10)
        self.procs.append(subprocess.Popen(["xfce4-panel", "--disable-wm-check"], stdout=log, stderr=log, env=env,
                                           start_new_session=True))
        gui.wait_until("the panel's status-notifier watcher", lambda: name_owner_pid(WATCHER), 20)

    def stop(self):
        for proc in reversed(self.procs):
            gui._stop(proc)
        self.procs = []

    def items(self):
        """The items registered with the panel's watcher: (bus name, path)."""
        try:
            reply = bus().call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                                    GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None)
        except GLib.Error:
            return []
        out = []
        for entry in reply.unpack()[0]:
            name, _, path = entry.partition("/")
            out.append((name, "/" + path if path else "/StatusNotifierItem"))
        return out


class ItemReader:
    """A registered item read as a host reads it, with TrayHost's reading of
    properties and of the menu over com.canonical.dbusmenu."""

    def __init__(self, item):
        self.bus = bus()
        self.items = [item]

    def item(self, name):
        return TrayHost.item(self, name)

    def _get(self, interface, name):
        return TrayHost._get(self, interface, name)

    def entries(self):
        return TrayHost.entries(self)

    def click(self, label):
        return TrayHost.click(self, label)


def tray_host_cases(g):
    app = g.app
    panel = XfcePanel(g.work)
    g.on_close(panel.stop)

    def mine():
        pid = app.proc.pid if app.proc else None
        for name, path in panel.items():
            if name_owner_pid(name) == pid:
                return (name, path)
        return None

    def the_panel_hosts_the_tray_item():
        missing = XfcePanel.unavailable()
        if missing:
            raise gui_skip(f"the Xfce panel is not installed: {missing}")
        g.start_relay(exits=True)
        panel.start()
        app.start()
        gui.accept_terms(app)
        app.location_list(timeout=30)
        item = ItemReader(gui.wait_until("the app's item in the panel's tray", mine, 20))
        expect(item.item("Id") == "korvelproxy", f"item id {item.item('Id')!r}")
        entries = gui.wait_until("the Connect entry", lambda: [t for t, _ in item.entries()]
                                 if ("Connect" in [t for t, _ in item.entries()]) else None, 20)
        expect(entries == ["Show Window", "Hide to Tray", "-", "Connect", "Check for Updates", "-", "Exit"],
               f"tray menu {entries!r}")
        item.click("Connect")
        app.wait_for(name="Disconnect", role="push button", timeout=60)
        gui.wait_until("the tray's Disconnect", lambda: "Disconnect" in [t for t, _ in item.entries()], 20)
        ok, body = gui.fetch(ORIGIN_URL)
        expect(ok, f"fetch after the tray's Connect: {body}")
        g.shot("tray_host_connected")
        item.click("Disconnect")
        app.wait_for(name="Ready to connect", timeout=30)

    def login_with_the_panel_three_seconds_later():
        app.stop()
        panel.stop()
        gui.wait_until("the watcher to go", lambda: not name_owner_pid(WATCHER), 10)
        # As the autostart entry starts it at login, before the panel.
        app.proc = subprocess.Popen([app.program, "--background"], stdout=open(app.log, "a"),
                                    stderr=subprocess.STDOUT, start_new_session=True)
        started = time.monotonic()
        attach_by_pid(app, app.proc.pid)
        gui.pump(3)
        expect(not app.find(role="frame", name="KorvelProxy VPN"), "the window showed before the panel came up")
        panel.start()
        item = gui.wait_until("the app's item once the panel is up", mine, 10)
        waited = time.monotonic() - started
        gui.pump(2)
        expect(not app.find(role="frame", name="KorvelProxy VPN"),
               f"the window showed although the tray came up after {waited:.1f}s")
        reader = ItemReader(item)
        reader.click("Show Window")
        app.wait_for(role="frame", name="KorvelProxy VPN", timeout=15)
        g.shot("tray_host_login_show_window")

    def without_a_panel_the_window_shows_after_the_wait():
        app.stop()
        panel.stop()
        gui.wait_until("the watcher to go", lambda: not name_owner_pid(WATCHER), 10)
        app.proc = subprocess.Popen([app.program, "--background"], stdout=open(app.log, "a"),
                                    stderr=subprocess.STDOUT, start_new_session=True,
                                    env=dict(os.environ, KORVEL_TRAY_WAIT_MS="4000"))
        started = time.monotonic()
        attach_by_pid(app, app.proc.pid)
        app.wait_for(role="frame", name="KorvelProxy VPN", timeout=20)
        waited = time.monotonic() - started
        expect(waited >= 3.5, f"the window showed after {waited:.1f}s, before the wait for a watcher ended")
        g.shot("tray_host_no_panel")

    return [the_panel_hosts_the_tray_item, login_with_the_panel_three_seconds_later,
            without_a_panel_the_window_shows_after_the_wait]


def attach_by_pid(app, pid, timeout=20):
    def registered():
        for node in gui._children(gui.Atspi.get_desktop(0)):
            try:
                if node.get_name() == APP_NAME and node.get_process_id() == pid:
                    return node
            except GLib.Error:
                continue
        return None

    app.popups = []
    app.root = gui.wait_until("the app on the accessibility bus", registered, timeout)


def gui_skip(reason):
    from gui_cases import Skipped
    return Skipped(reason)


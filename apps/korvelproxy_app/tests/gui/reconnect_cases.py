"""GUI cases of a connection that heals by itself: connected through the
development relay, korvel-client is killed from outside while new relay
connections are refused for a moment (nftables in the run's private network
namespace); the window and the tray say "Reconnecting…", the desktop proxy
stays on 127.0.0.1:1081 meanwhile, and once the relay takes connections
again the window shows the connection back with no click and pages load
through it. While it reconnects the button and the tray's entry are an
enabled Disconnect: pressing it ends the recovery, gives the desktop its own
proxy settings back, and nothing reconnects later. Registered in
gui_cases.GROUPS as the group "reconnect"."""

import os
import signal
import subprocess
import time

import korvel_gui as gui
from korvel_gui import GuiError
from usage_cases import start_connected_with_tray

from gi.repository import Atspi, Gio, GLib  # noqa: E402  (versions chosen by korvel_gui)

RECONNECTING = "Reconnecting\u2026"
LOCATION = r"^(Amsterdam, Netherlands|Paris, France)$"
CLIENT_RELAY_PORT = 59443
TABLE = "korvel_reconnect_case"
# The product's guard: a client that ends again within this long of the last
# recovery waits out the rest before the next attempt.
GUARD_SECONDS = 30
# Three attempts with pauses of 2 s and 4 s, each attempt a few seconds.
SERIES_SECONDS = 20


def _gsettings(schema, key):
    return subprocess.run(["gsettings", "get", schema, key], capture_output=True, text=True,
                          check=True).stdout.strip()


def _desktop_proxy():
    return (_gsettings("org.gnome.system.proxy", "mode"), _gsettings("org.gnome.system.proxy.http", "host"),
            _gsettings("org.gnome.system.proxy.http", "port"))


POINTED_AT_CLIENT = ("'manual'", "'127.0.0.1'", "1081")


def _client_pids():
    """korvel-client processes (the run's PID namespace holds only ours)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() == "korvel-client":
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def _refuse_new_relay_connections(on):
    if on:
        rules = (f"table inet {TABLE} {{\n  chain out {{\n    type filter hook output priority 0;\n"
                 f"    tcp dport {CLIENT_RELAY_PORT} tcp flags syn reject with tcp reset\n  }}\n}}\n")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)
    else:
        subprocess.run(["nft", "delete", "table", "inet", TABLE], check=False, capture_output=True)


def _tray_entries(host):
    """The tray menu's visible entries as (label, enabled); the tray host's
    own listing leaves out whether an entry can be clicked."""
    sender, _ = host.items[-1]
    reply = host.bus.call_sync(sender, host.item("Menu"), "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 2000, None)
    return [(props.get("label", ""), props.get("enabled", True))
            for _id, props, _children in reply.unpack()[1][2]
            if props.get("visible", True) and props.get("type") != "separator"]


def _enabled_button(app, name):
    for node in app.find_all(name=name, role="push button"):
        if node.get_state_set().contains(Atspi.StateType.SENSITIVE):
            return node
    return None


def _shows_reconnecting(app):
    """The card's title and the pill above the button both say so."""
    return len(app.find_all(name=RECONNECTING, role="label")) >= 2


def _drop_the_client():
    pids = _client_pids()
    if len(pids) != 1:
        raise GuiError(f"korvel-client processes: {pids}")
    _refuse_new_relay_connections(True)
    os.kill(pids[0], signal.SIGKILL)


def reconnect_cases(g):
    app = g.app
    tray = []
    before = {}
    g.on_close(lambda: _refuse_new_relay_connections(False))

    def reconnecting_shows_everywhere_and_keeps_the_desktop_on_the_tunnel():
        before["desktop"] = _desktop_proxy()
        start_connected_with_tray(g, tray)
        ok, body = gui.fetch(os.environ["KORVEL_GUI_ORIGIN_URL"])
        if not ok:
            raise GuiError(f"no page through the tunnel before the drop: {body}")
        if _desktop_proxy() != POINTED_AT_CLIENT:
            raise GuiError(f"connected, the desktop proxy reads {_desktop_proxy()}")
        before["location"] = gui.wait_until("the connected location", lambda: app.read(LOCATION), 10)
        _drop_the_client()
        gui.wait_until("the title and the pill to say Reconnecting…", lambda: _shows_reconnecting(app), 10)
        if app.find(name="Not connected"):
            raise GuiError(f"the pill contradicts the title: {app.texts()!r}")
        if not _enabled_button(app, "Disconnect"):
            raise GuiError(f"no enabled Disconnect while reconnecting: {app.texts()!r}")
        proxy = _desktop_proxy()
        if proxy != POINTED_AT_CLIENT:
            raise GuiError(f"reconnecting, the desktop proxy reads {proxy}: traffic would go around the tunnel")
        host = tray[0]
        title = gui.wait_until("the tray's title", lambda: RECONNECTING in str(host.item("Title")) and
                               host.item("Title"), 5)
        entries = _tray_entries(host)
        if ("Disconnect", True) not in entries:
            raise GuiError(f"the tray menu reads {entries!r} while {title!r}")
        g.shot("reconnecting")

    def the_connection_comes_back_without_a_click():
        _refuse_new_relay_connections(False)
        app.wait_for(name="Connected", role="label", timeout=60)
        app.wait_gone(name=RECONNECTING, timeout=10)
        before["recovered_at"] = time.monotonic()
        location = app.read(LOCATION)
        if location != before["location"]:
            raise GuiError(f"connected through {before['location']}, reconnected through {location}")
        ok, body = gui.fetch(os.environ["KORVEL_GUI_ORIGIN_URL"])
        if not ok:
            raise GuiError(f"no page through the tunnel after the reconnect: {body}")
        with open(os.environ["KORVEL_GUI_ORIGIN_BODY"]) as f:
            if body != f.read():
                raise GuiError("the page through the reconnected tunnel is not the origin's")
        if _desktop_proxy() != POINTED_AT_CLIENT:
            raise GuiError(f"reconnected, the desktop proxy reads {_desktop_proxy()}")
        if len(_client_pids()) != 1:
            raise GuiError(f"korvel-client processes after the reconnect: {_client_pids()}")
        g.shot("connected_again")

    def disconnect_while_reconnecting_ends_it_and_gives_the_desktop_its_settings_back():
        # Soon after the last recovery: the next attempt waits for the guard,
        # the longest wait a person would otherwise sit through.
        _drop_the_client()
        gui.wait_until("the title and the pill to say Reconnecting…", lambda: _shows_reconnecting(app), 10)
        app.press("Disconnect", timeout=5)
        app.wait_for(name="Ready to connect", timeout=10)
        app.wait_for(name="Not connected", role="label", timeout=5)
        app.wait_for(name="Connect", role="push button", timeout=5)
        if app.find(name="Dismiss"):
            raise GuiError(f"a banner after the person's own Disconnect: {app.texts()!r}")
        gui.wait_until("the desktop's own proxy settings", lambda: _desktop_proxy() == before["desktop"], 10)
        g.shot("reconnect_stopped")
        # With the relay open again, past the guard and a whole series:
        # nothing comes back, nothing points the desktop at the local port.
        _refuse_new_relay_connections(False)
        watch_until = max(time.monotonic() + 8, before["recovered_at"] + GUARD_SECONDS + SERIES_SECONDS)
        while time.monotonic() < watch_until:
            if _client_pids():
                raise GuiError(f"a korvel-client after the Disconnect: {_client_pids()}")
            if _desktop_proxy() != before["desktop"]:
                raise GuiError(f"after the Disconnect the desktop proxy reads {_desktop_proxy()}")
            if app.find(name=RECONNECTING) or app.find(name="Connected", role="label"):
                raise GuiError(f"the window went back to the connection: {app.texts()!r}")
            time.sleep(0.5)
        entries = _tray_entries(tray[0])
        if ("Connect", True) not in entries:
            raise GuiError(f"the tray menu reads {entries!r} after the Disconnect")

    def the_trays_entry_ends_a_reconnect_too():
        gui.connect(app)
        before["recovered_at"] = time.monotonic()
        _drop_the_client()
        host = tray[0]
        gui.wait_until("the tray's enabled Disconnect",
                       lambda: RECONNECTING in str(host.item("Title")) and
                       ("Disconnect", True) in _tray_entries(host), 10)
        host.click("Disconnect")
        app.wait_for(name="Ready to connect", timeout=10)
        if app.find(name="Dismiss"):
            raise GuiError(f"a banner after the person's own Disconnect: {app.texts()!r}")
        gui.wait_until("the desktop's own proxy settings", lambda: _desktop_proxy() == before["desktop"], 10)
        gui.wait_until("no korvel-client", lambda: not _client_pids(), 10)
        _refuse_new_relay_connections(False)
        app.absent_for(8, name=RECONNECTING)
        if _client_pids() or _desktop_proxy() != before["desktop"]:
            raise GuiError(f"after the tray's Disconnect: clients {_client_pids()}, proxy {_desktop_proxy()}")

    return [reconnecting_shows_everywhere_and_keeps_the_desktop_on_the_tunnel,
            the_connection_comes_back_without_a_click,
            disconnect_while_reconnecting_ends_it_and_gives_the_desktop_its_settings_back,
            the_trays_entry_ends_a_reconnect_too]

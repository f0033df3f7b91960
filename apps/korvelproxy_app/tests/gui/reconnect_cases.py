"""GUI cases of a connection that heals by itself: connected through the
development relay, korvel-client is killed from outside while new relay
connections are refused for a moment (nftables in the run's private network
namespace); the window and the tray say "Reconnecting…", the desktop proxy
stays on 127.0.0.1:1081 meanwhile, and once the relay takes connections
again the window shows the connection back with no click and pages load
through it. Registered in gui_cases.GROUPS as the group "reconnect"."""

import os
import signal
import subprocess

import korvel_gui as gui
from korvel_gui import GuiError
from usage_cases import start_connected_with_tray

RECONNECTING = "Reconnecting\u2026"
LOCATION = r"^(Amsterdam, Netherlands|Paris, France)$"
CLIENT_RELAY_PORT = 59443
TABLE = "korvel_reconnect_case"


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


def reconnect_cases(g):
    app = g.app
    tray = []
    before = {}
    g.on_close(lambda: _refuse_new_relay_connections(False))

    def killed_client_shows_reconnecting_and_keeps_the_desktop_on_the_tunnel():
        start_connected_with_tray(g, tray)
        ok, body = gui.fetch(os.environ["KORVEL_GUI_ORIGIN_URL"])
        if not ok:
            raise GuiError(f"no page through the tunnel before the drop: {body}")
        if _desktop_proxy() != POINTED_AT_CLIENT:
            raise GuiError(f"connected, the desktop proxy reads {_desktop_proxy()}")
        before["location"] = gui.wait_until("the connected location", lambda: app.read(LOCATION), 10)
        pids = _client_pids()
        if len(pids) != 1:
            raise GuiError(f"korvel-client processes: {pids}")
        _refuse_new_relay_connections(True)
        os.kill(pids[0], signal.SIGKILL)
        app.wait_for(name=RECONNECTING, role="push button", timeout=10)
        app.wait_for(name=RECONNECTING, role="label", timeout=5)
        proxy = _desktop_proxy()
        if proxy != POINTED_AT_CLIENT:
            raise GuiError(f"reconnecting, the desktop proxy reads {proxy}: traffic would go around the tunnel")
        host = tray[0]
        title = gui.wait_until("the tray's title", lambda: RECONNECTING in str(host.item("Title")) and
                               host.item("Title"), 5)
        entries = [label for label, _ in host.entries()]
        if RECONNECTING not in entries:
            raise GuiError(f"the tray menu reads {entries!r} while {title!r}")
        g.shot("reconnecting")

    def the_connection_comes_back_without_a_click():
        _refuse_new_relay_connections(False)
        app.wait_for(name="Disconnect", role="push button", timeout=60)
        app.wait_for(name="Connected", timeout=10)
        app.wait_gone(name=RECONNECTING, role="push button", timeout=10)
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

    return [killed_client_shows_reconnecting_and_keeps_the_desktop_on_the_tunnel,
            the_connection_comes_back_without_a_click]

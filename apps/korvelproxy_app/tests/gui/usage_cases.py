"""GUI cases of the traffic figures and the tray: connected through the
development relay, a download of a few megabytes through the app's HTTP proxy
shows on the connection card as received bytes, the sharing card reports
sharing, and a tray host sees the tray item follow the connection and toggle
it. Registered in gui_cases.GROUPS as the group "usage"."""

import os
import re
import subprocess

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import korvel_gui as gui  # noqa: E402
from korvel_gui import GuiError  # noqa: E402

def gui_bundle():
    return os.environ["KORVEL_GUI_BUNDLE"]


# The origin serves the folder of its page; the case puts its file there.
ORIGIN_URL = os.environ["KORVEL_GUI_ORIGIN_URL"]
ORIGIN_DIR = os.path.dirname(os.environ["KORVEL_GUI_ORIGIN_BODY"])
DOWNLOAD_NAME = "usage-download.bin"
# Not a round figure: the card rounds to tenths of a megabyte.
DOWNLOAD_BYTES = 6_200_000
UNITS = {"B": 1, "kB": 1000, "MB": 1000**2, "GB": 1000**3}
AMOUNT = r"^(\d+(?:\.\d)?) (B|kB|MB|GB)$"


WATCHER_XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
</interface></node>"""


class TrayHost:
    """A status-notifier watcher on the session bus, and the tray host's
    side of the item that registers with it: its properties and its menu."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", info.interfaces[0], self._call, self._property, None)
        self.owned = False
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: setattr(self, "owned", True), None)
        gui.wait_until("the tray watcher's name", lambda: self.owned, 5)

    def _call(self, _bus, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append((sender, service if service.startswith("/") else "/StatusNotifierItem"))
        invocation.return_value(None)

    @staticmethod
    def _property(_bus, _sender, _path, _iface, name):
        return {"IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0),
                "RegisteredStatusNotifierItems": GLib.Variant("as", [])}.get(name)

    def _get(self, interface, name):
        sender, path = self.items[-1]
        reply = self.bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (interface, name)), GLib.VariantType("(v)"),
                                   Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    def item(self, name):
        return self._get("org.kde.StatusNotifierItem", name)

    def entries(self):
        """The menu's visible entries: (label, id), "-" for separators."""
        sender, _ = self.items[-1]
        menu = self.item("Menu")
        reply = self.bus.call_sync(sender, menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 2000, None)
        out = []
        for _id, props, _children in reply.unpack()[1][2]:
            if not props.get("visible", True):
                continue
            out.append(("-", _id) if props.get("type") == "separator" else (props.get("label", ""), _id))
        return out

    def click(self, label):
        sender, _ = self.items[-1]
        ids = [i for text, i in self.entries() if text == label]
        if not ids:
            raise GuiError(f"no tray entry {label!r} in {[t for t, _ in self.entries()]!r}")
        self.bus.call_sync(sender, self.item("Menu"), "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 2000, None)


def _amount(app, ident):
    """The bytes an amount label shows, as a lower bound (one decimal)."""
    node = app.find(ident=ident)
    if node is None:
        return None
    for text in gui.texts_of(node):
        m = re.match(AMOUNT, text)
        if m:
            return float(m.group(1)) * UNITS[m.group(2)]
    return None


def start_connected_with_tray(g, tray):
    """The relay with exits, a tray host (before the shell looks for one),
    the app through its first run, connected."""
    g.start_relay(exits=True)
    tray.append(TrayHost())
    g.app.start()
    gui.accept_terms(g.app)
    g.app.location_list(timeout=30)
    gui.connect(g.app)


def usage_cases(g):
    app = g.app
    tray = []

    def connected_download_grows_the_received_figure():
        start_connected_with_tray(g, tray)
        app.wait_for(ident="usage-received", timeout=10)
        before = _amount(app, "usage-received") or 0
        if before >= DOWNLOAD_BYTES:
            raise GuiError(f"{before} bytes received before the download")

        with open(os.path.join(ORIGIN_DIR, DOWNLOAD_NAME), "wb") as f:
            f.write(os.urandom(DOWNLOAD_BYTES))
        url = ORIGIN_URL.rsplit("/", 1)[0] + "/" + DOWNLOAD_NAME
        r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "60", "-x", gui.HTTP_PROXY, "-o", "/dev/null",
                            "-w", "%{size_download}", url], capture_output=True, text=True)
        if r.returncode != 0 or int(r.stdout or 0) != DOWNLOAD_BYTES:
            raise GuiError(f"download through {gui.HTTP_PROXY} failed: {r.stderr.strip() or r.stdout}")

        # The client reports every 5 s while bytes move.
        got = gui.wait_until(f"the received figure to pass {DOWNLOAD_BYTES} bytes",
                             lambda: (_amount(app, "usage-received") or 0) >= DOWNLOAD_BYTES
                             and _amount(app, "usage-received"), 20)
        sent = _amount(app, "usage-sent")
        if sent is None or sent >= got:
            raise GuiError(f"sent {sent} beside received {got}: the directions are mixed up")
        app.wait_for(name="Community sharing", timeout=5)
        app.wait_for(name="On", timeout=5)

        # A slower download spans several reports: the card shows a rate.
        slow = subprocess.Popen(["curl", "-sS", "--fail", "--max-time", "60", "--limit-rate", "600k", "-x",
                                 gui.HTTP_PROXY, "-o", "/dev/null", url])
        try:
            app.wait_for(ident="usage-rate", pattern=r"^\u2193 \d+(\.\d)? (B|kB|MB)/s$", timeout=25)
            g.shot("usage_connected")
        finally:
            slow.kill()
            slow.wait()

    def tray_follows_the_connection_and_toggles_it():
        host = tray[0]
        gui.wait_until("a tray item", lambda: host.items, 10)
        data = os.path.join(os.path.realpath(gui_bundle()), "data")

        def shows(state, title, entry):
            icon = os.path.join(data, f"korvelproxy-{state}.png")
            labels = lambda: [t for t, _ in host.entries()]  # noqa: E731
            gui.wait_until(f"the tray to show {title!r}, {icon} and {entry!r}",
                           lambda: re.fullmatch(title, host.item("Title")) and host.item("IconName") == icon
                           and labels()[3:5] == [entry, "Check for Updates"], 15)

        shows("connected", "KorvelProxy \u2014 Connected to .+", "Disconnect")
        host.click("Disconnect")
        app.wait_for(name="Ready to connect", timeout=30)
        shows("disconnected", "KorvelProxy \u2014 Not connected", "Connect")
        host.click("Connect")
        app.wait_for(name="Disconnect", role="push button", timeout=60)
        shows("connected", "KorvelProxy \u2014 Connected to .+", "Disconnect")
        title = host.item("Title")
        location = title.split(" to ", 1)[1]
        app.wait_for(name=location)  # the card names the same location
        ok, body = gui.fetch(ORIGIN_URL)
        if not ok:
            raise GuiError(f"fetch through {gui.HTTP_PROXY} after the tray's Connect failed: {body}")

    return [connected_download_grows_the_received_figure, tray_follows_the_connection_and_toggles_it]

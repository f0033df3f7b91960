"""GUI cases of the light and dark styles: the desktop asks for dark through
GNOME's setting (real gsettings on dconf in the group's private session), and
every view draws with the stylesheet's dark palette; changing the setting
while the window is open switches the palette live; a settings portal on the
session bus wins over GNOME's setting and is followed live too. The palette
is checked on the screenshots' pixels. Registered in gui_cases.GROUPS as the
group "style"."""

import os
import re
import socket
import subprocess

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

import korvel_gui as gui  # noqa: E402
from korvel_gui import RSQUO, GuiError  # noqa: E402

PARIS = "Paris, France"
PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
PORTAL_INTERFACE = "org.freedesktop.portal.Settings"
APPEARANCE = ("org.freedesktop.appearance", "color-scheme")
PORTAL_XML = f"""<node><interface name='{PORTAL_INTERFACE}'>
  <method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>
  <method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>
  <signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>
</interface></node>"""
PORTAL_DARK, PORTAL_LIGHT = 1, 2


def set_desktop_scheme(nick):
    """What the desktop's appearance settings do: GNOME's key on dconf."""
    subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "color-scheme", nick], check=True)


class SettingsPortal:
    """The desktop's settings portal on the session bus, answering for the
    appearance's colour scheme only; served while the test pumps the loop."""

    def __init__(self, scheme):
        self.scheme = scheme
        self.calls = 0
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML)
        self.registration = self.bus.register_object(PORTAL_PATH, info.interfaces[0], self._call, None, None)
        self.owned = False
        self.owner = Gio.bus_own_name_on_connection(self.bus, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE,
                                                    lambda *_: setattr(self, "owned", True), None)
        gui.wait_until("the portal's name", lambda: self.owned, 5)

    def _call(self, _bus, _sender, _path, _iface, method, params, invocation):
        self.calls += 1
        if tuple(params.unpack()) != APPEARANCE:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        value = GLib.Variant("u", self.scheme)
        if method == "Read":  # older portals wrap the value once more
            value = GLib.Variant("v", value)
        invocation.return_value(GLib.Variant("(v)", (value,)))

    def change(self, scheme):
        self.scheme = scheme
        self.bus.emit_signal(None, PORTAL_PATH, PORTAL_INTERFACE, "SettingChanged",
                             GLib.Variant("(ssv)", (*APPEARANCE, GLib.Variant("u", scheme))))

    def stop(self):
        Gio.bus_unown_name(self.owner)
        self.bus.unregister_object(self.registration)


def _palette():
    """name -> (r, g, b) of the stylesheet the app runs with (literal colours)."""
    path = os.path.join(os.environ["KORVEL_GUI_BUNDLE"], "data", "assets", "theme.css")
    with open(path) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    out = {}
    for name, value in re.findall(r"@define-color\s+(\w+)\s+#([0-9A-Fa-f]{6})\s*;", text):
        out[name] = tuple(int(value[i:i + 2], 16) for i in (0, 2, 4))
    return out


PALETTE = _palette()


def _pixel(pixbuf, x, y):
    n, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    i = y * stride + x * n
    return tuple(data[i:i + 3])


def window_colours(path):
    """The header's and the screen's background in a screenshot of the window:
    the header's top-left corner and the screen beside the body column at the
    bottom."""
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    return {"korvel_surface": _pixel(pixbuf, 6, 6),
            "korvel_background": _pixel(pixbuf, 6, pixbuf.get_height() - 6)}


def style_of(path):
    """"dark" or "light" when both samples are that palette's colours, else a
    description of what they are."""
    seen = window_colours(path)

    def close(a, b):
        return all(abs(x - y) <= 2 for x, y in zip(a, b))

    for style, suffix in (("light", ""), ("dark", "_dark")):
        if all(close(colour, PALETTE[name + suffix]) for name, colour in seen.items()):
            return style
    return f"neither palette: {seen!r}"


def expect_style(path, want):
    got = style_of(path)
    if got != want:
        raise GuiError(f"{os.path.basename(path)} is {got}, want {want}")


def wait_style(g, case, want, timeout=10):
    """Screenshots until the window shows the style; the last one stays."""
    seen = []

    def probe():
        path = g.shot(case)
        seen.append(style_of(path))
        return seen[-1] == want

    try:
        gui.wait_until(f"the window to turn {want}", probe, timeout, interval=0.5)
    except GuiError as e:
        raise GuiError(f"{e}; saw {seen[-3:]}") from None


def style_cases(g):
    app = g.app
    me = socket.gethostname()
    portal = None

    def dark_desktop_first_run():
        set_desktop_scheme("prefer-dark")
        # A banned device shows the activation view on the way.
        g.start_relay(["-banned-devices", me], exits=True)
        app.start()
        app.wait_for(name="Accept and continue", role="push button", timeout=30)
        expect_style(g.shot("dark_terms"), "dark")

    def dark_activation():
        app.press("Accept and continue")
        app.wait_for(name="This device is blocked", timeout=40)
        app.wait_for(name="Check again", role="push button")
        expect_style(g.shot("dark_activation"), "dark")

    def dark_ready():
        g.relay.admin("/admin/unban", {"device": me})
        app.press("Check again")
        app.wait_for(name="Ready to connect", timeout=40)
        combo = app.location_list(timeout=30)
        expect_style(g.shot("dark_ready"), "dark")
        # The drop-down's list is the toolkit's own menu: its dark variant.
        app.click(combo)
        gui.wait_until("the location list to open", lambda: app.find(name=PARIS, role="menu item"), 10)
        g.shot("dark_location_list")
        app.key(0xFF1B)  # Escape
        app.wait_gone(name=PARIS, role="menu item", timeout=5)

    def dark_connected_with_sharing():
        gui.connect(app, PARIS)
        app.wait_for(name="Available")
        app.wait_for(name="203.0.113.22", timeout=30)
        app.wait_for(name="Community sharing")
        expect_style(g.shot("dark_connected"), "dark")

    def dark_menu():
        app.open_menu()
        expect_style(g.shot("dark_menu"), "dark")
        app.close_menu()

    def dark_about():
        app.choose_menu("About KorvelProxy")
        app.wait_for(ident="about-version", timeout=10)
        g.shot("dark_about")
        app.press("Close")
        app.wait_gone(ident="about-version")

    def desktop_switch_is_followed_live():
        set_desktop_scheme("prefer-light")
        wait_style(g, "live_light", "light")
        set_desktop_scheme("prefer-dark")
        wait_style(g, "live_dark", "dark")

    def dark_relay_offline():
        gui.disconnect(app)
        g.relay.stop()
        app.wait_for(name=f"Can{RSQUO}t reach KorvelProxy", timeout=40)
        app.wait_for(name="Offline")
        expect_style(g.shot("dark_relay_offline"), "dark")

    def portal_wins_and_is_followed_live():
        nonlocal portal
        app.stop()
        # The device was unbanned over the admin API: the restart must not
        # ban it again (its agent would be refused and sharing never start).
        i = g.relay.args.index("-banned-devices")
        del g.relay.args[i:i + 2]
        g.relay.start()
        g.agents.wait_connected(2)
        # GNOME's setting still says dark; the portal says light and wins.
        portal = SettingsPortal(PORTAL_LIGHT)
        app.start()
        gui.wait_until("the app to ask the portal", lambda: portal.calls > 0, 10)
        app.wait_for(name="Ready to connect", timeout=40)
        app.wait_for(name="Sharing since", timeout=30)
        wait_style(g, "portal_light", "light")
        portal.change(PORTAL_DARK)
        wait_style(g, "portal_dark", "dark")
        portal.change(0)  # no preference: light
        wait_style(g, "portal_no_preference", "light")

    cases = [dark_desktop_first_run, dark_activation, dark_ready, dark_connected_with_sharing, dark_menu, dark_about,
             desktop_switch_is_followed_live, dark_relay_offline, portal_wins_and_is_followed_live]
    return cases

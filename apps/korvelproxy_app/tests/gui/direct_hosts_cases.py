"""GUI cases of the hosts reached directly while connected: the list typed
into Preferences with the keyboard, an entry that cannot be used refused by
name (the dialog stays open with what was typed), and the desktop's proxy
exceptions while connected, read back with real gsettings on dconf,
including a change that reaches them at once."""

import json
import os
import subprocess

import korvel_gui as gui
from korvel_gui import GuiError

from gi.repository import Atspi, GLib  # noqa: E402

KEY_TAB, KEY_SPACE, KEY_RETURN, KEY_ESCAPE = 0xFF09, 0x20, 0xFF0D, 0xFF1B
LOOPBACK = ["localhost", "127.0.0.0/8", "::1"]
LOCAL_NETWORK = ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "fc00::/7",
                 "fe80::/10", "*.local", "*.lan", "*.home.arpa", "*.localhost"]
OWN = ["intranet.example", "o'brien.lan"]
OWN_TEXT = "['intranet.example', \"o'brien.lan\"]"


def expect(condition, message):
    if not condition:
        raise GuiError(message)


def ignore_hosts():
    out = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "ignore-hosts"], capture_output=True,
                         text=True, check=True).stdout.strip()
    return GLib.Variant.parse(GLib.VariantType.new("as"), out, None, None).unpack()


def _states(node):
    node.clear_cache()
    return node.get_state_set()


def direct_hosts_cases(g):
    app = g.app
    data = os.path.join(os.environ["XDG_DATA_HOME"], "KorvelProxy")

    def settings():
        with open(os.path.join(data, "settings.json")) as f:
            return json.load(f)

    def focus(node):
        expect(node.get_component_iface().grab_focus(), f"{gui.text_of(node)!r} took no focus")
        gui.wait_until("the keyboard focus", lambda: _states(node).contains(Atspi.StateType.FOCUSED), 5)

    def type_text(text):
        for i, line in enumerate(text.split("\n")):
            if i:
                app.key(KEY_RETURN)
            if line:
                Atspi.generate_keyboard_event(0, line, Atspi.KeySynthType.STRING)
        gui.pump(0.3)

    def clear(field):
        """Empties the field; what goes in is then typed with the keyboard."""
        count = field.get_text_iface().get_character_count()
        if count:
            expect(field.get_editable_text_iface().delete_text(0, count), "the field could not be emptied")
        gui.wait_until("an empty field", lambda: field.get_text_iface().get_character_count() == 0, 5)

    def unfold():
        """Opens the folded section with the keyboard, if it is folded."""
        section = app.wait_for(ident="preferences-direct")
        if not _states(section).contains(Atspi.StateType.EXPANDED):
            focus(section)
            app.key(KEY_SPACE)
        return app.wait_for(ident="preferences-direct-hosts", timeout=5)

    def replace_list_by_keyboard(text):
        """Types the list into the field, then Tab to "Save list" and Space."""
        field = unfold()
        clear(field)
        focus(field)
        type_text(text)
        app.key(KEY_TAB)
        save = app.wait_for(ident="preferences-direct-save")
        gui.wait_until("Save list focused", lambda: _states(save).contains(Atspi.StateType.FOCUSED), 5)
        app.key(KEY_SPACE)

    def open_preferences():
        app.choose_menu("Preferences")
        return app.wait_for(role="dialog", name="Preferences")

    def a_bad_entry_is_refused_by_name_and_nothing_is_saved():
        subprocess.run(["gsettings", "set", "org.gnome.system.proxy", "ignore-hosts", OWN_TEXT], check=True)
        g.start_relay(exits=True)
        app.start()
        gui.accept_terms(app)
        app.wait_for(name="On", timeout=30)
        open_preferences()
        # Folded while the person has no entries: the dialog stays small.
        app.wait_for(ident="preferences-direct", name="Connect directly to")
        expect(not app.find(ident="preferences-direct-hosts"), "the empty list is unfolded")
        replace_list_by_keyboard("bank.example\nmy bank.example")
        app.wait_for(pattern=r"^“my bank\.example” cannot be connected to directly", timeout=5)
        g.shot("direct_hosts_refused")
        expect(not settings().get("proxy_bypass_hosts"), f"a refused list was saved: {settings()!r}")
        # Escape does not throw away what was typed.
        app.key(KEY_ESCAPE)
        gui.pump(1)
        expect(app.find(role="dialog", name="Preferences"), "the dialog closed over a list it could not use")

        replace_list_by_keyboard("bank.example\n203.0.113.0/24\n")
        gui.wait_until("the list saved",
                       lambda: settings().get("proxy_bypass_hosts") == ["bank.example", "203.0.113.0/24"], 10)
        app.absent_for(1, pattern=r"cannot be connected to directly")
        app.key(KEY_ESCAPE)
        app.wait_gone(role="dialog", name="Preferences", timeout=5)

    def connected_the_local_network_and_the_persons_own_stay_direct():
        gui.connect(app)
        preferred = ["bank.example", "203.0.113.0/24"]
        expect(ignore_hosts() == LOOPBACK + LOCAL_NETWORK + OWN + preferred,
               f"ignore-hosts while connected: {ignore_hosts()!r}")
        # A change applies at once while connected.
        open_preferences()
        # Unfolded once the person has entries.
        field = app.wait_for(ident="preferences-direct-hosts", name="Hosts to connect to directly")
        clear(field)
        focus(field)
        type_text("bank.example\n203.0.113.0/24\n198.51.100.7")
        app.key(KEY_TAB)
        app.key(KEY_SPACE)
        gui.wait_until("the new entry in ignore-hosts", lambda: ignore_hosts()[-1:] == ["198.51.100.7"], 10)
        g.shot("direct_hosts_connected")
        app.key(KEY_ESCAPE)
        app.wait_gone(role="dialog", name="Preferences", timeout=5)
        gui.disconnect(app)

        def restored():
            out = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "ignore-hosts"],
                                 capture_output=True, text=True, check=True).stdout.strip()
            seen[0] = out
            return out == OWN_TEXT

        # The window may show the disconnected view a moment before dconf
        # has the restored list.
        seen = [None]
        try:
            gui.wait_until("the person's own list back after the disconnect", restored, 10)
        except gui.GuiError:
            expect(False, f"ignore-hosts after the disconnect: {seen[0]!r}")

    return [a_bad_entry_is_refused_by_name_and_nothing_is_saved,
            connected_the_local_network_and_the_persons_own_stay_direct]

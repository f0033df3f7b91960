"""GUI cases of Preferences kept inside the screen's work area. At its
tallest (both fold-outs open, the refusal of a direct-hosts entry and the
equal-times hint shown) on a 1024x768 screen in English and in German, with
a panel taking part of the screen, under a real window manager with title
bars, and on a tall screen: the dialog and its Close button lie inside the
work area, the refusal shows, Tab walks every field into view, and Close
works with a real mouse click; on the tall screen nothing scrolls. A dialog
dragged low and then grown comes back inside; moved alone it stays put.
Folded sections keep their contents away from screen readers. Registered in
gui_cases.GROUPS as the group "preferences_fit"."""

import collections
import ctypes
import json
import os
import shutil
import subprocess

import korvel_gui as gui
from korvel_gui import GuiError
from locale_cases import _choose_menu, _german_numbers

from gi.repository import Atspi  # noqa: E402

SCROLLER = "preferences-scroll"
# Per fold-out: its own children, hidden while folded (neither visible nor
# showing), and what they hold, never showing then.
FOLDED = {"preferences-quiet": (["preferences-quiet-rate"], []),
          "preferences-direct": (["preferences-direct-list"], ["preferences-direct-hosts", "preferences-direct-save"])}
TALL = "1280x1024"

# How each run finds its way: the menu, the dialog, Close, the quiet end's
# fields and the first field, in the run's language; and its screen: the
# group's own 1024x768 (None), or an X server of its own (below).
Row = collections.namedtuple("Row", "name german screen menu entry close end_hour end_minute first")
ENGLISH = dict(menu="Open menu", entry="Preferences", close="Close", end_hour="Quiet hours end, hour",
               end_minute="Quiet hours end, minute", first="Limit the sharing rate")
GERMAN = dict(menu="Menü öffnen", entry="Einstellungen", close="Schließen", end_hour="Ende der Ruhezeit, Stunde",
              end_minute="Ende der Ruhezeit, Minute", first="Freigaberate begrenzen")
# Screens: size, a work area announced without a window manager (a panel
# 68 pixels high along the bottom), a window manager (title bars).
PANEL = ("1024x768", (0, 0, 1024, 700), None)
MANAGED = ("1024x768", None, "openbox")
ROWS = [
    Row("english_1024x768", german=False, screen=None, **ENGLISH),
    Row("german_1024x768", german=True, screen=None, **GERMAN),
    Row("english_1024x768_panel", german=False, screen=PANEL, **ENGLISH),
    Row("german_1024x768_window_manager", german=True, screen=MANAGED, **GERMAN),
    Row(f"english_{TALL}", german=False, screen=(TALL, None, None), **ENGLISH),
]


def expect(condition, message):
    if not condition:
        raise GuiError(message)


def _states(node):
    node.clear_cache()
    return node.get_state_set()


def _has(node, state):
    try:
        return _states(node).contains(state)
    except gui.GLib.Error:
        return False


def _box(node):
    e = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    return e.x, e.y, e.x + e.width, e.y + e.height


def _inside(inner, outer, slack=0):
    return (inner[0] >= outer[0] - slack and inner[1] >= outer[1] - slack and inner[2] <= outer[2] + slack
            and inner[3] <= outer[3] + slack)


def _tree(node):
    """Every node under node, showing or not: what a screen reader could
    walk to."""
    out = [node]
    for child in gui._children(node):
        out.extend(_tree(child))
    return out


def _by_id(root, ident):
    found = [n for n in _tree(root) if (n.get_accessible_id() or "") == ident]
    if not found:
        raise GuiError(f"nothing with the id {ident!r} in the dialog's tree")
    return found[0]


def _focused_in(app, root):
    """The focused node under root, read from the whole tree (a field
    scrolled away is not showing); a drop-down's inner button, outside the
    tree, from the focus event."""
    found = next((n for n in _tree(root) if _has(n, Atspi.StateType.FOCUSED)), None)
    return found or app.focus_event


def _announce_work_area(display, area):
    """What a desktop with a panel tells its programs: _NET_WORKAREA on the
    root window, with the check GDK makes that a window manager supports it
    (the root window stands in for the manager's own window)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise GuiError(f"cannot open the display {display}")
    root = x11.XDefaultRootWindow(dpy)
    xa_atom, xa_cardinal, xa_window = 4, 6, 33

    def put(name, kind, values):
        # Format-32 data goes to Xlib as longs.
        data = (ctypes.c_long * len(values))(*values)
        x11.XChangeProperty(dpy, root, x11.XInternAtom(dpy, name.encode(), 0), kind, 32, 0, data, len(values))

    put("_NET_SUPPORTING_WM_CHECK", xa_window, [root])
    put("_NET_SUPPORTED", xa_atom, [x11.XInternAtom(dpy, b"_NET_WORKAREA", 0)])
    put("_NET_WORKAREA", xa_cardinal, list(area))
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


class Screen:
    """A second X server of a given size, optionally with a work area smaller
    than the screen; the test's own DISPLAY (xdotool, import) and the app
    follow it while it is in use."""

    def __init__(self, work, size, work_area=None, wm=None):
        self.work = work
        self.size = size
        self.work_area = work_area
        self.wm = wm
        self.proc = None
        self.wm_proc = None
        self.display = None
        self.saved = None

    def start(self):
        path = os.path.join(self.work, f"display-{self.size}")
        with open(path, "w") as out, open(path + ".log", "w") as log:
            self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0", f"{self.size}x24",
                                          "-nolisten", "tcp", "-noreset"], pass_fds=(out.fileno(),), stderr=log,
                                         start_new_session=True)

        def number():
            if self.proc.poll() is not None:
                raise GuiError(f"Xvfb {self.size} ended: see {path}.log")
            with open(path) as f:
                text = f.read().strip()
            return text if text.isdigit() else None

        self.display = ":" + gui.wait_until(f"Xvfb {self.size}", number, 15)
        if self.work_area:
            _announce_work_area(self.display, self.work_area)
        self.saved = os.environ["DISPLAY"]
        os.environ["DISPLAY"] = self.display
        if self.wm:
            if not shutil.which(self.wm):
                raise GuiError(f"{self.wm} is not installed (scripts/install-deps)")
            with open(os.path.join(self.work, f"{self.wm}.log"), "w") as log:
                self.wm_proc = subprocess.Popen([self.wm], stdout=log, stderr=log, start_new_session=True)
            gui.wait_until(f"{self.wm} managing the screen", lambda: _root_numbers("_NET_WORKAREA"), 15)

    def area(self):
        """The work area the screen's programs are told of, as x0, y0, x1, y1."""
        numbers = _root_numbers("_NET_WORKAREA")
        if numbers:
            x, y, w, h = numbers[:4]
        else:
            (w, h), x, y = _screen_size(), 0, 0
        return x, y, x + w, y + h

    def stop(self):
        if self.saved is not None:
            os.environ["DISPLAY"] = self.saved
            self.saved = None
        if self.wm_proc is not None:
            self.wm_proc.terminate()
            self.wm_proc.wait(10)
            self.wm_proc = None
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None


def _root_numbers(name):
    """A property of numbers of the root window, None while it is not set."""
    out = subprocess.run(["xprop", "-root", name], capture_output=True, text=True).stdout
    if "=" not in out:
        return None
    return [int(v) for v in out.split("=", 1)[1].split(",")]


def _screen_size():
    out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True).stdout
    w, h = out.split()
    return int(w), int(h)


def preferences_fit_cases(g):
    app = g.app
    data = os.path.join(os.environ["XDG_DATA_HOME"], "KorvelProxy")
    screens = []
    g.on_close(lambda: [screen.stop() for screen in screens])

    def settings():
        with open(os.path.join(data, "settings.json")) as f:
            return json.load(f)

    def restart_with(env=None, **members):
        app.stop()
        saved = settings()
        saved.update(members)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump(saved, f)
        app.start(env=env)

    def shot(name):
        """The whole screen: where the dialog sits on it is the point."""
        os.makedirs(g.app.screenshots, exist_ok=True)
        gui.pump(gui.SETTLE_SECONDS)
        path = os.path.join(g.app.screenshots, f"{name}.png")
        subprocess.run(["import", "-window", "root", path], check=True)
        return path

    def open_dialog(menu, entry):
        _choose_menu(app, menu, entry)
        return app.wait_for(ident="preferences-dialog", role="dialog", timeout=10)

    def folded_sections_stay_away_from_screen_readers():
        g.start_relay()
        app.start()
        gui.accept_terms(app)
        dialog = open_dialog("Open menu", "Preferences")

        def read_as(ident, *states):
            node = _by_id(dialog, ident)
            return [s.value_nick for s in states if _has(node, s)]

        for section, (own, held) in FOLDED.items():
            expect(not _has(_by_id(dialog, section), Atspi.StateType.EXPANDED),
                   f"{section} is unfolded on a fresh profile")
            for ident in own + held:
                states = read_as(ident, Atspi.StateType.SHOWING, *([Atspi.StateType.VISIBLE] if ident in own else []))
                expect(not states, f"folded {section}: {ident} reads as {states!r}")
        # Unfolded, the same widgets are there to read; folded again, hidden
        # again.
        for expanded in (True, False):
            for section, (own, _) in FOLDED.items():
                # Sections may lie scrolled away: their own action, not a click.
                app.click(_by_id(dialog, section))
                gui.wait_until(f"{section} {'unfolded' if expanded else 'folded'}",
                               lambda: _has(_by_id(dialog, section), Atspi.StateType.EXPANDED) == expanded, 5)
                for ident in own:
                    gui.wait_until(f"{ident} {'visible' if expanded else 'hidden'}",
                                   lambda: bool(read_as(ident, Atspi.StateType.VISIBLE)) == expanded, 5)
        app.press("Close")
        app.wait_gone(ident="preferences-dialog", timeout=5)

    def grown_after_a_move_comes_back_inside():
        """Put low on the screen, as a person drags it, then grown by both
        sections unfolding: the dialog comes back inside the screen. Moved
        alone, it stays where the person put it."""
        dialog = open_dialog("Open menu", "Preferences")
        folded = _box(dialog)
        # The group's X server shows this app's windows only.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Preferences$"], capture_output=True,
                               text=True, check=True).stdout.split()
        expect(len(found) == 1, f"windows named Preferences: {found!r}")

        def move_to(x, y):
            subprocess.run(["xdotool", "windowmove", "--sync", found[0], str(x), str(y)], check=True, timeout=10)
            gui.wait_until(f"the dialog at {x},{y}", lambda: _box(dialog)[:2] == (x, y), 5)

        # Moved partly off the screen without growing, it stays put.
        move_to(800, 100)
        gui.pump(1)
        expect(_box(dialog)[:2] == (800, 100), f"moved to 800,100 the dialog went to {_box(dialog)}")
        move_to(300, 100)
        for section in FOLDED:
            app.click(_by_id(dialog, section))
        width, height = _screen_size()

        def grown_inside():
            box = _box(dialog)
            return box[3] - box[1] > folded[3] - folded[1] + 150 and _inside(box, (0, 0, width, height))

        try:
            gui.wait_until("the grown dialog inside the screen", grown_inside, 5)
        except GuiError:
            raise GuiError(f"folded {folded}, moved to 300,100 and unfolded: {_box(dialog)} on a {width}x{height} "
                           f"screen (see {shot('FAILED-grown_after_a_move')})") from None
        g.shot("preferences_fit_grown_after_a_move")
        app.press("Close")
        app.wait_gone(ident="preferences-dialog", timeout=5)

    def tallest(row):
        """Opens Preferences at its tallest on the current screen; returns the dialog."""
        # Entries and a quiet setting unfold both sections; quiet hours 22:00
        # to 22:01, then an equal end, bring the hint; the limits on make
        # their fields stops of the focus.
        restart_with(env=_german_numbers(g.work) if row.german else None, proxy_bypass_hosts=["bank.example"],
                     sharing_quiet_rate_kbps=500, sharing_quiet_hours={"from": "22:00", "to": "22:01"},
                     sharing_max_rate_kbps=8000, sharing_max_connections=10, sharing_monthly_budget_gb=20)
        dialog = open_dialog(row.menu, row.entry)
        end = app.wait_for(role="spin button", name=row.end_minute)
        hour = app.wait_for(role="spin button", name=row.end_hour)
        expect(hour.get_value_iface().get_current_value() == 22, "quiet hours not planted")
        end.get_value_iface().set_current_value(0)
        # The list may lie below the scroller's visible part.
        field = _by_id(dialog, "preferences-direct-hosts")
        expect(field.get_editable_text_iface().set_text_contents("bank.example\nmy bank.example"),
               "the list could not be typed into")
        save = _by_id(dialog, "preferences-direct-save")
        gui.wait_until("Save list enabled", lambda: _has(save, Atspi.StateType.SENSITIVE), 5)
        app.click(save)
        gui.wait_until("the refusal", lambda: _has(_by_id(dialog, "preferences-direct-error"),
                                                    Atspi.StateType.VISIBLE), 5)
        gui.pump(gui.SETTLE_SECONDS)
        return dialog

    def fits(row):
        tall = row.screen is not None and row.screen[0] == TALL
        if row.screen:
            screens.append(Screen(g.work, *row.screen))
            screens[-1].start()
        try:
            if row.screen:
                screen = screens[-1].area()
            else:
                width, height = _screen_size()
                screen = (0, 0, width, height)
            dialog = tallest(row)
            path = shot(f"preferences_fit_{row.name}")
            # A window's extents include the window manager's frame.
            expect(_inside(_box(dialog), screen), f"{row.name}: the dialog {_box(dialog)} is not inside the work "
                   f"area {screen} (see {path})")
            close = app.wait_for(role="push button", name=row.close)
            expect(_inside(_box(close), _box(dialog)),
                   f"{row.name}: Close {_box(close)} outside the dialog {_box(dialog)}")
            scroller = _by_id(dialog, SCROLLER)
            # The refusal is read where it shows: scrolled to with the list,
            # and the button that saves the mended list with them.
            for ident, what in (("preferences-direct-error", "the refusal"), ("preferences-direct-save", "Save list")):
                node = _by_id(dialog, ident)
                expect(_has(node, Atspi.StateType.SHOWING) and _inside(_box(node), _box(scroller), slack=1),
                       f"{row.name}: {what} {_box(node)} is not in the scroller's view {_box(scroller)} "
                       f"(see {path})")
            if tall:
                # Room for all of it: nothing scrolls, every widget shows.
                bars = [n for n in gui._children(scroller) if n.get_role_name() == "scroll bar"
                        and _has(n, Atspi.StateType.SHOWING)]
                expect(not bars, f"{row.name}: a scroll bar on a {TALL} screen")
                hidden = [f"{n.get_role_name()} {gui.text_of(n)!r}" for n in _tree(scroller)
                          if n.get_role_name() not in ("scroll bar", "menu", "menu item")
                          and _has(n, Atspi.StateType.VISIBLE) and not _has(n, Atspi.StateType.SHOWING)]
                expect(not hidden, f"{row.name}: on a {TALL} screen these are scrolled away: {hidden!r}")
                # No blank band between the settings and the action row: the
                # scroller is as tall as what it holds.
                gap = _box(close)[1] - _box(_by_id(dialog, "preferences-direct-save"))[3]
                expect(0 < gap <= 24, f"{row.name}: {gap} px between Save list and Close")
            walk_into_view(row, dialog, scroller, screen)
            if not tall:
                wheel_scrolls_past_the_fields(row, scroller)
            # A real click on Close, where the screen shows it, once the list
            # can be saved.
            field = _by_id(dialog, "preferences-direct-hosts")
            expect(field.get_editable_text_iface().set_text_contents("bank.example\n203.0.113.0/24"),
                   "the list could not be corrected")
            gui.wait_until("the refusal gone", lambda: not _has(_by_id(dialog, "preferences-direct-error"),
                                                                Atspi.StateType.VISIBLE), 5)
            gui.pump(gui.SETTLE_SECONDS)
            close = app.wait_for(role="push button", name=row.close)
            x0, y0, x1, y1 = _box(close)
            expect(_inside((x0, y0, x1, y1), screen), f"{row.name}: Close {(x0, y0, x1, y1)} is off the screen")
            subprocess.run(["xdotool", "mousemove", "--sync", str((x0 + x1) // 2), str((y0 + y1) // 2), "click", "1"],
                           check=True, timeout=10)
            app.wait_gone(ident="preferences-dialog", timeout=10)
            gui.wait_until("the corrected list saved",
                           lambda: settings().get("proxy_bypass_hosts") == ["bank.example", "203.0.113.0/24"], 10)
        finally:
            if row.screen:
                app.stop()
                screens.pop().stop()

    def wheel_scrolls_past_the_fields(row, scroller):
        """The wheel over a number field without the focus scrolls the
        settings (up: the walk ended at the bottom) and leaves its value."""
        view = _box(scroller)
        fields = [n for n in _tree(scroller) if n.get_role_name() == "spin button"
                  and _has(n, Atspi.StateType.SHOWING) and not _has(n, Atspi.StateType.FOCUSED)
                  and _inside(_box(n), view)]
        expect(fields, f"{row.name}: no number field in view to turn the wheel over")
        field = fields[0]
        value, (x0, y0, x1, y1) = field.get_value_iface().get_current_value(), _box(field)
        subprocess.run(["xdotool", "mousemove", "--sync", str((x0 + x1) // 2), str((y0 + y1) // 2), "click",
                        "--repeat", "3", "--delay", "100", "4"], check=True, timeout=10)
        try:
            gui.wait_until("the settings scrolled up", lambda: _box(field)[1] > y0, 5)
        except GuiError:
            raise GuiError(f"{row.name}: the wheel over {gui.text_of(field)!r} did not scroll") from None
        gui.pump(0.5)
        got = field.get_value_iface().get_current_value()
        expect(got == value, f"{row.name}: the wheel turned {gui.text_of(field)!r} from {value} to {got}")

    def walk_into_view(row, dialog, scroller, screen):
        """From the first field, Tab to the last one ("Save list"): every
        field the focus lands on shows, inside the scroller's visible part."""
        first = next(n for n in _tree(scroller) if n.get_role_name() == "check box" and gui.text_of(n) == row.first)
        # Also gives the dialog the keyboard (Xvfb runs no window manager).
        expect(first.get_component_iface().grab_focus(), "the first field took no focus")
        gui.wait_until("the first field focused", lambda: _has(first, Atspi.StateType.FOCUSED), 5)
        stops = []
        before = first
        for _ in range(40):
            app.keys("Tab")
            # Read from the whole tree: a field scrolled away is not showing.
            try:
                node = gui.wait_until("the focus to move",
                                      lambda: (f := _focused_in(app, dialog)) is not None and f != before and f, 3)
            except GuiError:
                raise GuiError(f"{row.name}: Tab left the focus on {stops[-1:]!r}") from None
            before = node
            stops.append(f"{node.get_role_name()} {gui.text_of(node)!r}")

            # A text field in a scroller of its own gets its place from the
            # toolkit relative to that scroller, not to the dialog's: its
            # frame is what must be in view.
            parent = node.get_parent()
            shown = parent if node.get_role_name() == "text" and parent.get_role_name() == "scroll pane" else node

            def in_view():
                if not _has(shown, Atspi.StateType.SHOWING):
                    return False
                return _inside(_box(shown), _box(scroller), slack=1) and _inside(_box(shown), screen)

            try:
                gui.wait_until("the focused field in view", in_view, 3)
            except GuiError:
                raise GuiError(f"{row.name}: Tab to {stops[-1]} left it out of view: {_box(shown)} against the "
                               f"scroller's {_box(scroller)}; focus went through {stops!r}") from None
            if (node.get_accessible_id() or "") == "preferences-direct-save":
                shot(f"preferences_fit_{row.name}_last_field")
                return
        raise GuiError(f"{row.name}: Tab never reached Save list; focus went through {stops!r}")

    def case(row):
        def run():
            fits(row)

        run.__name__ = f"tallest_fits_{row.name}"
        return run

    return [folded_sections_stay_away_from_screen_readers, grown_after_a_move_comes_back_inside,
            *[case(r) for r in ROWS]]

"""Drives the real KorvelProxy window over AT-SPI, as a person would.

Widgets are found by role and visible text (or accessible name), clicked
through their AT-SPI actions, and after every action the test waits for a
widget of the page that should follow: hidden stack pages are not in the
tree, so their widgets appear only once the page shows.

The pieces here (relay, exit agents, app, walk-throughs) are shared by the
GUI tests and the demo. Everything expects to run inside a private network
namespace and a private D-Bus session with DISPLAY set (see run_gui_tests.sh).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP_NAME = "io.korvelproxy.KorvelProxy"
HTTP_PROXY = "http://127.0.0.1:1081"
ADMIN = "http://127.0.0.1:58482"
RSQUO = "\u2019"  # the typographic apostrophe of the window's texts
SETTLE_SECONDS = 0.6  # longer than the window's fades and slides


class GuiError(AssertionError):
    pass


def pump(seconds=0.0):
    """Lets AT-SPI deliver its events (cache updates, popups) for a while."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= deadline:
            return
        time.sleep(0.02)


def wait_until(what, probe, timeout, interval=0.2):
    """Polls probe() until it returns something truthy; raises with `what`."""
    deadline = time.monotonic() + timeout
    while True:
        pump()
        result = probe()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise GuiError(f"timed out after {timeout:.0f}s waiting for {what}")
        pump(interval)


def _wait_log(path, text, count, timeout):
    def seen():
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read().count(text) >= count
        except FileNotFoundError:
            return False

    wait_until(f'"{text}" in {os.path.basename(path)}', seen, timeout)


def _log_count(path, text):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().count(text)
    except FileNotFoundError:
        return 0


def _stop(proc, timeout=10):
    """Ends a child we started, and its process group."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


class ImageMount:
    """A folder mounted over FUSE (bindfs), standing in for a mounted
    application image; the mount point's name holds a space, as mount tables
    escape it."""

    def __init__(self, folder, workdir):
        self.folder = folder
        self.workdir = workdir
        self.path = None

    def unavailable(self):
        """Why no FUSE mount can be made here, or None."""
        if not os.path.exists("/dev/fuse"):
            return "/dev/fuse is missing"
        if not shutil.which("bindfs"):
            return "bindfs is not installed (scripts/install-deps)"
        return None

    def start(self):
        path = os.path.join(self.workdir, "image root")
        os.makedirs(path, exist_ok=True)
        subprocess.run(["bindfs", self.folder, path], check=True)
        self.path = path
        return path

    def stop(self):
        """Unmounts; the programs run from it must have ended."""
        if self.path is None:
            return
        if subprocess.run(["fusermount", "-u", self.path]).returncode != 0:
            subprocess.run(["umount", "-l", self.path])
        os.rmdir(self.path)
        self.path = None


class Relay:
    """korvel-devrelay on a private copy of the build's state directory, so the
    app's built-in CA and update key match it. Exit agents reach it on TEST-NET
    addresses, so each exit has an address of its own."""

    READY = "admin (HTTP, loopback) listening on"

    def __init__(self, bundle, state_template, workdir, args=()):
        self.program = os.path.join(bundle, "korvel-devrelay")
        self.state = os.path.join(workdir, "relay-state")
        self.log = os.path.join(workdir, "relay.log")
        shutil.copytree(state_template, self.state)
        # Agents of other devices connect on TEST-NET addresses; the app's own
        # agent on localhost.
        self.args = ["-state-dir", self.state, "-agent-listen", "0.0.0.0:59444", *args]
        self.proc = None

    def start(self):
        before = _log_count(self.log, self.READY)
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen([self.program, *self.args], stdout=log, stderr=log,
                                         start_new_session=True)
        _wait_log(self.log, self.READY, before + 1, 15)

    def stop(self):
        _stop(self.proc)
        self.proc = None

    def admin(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(ADMIN + path, data=data, method="GET" if data is None else "POST",
                                     headers={"content-type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as r:
            text = r.read().decode()
        return json.loads(text) if text.strip() else None

    def offer_update(self, version, notes, required=False):
        """Places a signed update offer in the relay's state."""
        folder = os.path.join(self.state, "update")
        os.makedirs(folder, exist_ok=True)
        name = f"KorvelProxy-{version}.AppImage"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"\x7fELF not a real update\n")
        with open(os.path.join(folder, "offer.json"), "w") as f:
            json.dump({"version": version, "file": name, "release_notes": notes, "required": required}, f)


class ExitAgents:
    """korvel-agent processes of other devices, one per exit: (name,
    contributor token, the TEST-NET address they reach the relay on)."""

    READY = "contributor authenticated; sharing is active"

    def __init__(self, bundle, relay, workdir, exits):
        self.program = os.path.join(bundle, "korvel-agent")
        self.relay = relay
        self.workdir = workdir
        self.exits = exits
        self.procs = {}

    def start(self):
        for name, token, address in self.exits:
            log = os.path.join(self.workdir, f"{name}.log")
            env = dict(os.environ, KORVEL_DEVICE_TOKEN=token)
            with open(log, "a") as f:
                self.procs[name] = subprocess.Popen(
                    [self.program, f"-server={address}:59444", "-server-name=localhost",
                     f"-ca={self.relay.state}/ca.pem", "-allowed-ports=80,443", "-max-connections=0",
                     "-accept-sharing"],
                    stdout=f, stderr=f, env=env, start_new_session=True)
        self.wait_connected(1)

    def wait_connected(self, count, timeout=40):
        for name, _, _ in self.exits:
            _wait_log(os.path.join(self.workdir, f"{name}.log"), self.READY, count, timeout)

    def stop(self):
        for proc in self.procs.values():
            _stop(proc)
        self.procs = {}


def _showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except GLib.Error:
        return False


def _children(node):
    # A child that went away meanwhile (a closing popup) comes back as None.
    try:
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.Error:
        return []
    return [c for c in children if c is not None]


def _content(node):
    try:
        text = node.get_text_iface()
        if text is not None:
            return text.get_text(0, text.get_character_count()) or ""
    except (GLib.Error, AttributeError, TypeError):
        pass
    return ""


def text_of(node):
    """The name, or for text widgets without one their content."""
    return node.get_name() or _content(node)


def texts_of(node):
    """Every text a person or a screen reader gets from the node."""
    return {t for t in (node.get_name() or "", _content(node)) if t}


class App:
    """The real korvelproxy shell (which loads the real app library), driven
    over AT-SPI."""

    def __init__(self, bundle, workdir, screenshots):
        self.program = os.path.join(bundle, "korvelproxy")
        self.workdir = workdir
        self.screenshots = screenshots
        self.log = os.path.join(workdir, "app.log")
        self.proc = None
        self.root = None
        self.popups = []
        self.focus_event = None  # the last node that reported gaining the focus
        # Menus attached to a widget are left out of the window list; their
        # focus and showing events still name them.
        self._listener = Atspi.EventListener.new(self._on_event)
        for event in ("object:state-changed:focused", "object:state-changed:showing", "window:activate"):
            self._listener.register(event)

    def _on_event(self, event):
        try:
            node = event.source
            if event.type == "object:state-changed:focused":
                if event.detail1:
                    self.focus_event = node
                elif node == self.focus_event:
                    self.focus_event = None
            if node.get_role_name() in ("menu", "popup menu", "window", "dialog") and \
                    node.get_process_id() == (self.proc.pid if self.proc else -1) and node not in self.popups:
                self.popups.append(node)
        except GLib.Error:
            pass

    # ---- process

    def start(self, env=None, timeout=20, program=None):
        """Starts the shell (`program`, else the bundle's), with `env` added to
        the environment."""
        with open(self.log, "a") as log:
            log.write(f"----- start {time.strftime('%H:%M:%S')}\n")
            log.flush()
            self.proc = subprocess.Popen([program or self.program], stdout=log, stderr=log, start_new_session=True,
                                         env=dict(os.environ, **(env or {})))

        def registered():
            if self.proc.poll() is not None:
                raise GuiError(f"korvelproxy ended with status {self.proc.returncode}; see {self.log}")
            desktop = Atspi.get_desktop(0)
            for app in _children(desktop):
                try:
                    if app.get_name() == APP_NAME and app.get_process_id() == self.proc.pid:
                        return app
                except GLib.Error:
                    continue
            return None

        self.popups = []
        self.root = wait_until("the app on the accessibility bus", registered, timeout)
        self.wait_for(role="frame", name="KorvelProxy VPN", timeout=timeout)

    def stop(self):
        """Ends the shell with its tunnel programs (same process group)."""
        _stop(self.proc)
        self.proc = None
        self.root = None

    # ---- finding

    def visible(self):
        """Every showing node under the app's showing windows, in tree order."""
        out = []
        seen = set()

        def walk(node):
            # A menu attached to a button is reached twice: as the button's
            # entries and as its own popup.
            if node in seen:
                return
            seen.add(node)
            out.append(node)
            for child in _children(node):
                if _showing(child):
                    walk(child)

        # Read afresh: names and states change under us.
        self.root.clear_cache()
        roots = _children(self.root)
        for popup in list(self.popups):
            if not _showing(popup):
                continue
            # A popup may also sit inside a window: walk it only once.
            if popup not in roots:
                popup.clear_cache()
                roots.append(popup)
        for window in roots:
            if _showing(window) and window not in out:
                walk(window)
        return out

    def texts(self):
        """Every visible text: names and text contents."""
        out = []
        for node in self.visible():
            try:
                out.extend(sorted(texts_of(node)))
            except GLib.Error:
                continue
        return out

    def read(self, pattern):
        """The first visible text matching the pattern, or None."""
        return next((t for t in self.texts() if re.search(pattern, t)), None)

    @staticmethod
    def _matches(node, name, role, pattern, described, ident):
        if role is not None:
            roles = (role,) if isinstance(role, str) else role
            if node.get_role_name() not in roles:
                return False
        texts = texts_of(node)
        if ident is not None and ident not in (node.get_accessible_id() or "", node.get_description() or "",
                                               node.get_name() or ""):
            return False
        if described is not None and described not in texts | {node.get_description() or ""}:
            return False
        if name is not None and name not in texts:
            return False
        if pattern is not None and not any(re.search(pattern, t) for t in texts):
            return False
        return True

    def find_all(self, name=None, role=None, pattern=None, described=None, ident=None):
        """Showing widgets by visible text (name or content), role,
        description (tooltip) or identifier (accessible id, description or
        name)."""
        found = []
        for node in self.visible():
            try:
                if self._matches(node, name, role, pattern, described, ident):
                    found.append(node)
            except GLib.Error:
                continue
        return found

    def find(self, **kw):
        found = self.find_all(**kw)
        return found[0] if found else None

    def wait_for(self, timeout=15, **kw):
        try:
            return wait_until(self._describe(kw), lambda: self.find(**kw), timeout)
        except GuiError as e:
            raise GuiError(f"{e}; the window shows: {self.texts()!r}") from None

    def wait_gone(self, timeout=15, **kw):
        try:
            wait_until(f"{self._describe(kw)} to go away", lambda: not self.find(**kw), timeout)
        except GuiError as e:
            raise GuiError(f"{e}; the window shows: {self.texts()!r}") from None

    def absent_for(self, seconds, **kw):
        """Fails if such a widget shows up within the given time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.find(**kw):
                raise GuiError(f"unexpected {self._describe(kw)}; the window shows: {self.texts()!r}")
            time.sleep(0.25)

    @staticmethod
    def _describe(kw):
        return " ".join(f"{k}={v!r}" for k, v in kw.items() if v is not None)

    # ---- acting

    def click(self, node):
        """Runs the widget's own action, as a click would."""
        action = node.get_action_iface()
        if action is None or action.get_n_actions() == 0:
            raise GuiError(f"{node.get_role_name()} {text_of(node)!r} has no action to click")
        names = [action.get_action_name(i) for i in range(action.get_n_actions())]
        for wanted in ("click", "press", "activate", "toggle"):
            if wanted in names:
                action.do_action(names.index(wanted))
                return
        action.do_action(0)

    def press(self, name, role=("push button", "button", "toggle button"), timeout=15):
        """Waits for an enabled button with this text and clicks it."""
        def enabled():
            for node in self.find_all(name=name, role=role):
                if node.get_state_set().contains(Atspi.StateType.SENSITIVE):
                    return node
            return None

        try:
            node = wait_until(f"an enabled button {name!r}", enabled, timeout)
        except GuiError as e:
            raise GuiError(f"{e}; the window shows: {self.texts()!r}") from None
        self.click(node)

    def key(self, keysym):
        Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)

    # ---- the keyboard

    def focus_window(self, title="KorvelProxy VPN"):
        """Gives the app's window with this title the X input focus: Xvfb
        runs no window manager to do it."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name",
                                f"^{re.escape(title)}$"], capture_output=True, text=True)
        windows = found.stdout.split()
        if not windows:
            raise GuiError(f"no visible window {title!r} of the app: {found.stderr.strip()}")
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], check=True, timeout=10)
        pump(0.3)

    def keys(self, *combos):
        """Types key combinations ("Tab", "ctrl+k", "Escape") into the window
        that has the input focus, through the X server as a keyboard would."""
        subprocess.run(["xdotool", "key", "--delay", "80", *combos], check=True, timeout=20)
        pump(0.2)

    def focused(self):
        """The showing node that has the keyboard focus, or None. A drop-down
        only reports the focus of its inner button through an event, as
        screen readers follow it."""
        found = None
        for node in self.visible():
            try:
                if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                    found = node
            except GLib.Error:
                continue
        if found is None and self.focus_event is not None and _showing(self.focus_event):
            found = self.focus_event
        return found

    def tab_to(self, presses=25, key="Tab", **kw):
        """Presses Tab (or `key`) until the focused widget matches; returns it."""
        seen = []
        for _ in range(presses):
            self.keys(key)
            node = wait_until("a focused widget", self.focused, 3)
            try:
                if self._matches(node, kw.get("name"), kw.get("role"), kw.get("pattern"), None, kw.get("ident")):
                    return node
                seen.append(f"{node.get_role_name()} {text_of(node)!r}")
            except GLib.Error:
                continue
        raise GuiError(f"{key} never reached {self._describe(kw)}; focus went through {seen!r}")

    # ---- drop-down lists

    @staticmethod
    def combo_entries(combo):
        """The texts of a drop-down's entries (its popup is not showing)."""
        entries = []

        def walk(node):
            for child in _children(node):
                if child.get_role_name() in ("menu item", "check menu item", "radio menu item", "list item",
                                              "table cell"):
                    entries.append(text_of(child))
                else:
                    walk(child)

        walk(combo)
        return entries

    def location_list(self, timeout=15):
        """The drop-down whose entries start with "Random"."""
        def probe():
            for combo in self.find_all(role="combo box"):
                entries = self.combo_entries(combo)
                if entries and entries[0] == "Random":
                    return combo
            return None

        try:
            return wait_until('a drop-down list holding "Random"', probe, timeout)
        except GuiError as e:
            lists = [(text_of(c), self.combo_entries(c)) for c in self.find_all(role="combo box")]
            raise GuiError(f"{e}; drop-downs: {lists!r}; the window shows: {self.texts()!r}") from None

    @staticmethod
    def combo_choice(combo):
        """The text of the drop-down's chosen entry, or None."""
        combo.clear_cache()
        selection = combo.get_selection_iface()
        if selection is not None and selection.get_n_selected_children() > 0:
            return text_of(selection.get_selected_child(0))
        return None

    def choose(self, combo, entry):
        entries = self.combo_entries(combo)
        if entry not in entries:
            raise GuiError(f"{entry!r} is not among {entries!r}")
        combo.get_selection_iface().select_child(entries.index(entry))
        wait_until(f"the drop-down to show {entry!r}", lambda: self.combo_choice(combo) == entry, 10)

    # ---- the header menu

    def open_menu(self):
        """Opens the header menu; returns its entries' texts in order."""
        button = self.wait_for(role=("toggle button", "push button", "button"), described="Open menu")
        self.click(button)
        items = wait_until(
            "the menu's entries", lambda: self.find_all(role=("menu item", "check menu item", "radio menu item")), 10)
        return [text_of(i) for i in items]

    def close_menu(self):
        self.key(0xFF1B)  # Escape
        try:
            self.wait_gone(role=("menu item",), timeout=3)
        except GuiError:
            # No keyboard grab reached: the button closes its own menu too.
            self.click(self.wait_for(role=("toggle button", "push button", "button"), described="Open menu"))
            self.wait_gone(role=("menu item",), timeout=5)

    def choose_menu(self, entry):
        self.open_menu()
        self.click(self.wait_for(name=entry, role=("menu item", "check menu item", "radio menu item")))

    # ---- screenshots

    def screenshot(self, case):
        """Saves the app's windows (main window and any dialog) as <case>.png."""
        os.makedirs(self.screenshots, exist_ok=True)
        # Page changes still fade on screen after the tree shows the new page.
        pump(SETTLE_SECONDS)
        boxes = []
        for window in _children(self.root):
            if _showing(window):
                e = window.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
                boxes.append((e.x, e.y, e.x + e.width, e.y + e.height))
        out = os.path.join(self.screenshots, f"{case}.png")
        full = out + ".full.png"
        subprocess.run(["import", "-window", "root", full], check=True)
        if boxes:
            x0, y0 = max(0, min(b[0] for b in boxes)), max(0, min(b[1] for b in boxes))
            x1, y1 = max(b[2] for b in boxes), max(b[3] for b in boxes)
            subprocess.run(["convert", full, "-crop", f"{x1 - x0}x{y1 - y0}+{x0}+{y0}", "+repage", out], check=True)
            os.remove(full)
        else:
            os.replace(full, out)
        return out


def fetch(url, proxy=HTTP_PROXY, timeout=20):
    """curl through the app's local HTTP proxy; returns (ok, body or error)."""
    r = subprocess.run(["curl", "-sS", "--fail", "--max-time", str(timeout), "-x", proxy, url],
                       capture_output=True, text=True)
    return (r.returncode == 0, r.stdout if r.returncode == 0 else r.stderr.strip())


# ---- walk-throughs shared with the demo


def accept_terms_only(app, shot=None):
    """First run: waits for the terms and accepts them."""
    app.wait_for(name="Terms of Use", timeout=30)
    app.wait_for(name="Accept and continue", role="push button")
    if shot:
        shot("terms")
    app.press("Accept and continue")


def accept_terms(app, shot=None):
    """First run: the terms show; accepting leads to the ready view."""
    accept_terms_only(app, shot)
    app.wait_for(name="Ready to connect", timeout=40)


def connect(app, location=None, timeout=60):
    """Picks a location (or keeps "Random") and connects."""
    if location:
        app.choose(app.location_list(), location)
    app.press("Connect", timeout=30)
    app.wait_for(name="Connected", timeout=timeout)
    app.wait_for(name="Disconnect", role="push button", timeout=timeout)


def disconnect(app, timeout=30):
    app.press("Disconnect")
    app.wait_for(name="Ready to connect", timeout=timeout)
    app.wait_for(name="Not connected", timeout=timeout)


def first_run_walkthrough(app, shot, fetch_url, location=None):
    """Terms -> ready -> connect -> a page through the app's proxy ->
    disconnect, with a screenshot at each step. Returns the fetched body."""
    accept_terms(app, shot)
    app.location_list(timeout=30)
    shot("ready")
    connect(app, location)
    ok, body = fetch(fetch_url)
    if not ok:
        raise GuiError(f"fetch of {fetch_url} through {HTTP_PROXY} failed: {body}")
    shot("connected")
    disconnect(app)
    shot("disconnected")
    return body

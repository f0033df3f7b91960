"""GUI cases: the real window driven over AT-SPI against the development
relay. One group per run of this script (one private D-Bus session and one
fresh profile each, set up by run_gui_tests.sh); cases of a group run in
order on the same app and stop at the first failure.

    gui_cases.py GROUP
"""

import os
import re
import socket
import sys
import time
import traceback

import korvel_gui as gui
from korvel_gui import RSQUO, App, ExitAgents, GuiError, ImageMount, Relay
from a11y_cases import a11y_cases
from direct_hosts_cases import direct_hosts_cases
from idle_cases import idle_cases
from locale_cases import german_cases, pseudo_locale_cases
from reconnect_cases import reconnect_cases
from remote_cases import remote_cases, tray_host_cases
from preferences_fit_cases import preferences_fit_cases
from quiet_sharing_cases import quiet_sharing_cases
from sharing_limits_cases import sharing_limits_cases
from style_cases import style_cases
from usage_cases import usage_cases

BUNDLE = os.environ["KORVEL_GUI_BUNDLE"]
RELAY_STATE = os.environ["KORVEL_GUI_RELAY_STATE"]
SHOTS = os.environ["KORVEL_GUI_SCREENSHOTS"]
WORK = os.environ["KORVEL_GUI_WORK"]
ORIGIN_URL = os.environ["KORVEL_GUI_ORIGIN_URL"]
ORIGIN_BODY = os.environ["KORVEL_GUI_ORIGIN_BODY"]

# Two exits of other devices, each reaching the relay on its own TEST-NET
# address (the address the app should show while connected through it).
EXITS = [("exit-nl", "a-nl", "203.0.113.21"), ("exit-fr", "a-fr", "203.0.113.22")]
EXIT_RELAY_ARGS = [
    "-tokens", "c-nl:a-nl:exit-nl,c-fr:a-fr:exit-fr",
    "-exit-locations", "exit-nl=NL/Amsterdam,exit-fr=FR/Paris",
    "-geo", "203.0.113.21=NL/Amsterdam/residential,203.0.113.22=FR/Paris/residential",
]
AMSTERDAM, PARIS = "Amsterdam, Netherlands", "Paris, France"
MENU_FIXED = ["Preferences", "Usage", "Terms of Use", "Privacy Policy", "Disclaimer", "About KorvelProxy"]
RUNNING_TIME = r"^\d{2,}:\d{2}:\d{2}$"
COUNTDOWN = r"^Trying again in (\d+) seconds?$"
APP_VERSION = os.environ["KORVEL_GUI_APP_VERSION"]
UPDATE_VERSION = f"{int(APP_VERSION.split('.')[0]) + 1}.0.0"
UPDATE_NOTES = "Faster connections and clearer messages."
UPDATE_TITLE = f"KorvelProxy {UPDATE_VERSION} is available"


class Skipped(Exception):
    """A case that cannot run here; the rest of its group is left out."""


def expect(condition, message):
    if not condition:
        raise GuiError(message)


class Group:
    def __init__(self, name):
        self.name = name
        self.work = os.path.join(WORK, name)
        os.makedirs(self.work, exist_ok=True)
        self.app = App(BUNDLE, self.work, SHOTS)
        self.relay = None
        self.agents = None
        self.image = ImageMount(BUNDLE, self.work)
        self._on_close = []

    def on_close(self, stop):
        self._on_close.append(stop)

    def shot(self, case):
        return self.app.screenshot(case)

    def start_relay(self, args=(), exits=False):
        self.relay = Relay(BUNDLE, RELAY_STATE, self.work, [*(EXIT_RELAY_ARGS if exits else []), *args])
        self.relay.start()
        if exits:
            self.agents = ExitAgents(BUNDLE, self.relay, self.work, EXITS)
            self.agents.start()

    def close(self):
        self.app.stop()
        for stop in self._on_close:
            stop()
        self.image.stop()
        if self.agents:
            self.agents.stop()
        if self.relay:
            self.relay.stop()


# ---- main: first run, connection, menu, relay outage, update offer


def main_cases(g):
    app = g.app

    def first_run_shows_terms():
        g.start_relay(exits=True)
        app.start()
        app.wait_for(name="Terms of Use", timeout=30)
        app.wait_for(pattern=r"^Please read the terms\. By tapping Accept and continue you agree")
        app.wait_for(name="Accept and continue", role="push button")
        app.wait_for(name="Exit", role="push button")
        # The terms themselves, reflowed: a paragraph is one long line.
        long_text = lambda: [t for t in app.texts() if len(t) > 300]  # noqa: E731
        terms = gui.wait_until("the terms text", long_text, 10)
        expect(any(len(line) > 100 for t in terms for line in t.split("\n")),
               "the terms text keeps its hard line breaks")
        g.shot("first_run_terms")

    def accept_leads_to_ready():
        app.press("Accept and continue")
        app.wait_for(name="Ready to connect", timeout=40)
        app.wait_for(name="Not connected")
        combo = app.location_list(timeout=30)
        entries = app.combo_entries(combo)
        expect(entries[0] == "Random" and AMSTERDAM in entries and PARIS in entries,
               f"location list {entries!r} lacks Random and both exits")
        expect(entries[1:] == sorted(entries[1:]), f"locations not sorted: {entries!r}")
        app.wait_for(name="Location")
        g.shot("ready")

    def connect_through_chosen_exit():
        gui.connect(app, PARIS)
        app.wait_for(name="Available")  # the relay pill: sharing is active
        # The card names the connected location; the exit address is the
        # Paris exit's own, not this machine's.
        app.wait_for(name=PARIS)
        app.wait_for(name="Your IP")
        app.wait_for(name="203.0.113.22", timeout=30)
        app.wait_for(ident="country-flag", name="Flag of France")
        t1 = gui.wait_until("the running time", lambda: app.read(RUNNING_TIME), 10)
        t2 = gui.wait_until(f"the running time to tick past {t1}",
                            lambda: (app.read(RUNNING_TIME) or "") > t1 and app.read(RUNNING_TIME), 5)
        expect(t1 < t2 < "00:01:00", f"running time {t1} then {t2}")
        ok, body = gui.fetch(ORIGIN_URL)
        expect(ok, f"fetch through {gui.HTTP_PROXY} failed: {body}")
        with open(ORIGIN_BODY) as f:
            expect(body == f.read(), "the page fetched through the app differs from the origin's")
        g.shot("connected")

    def menu_while_connected():
        # Sharing runs while connected, but it cannot be stopped from here.
        entries = app.open_menu()
        want = ["Copy terminal settings", *MENU_FIXED]
        expect(entries == want, f"menu while connected: {entries!r}, want {want!r}")
        g.shot("menu_connected")
        app.close_menu()

    def disconnect():
        gui.disconnect(app)
        ok, _ = gui.fetch(ORIGIN_URL, timeout=5)
        expect(not ok, "the app's proxy still answers after Disconnect")
        g.shot("disconnected")

    def menu_while_disconnected_stops_sharing():
        entries = app.open_menu()
        expect(entries == ["Stop sharing", *MENU_FIXED],
               f"menu while disconnected and sharing: {entries!r}")
        g.shot("menu_disconnected")
        app.click(app.wait_for(name="Stop sharing", role=("menu item", "check menu item")))
        app.wait_gone(role="menu item", timeout=5)

        def device_agent_gone():
            devices = g.relay.admin("/admin/state")["devices"]
            mine = [d for d in devices if d["name"] == socket.gethostname()]
            return mine and not mine[0]["agent_connected"]

        gui.wait_until("the app's agent to leave the relay", device_agent_gone, 15)
        app.wait_for(name="Ready")  # the relay pill, no longer "Available"
        entries = gui.wait_until("'Start sharing' in the menu",
                                 lambda: _menu_with(app, "Start sharing"), 15)
        expect(entries == ["Start sharing", *MENU_FIXED], f"menu after stopping sharing: {entries!r}")
        app.close_menu()

    def relay_offline_then_back():
        g.relay.stop()
        app.wait_for(name=f"Can{RSQUO}t reach KorvelProxy", timeout=40)
        app.wait_for(name="Offline")
        app.wait_for(name="Retry now", role="push button")
        # The countdown goes down by one a second (then the retry restarts it).
        seen = []

        def went_down():
            text = app.read(COUNTDOWN)
            if text:
                n = int(re.match(COUNTDOWN, text).group(1))
                if not seen or seen[-1] != n:
                    seen.append(n)
            return len(seen) >= 3 and seen[-1] < seen[-2] < seen[-3]

        try:
            gui.wait_until("the countdown to go down", went_down, 8, interval=0.25)
        except GuiError as e:
            raise GuiError(f"{e}: saw {seen}; the window shows: {app.texts()!r}") from None
        expect(all(1 <= n <= 12 for n in seen), f"countdown outside 12..1: {seen}")
        g.shot("relay_offline")
        g.relay.start()
        g.agents.wait_connected(2)
        app.wait_for(name="Ready to connect", timeout=30)
        app.wait_gone(name=f"Can{RSQUO}t reach KorvelProxy", timeout=5)
        app.location_list(timeout=20)
        g.shot("relay_back")

    def update_offer_shown_once():
        app.stop()
        g.relay.offer_update(UPDATE_VERSION, UPDATE_NOTES)
        # Updates are looked for only when the app runs from its mounted
        # application image; this stand-in is never replaced (nothing is
        # installed).
        missing = g.image.unavailable()
        if missing:
            raise Skipped(f"the update offer needs a FUSE mount: {missing}")
        image = os.path.join(g.work, "KorvelProxy.AppImage")
        with open(image, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(image, 0o755)
        # As an image's runtime starts it: from the FUSE mount that APPDIR names.
        mount = g.image.start()
        app.start(env={"APPIMAGE": image, "APPDIR": mount}, program=os.path.join(mount, "korvelproxy"))
        title = dict(pattern=f"^{re.escape(UPDATE_TITLE)}$")
        app.wait_for(timeout=40, **title)
        app.wait_for(name=UPDATE_NOTES)
        app.wait_for(name="Download and install", role="push button")
        g.shot("update_offer")
        app.press("Later")
        app.wait_gone(**title)
        # A change notification must not bring the same offer back.
        app.choose(app.location_list(), AMSTERDAM)
        app.absent_for(4, **title)

    def about_and_users_check_offers_again():
        app.choose_menu("About KorvelProxy")
        app.wait_for(name="About KorvelProxy", timeout=10)
        version = app.wait_for(ident="about-version")
        expect(f"Version {APP_VERSION}" in gui.texts_of(version),
               f"about-version shows {gui.texts_of(version)!r}, want 'Version {APP_VERSION}'")
        g.shot("about")
        app.press("Check for updates")
        app.wait_for(timeout=30, pattern=f"^{re.escape(UPDATE_TITLE)}$")
        app.press("Later")
        app.wait_gone(pattern=f"^{re.escape(UPDATE_TITLE)}$")

    return [first_run_shows_terms, accept_leads_to_ready, connect_through_chosen_exit, menu_while_connected,
            disconnect, menu_while_disconnected_stops_sharing, relay_offline_then_back, update_offer_shown_once,
            about_and_users_check_offers_again]


def _menu_with(app, entry):
    entries = app.open_menu()
    if entry in entries:
        return entries
    app.close_menu()
    time.sleep(0.5)
    return None


# ---- a device the relay has banned


def banned_cases(g):
    app = g.app
    me = socket.gethostname()

    def banned_device_is_blocked():
        g.start_relay(["-banned-devices", me])
        app.start()
        gui.accept_terms_only(app)
        app.wait_for(name="This device is blocked", timeout=40)
        app.wait_for(pattern=r"^KorvelProxy has blocked this device")
        app.wait_for(name="Check again", role="push button")
        g.shot("device_blocked")

    def check_again_after_unban():
        g.relay.admin("/admin/unban", {"device": me})
        app.press("Check again")
        app.wait_for(name="Ready to connect", timeout=40)
        app.wait_gone(name="This device is blocked", timeout=5)
        g.shot("device_unblocked")

    return [banned_device_is_blocked, check_again_after_unban]


# ---- a network the relay judges a data centre


def datacenter_cases(g):
    app = g.app

    def datacenter_network_blocked():
        # The app sees its own address as 127.0.0.1 (the relay's geolocation
        # answers with the caller's address).
        g.start_relay(["-datacenter", "127.0.0.1"])
        app.start()
        gui.accept_terms_only(app)
        app.wait_for(name=f"This network can{RSQUO}t be used", timeout=40)
        app.wait_for(name="TRY THIS")
        app.wait_for(name="Turn off any VPN, proxy or work network tunnel.")
        app.wait_for(name="Your IP")
        app.wait_for(name="127.0.0.1")
        app.wait_for(name="Classified as")
        app.wait_for(name="Check again", role="push button")
        g.shot("network_blocked")

    return [datacenter_network_blocked]


GROUPS = {"main": main_cases, "banned": banned_cases, "datacenter": datacenter_cases, "usage": usage_cases,
          "sharing_limits": sharing_limits_cases, "style": style_cases, "a11y": a11y_cases, "idle": idle_cases,
          "pseudo_locale": pseudo_locale_cases, "german": german_cases, "remote": remote_cases,
          "tray_host": tray_host_cases, "direct_hosts": direct_hosts_cases, "reconnect": reconnect_cases,
          "quiet_sharing": quiet_sharing_cases, "preferences_fit": preferences_fit_cases}


def run(group_name):
    g = Group(group_name)
    failed = 0
    cases = GROUPS[group_name](g)
    try:
        for i, case in enumerate(cases):
            name = case.__name__
            started = time.monotonic()
            try:
                case()
            except Skipped as e:
                print(f"SKIP: {group_name}/{name}: {e}", flush=True)
                for rest in cases[i + 1:]:
                    print(f"not run: {group_name}/{rest.__name__}")
                break
            except Exception as e:  # noqa: BLE001 - every failure is reported the same way
                failed = 1
                print(f"FAIL: {group_name}/{name}: {e}", flush=True)
                if not isinstance(e, GuiError):
                    traceback.print_exc()
                try:
                    if g.app.root is not None:
                        print(f"  screenshot: {g.shot(f'FAILED-{name}')}")
                except Exception as shot_error:  # noqa: BLE001
                    print(f"  (no screenshot: {shot_error})")
                for rest in cases[i + 1:]:
                    print(f"not run: {group_name}/{rest.__name__}")
                break
            print(f"ok: {group_name}/{name} ({time.monotonic() - started:.1f}s)", flush=True)
    finally:
        g.close()
    return failed


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in GROUPS:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(GROUPS)}}}")
    sys.exit(run(sys.argv[1]))

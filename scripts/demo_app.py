"""The desktop app against the development relay with two exits of other
devices, for scripts/demo.

    demo_app.py                 walk-through: run by the GUI harness
                                (run_gui_tests.sh) under Xvfb, drives the
                                first run and saves a screenshot of each step
    demo_app.py --interactive   starts the relay, the exits and the window on
                                the user's display; ends with the window or
                                on SIGINT/SIGTERM

Both reuse the GUI tests' relay and exit helpers (korvel_gui).
"""

import os
import signal
import subprocess
import sys

import korvel_gui as gui

# Two demo contributor devices, placed in two countries so the location list
# offers a real choice. EXIT_ADDRESSES: where their agents reach the relay.
EXITS = [("exit-nl", "demo-nl-agent"), ("exit-fr", "demo-fr-agent")]
RELAY_ARGS = [
    "-tokens", "demo-nl-consumer:demo-nl-agent:exit-nl,demo-fr-consumer:demo-fr-agent:exit-fr",
    "-exit-locations", "exit-nl=NL/Amsterdam,exit-fr=FR/Paris",
]
LOCATION = "Amsterdam, Netherlands"


def say(text):
    print(f"\033[1m==> {text}\033[0m", flush=True)


def start_relay_and_exits(bundle, state, work, addresses, extra_args=()):
    os.makedirs(work, exist_ok=True)
    relay = gui.Relay(bundle, state, work, [*RELAY_ARGS, *extra_args])
    say("starting the development relay with two exits: Amsterdam (NL) and Paris (FR)")
    relay.start()
    agents = gui.ExitAgents(bundle, relay, work,
                            [(name, token, address) for (name, token), address in zip(EXITS, addresses)])
    agents.start()
    return relay, agents


def walkthrough():
    bundle = os.environ["KORVEL_GUI_BUNDLE"]
    shots = os.environ["KORVEL_GUI_SCREENSHOTS"]
    work = os.path.join(os.environ["KORVEL_GUI_WORK"], "demo")
    page_url = os.environ["KORVEL_GUI_ORIGIN_URL"]
    # Inside the harness's network namespace each exit has a TEST-NET address.
    relay, agents = start_relay_and_exits(bundle, os.environ["KORVEL_GUI_RELAY_STATE"], work,
                                          ["203.0.113.21", "203.0.113.22"],
                                          ["-geo", "203.0.113.21=NL/Amsterdam/residential,"
                                                   "203.0.113.22=FR/Paris/residential"])
    app = gui.App(bundle, work, shots)
    steps = iter(range(1, 100))

    def shot(step):
        if step == "connected":
            # The amounts follow the client's periodic report: show the page's.
            try:
                gui.wait_until("the received amount", lambda: app.read(r"^[1-9][\d.,]* ?[kKMG]?B$"), 8)
            except gui.GuiError:
                pass
        path = app.screenshot(f"{next(steps)}-{step}")
        print(f"    screenshot: {os.path.basename(path)}", flush=True)

    try:
        say("starting KorvelProxy on a private X server with a fresh profile")
        app.start(timeout=30)
        say(f"first run: terms -> ready -> connect to {LOCATION} -> a page through 127.0.0.1:1081 -> disconnect")
        body = gui.first_run_walkthrough(app, shot, page_url, LOCATION)
        with open(os.environ["KORVEL_GUI_ORIGIN_BODY"]) as f:
            if body != f.read():
                raise gui.GuiError(f"the page fetched through the app is not the origin's: {body[:80]!r}")
        with open(os.path.join(shots, "fetched-page.txt"), "w") as f:
            f.write(body)
        say(f"fetched {page_url} through the app's proxy: {body.strip()[:60]}")
    finally:
        app.stop()
        agents.stop()
        relay.stop()


def interactive():
    bundle = os.environ["KORVEL_DEMO_BUNDLE"]
    work = os.environ["KORVEL_DEMO_WORK"]
    addresses = os.environ["KORVEL_DEMO_EXIT_ADDRESSES"].split(",")
    extra = os.environ.get("KORVEL_DEMO_RELAY_ARGS", "").split()
    procs = []

    def end(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, end)
    relay = agents = None
    try:
        relay, agents = start_relay_and_exits(bundle, os.environ["KORVEL_DEMO_RELAY_STATE"], work, addresses, extra)
        say("starting KorvelProxy: accept the terms, pick a location, press Connect")
        log = open(os.path.join(work, "app.log"), "a")
        app = subprocess.Popen([os.path.join(bundle, "korvelproxy")], stdout=log, stderr=log,
                               start_new_session=True)
        procs.append(app)
        print(f"    logs: {work}/{{relay,exit-nl,exit-fr,app}}.log\n"
              "    While connected, 127.0.0.1:1081 (HTTP/HTTPS) and 127.0.0.1:1080 (SOCKS5) reach the\n"
              "    internet through the chosen exit. Press Ctrl-C here to stop everything.",
              flush=True)
        app.wait()
    except KeyboardInterrupt:
        pass
    finally:
        # A second Ctrl-C must not cut the stopping short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopping")
        # The app's group holds its tunnel programs too.
        for p in procs:
            gui._stop(p)
        if agents:
            agents.stop()
        if relay:
            relay.stop()


if __name__ == "__main__":
    try:
        if "--interactive" in sys.argv[1:]:
            interactive()
        else:
            walkthrough()
    except gui.GuiError as e:
        print(f"demo: {e}", file=sys.stderr)
        sys.exit(1)

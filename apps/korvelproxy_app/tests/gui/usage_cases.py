"""GUI case of the traffic figures: connected through the development relay,
a download of a few megabytes through the app's HTTP proxy shows on the
connection card as received bytes, and the sharing card reports sharing.
Registered in gui_cases.GROUPS as the group "usage"."""

import os
import re
import subprocess

import korvel_gui as gui
from korvel_gui import GuiError

# The origin serves the folder of its page; the case puts its file there.
ORIGIN_URL = os.environ["KORVEL_GUI_ORIGIN_URL"]
ORIGIN_DIR = os.path.dirname(os.environ["KORVEL_GUI_ORIGIN_BODY"])
DOWNLOAD_NAME = "usage-download.bin"
# Not a round figure: the card rounds to tenths of a megabyte.
DOWNLOAD_BYTES = 6_200_000
UNITS = {"B": 1, "kB": 1000, "MB": 1000**2, "GB": 1000**3}
AMOUNT = r"^(\d+(?:\.\d)?) (B|kB|MB|GB)$"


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


def usage_cases(g):
    app = g.app

    def connected_download_grows_the_received_figure():
        g.start_relay(exits=True)
        app.start()
        gui.accept_terms(app)
        app.location_list(timeout=30)
        gui.connect(app)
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

    return [connected_download_grows_the_received_figure]

"""The application image's update road in the real window.

The image the build made runs from a folder whose name holds a space, as a
person would run a download. Its first run writes the launcher entry, the
autostart entry and the icon. The development relay offers a newer image
built from the same sources, downloaded from an HTTPS server of this test
that sends it slowly enough for the progress to show:

1. signed with a key the app does not know: refused, the image untouched;
2. damaged on the way: refused, the image untouched;
3. intact: downloaded beside the image, verified, put in its place, and the
   new version starts from it; the old runtime ends with status 0 and its
   mount goes, no download is left, the entries still lead to the image.

Run by run_gui_tests.sh as a script (private network, PID and D-Bus
namespaces, Xvfb); the images come in KORVEL_GUI_APPIMAGE and
KORVEL_GUI_NEXT_APPIMAGE.
"""

import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import traceback

import korvel_gui as gui
from korvel_gui import APP_NAME, App, GuiError, Relay
from gi.repository import Atspi, GLib

BUNDLE = os.environ["KORVEL_GUI_BUNDLE"]
RELAY_STATE = os.environ["KORVEL_GUI_RELAY_STATE"]
SHOTS = os.environ["KORVEL_GUI_SCREENSHOTS"]
WORK = os.path.join(os.environ["KORVEL_GUI_WORK"], "appimage_update")
OLD_IMAGE = os.environ["KORVEL_GUI_APPIMAGE"]
NEW_IMAGE = os.environ["KORVEL_GUI_NEXT_APPIMAGE"]
NEW_VERSION = os.environ["KORVEL_GUI_NEXT_VERSION"]
OLD_VERSION = re.match(r"^KorvelProxy-(.+)-[^-]+\.AppImage$", os.path.basename(OLD_IMAGE)).group(1)

DOWNLOAD_PORT = 58490  # inside the private network namespace only
NOTES = "Signed, verified and swapped in place."
OFFER_TITLE = f"^{re.escape(f'KorvelProxy {NEW_VERSION} is available')}$"
BAD_SIGNATURE = "The update publisher signature is invalid and was not opened."
BAD_DIGEST = "The update failed SHA-256 verification and was not opened."


class Skipped(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise GuiError(message)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except (OSError, TypeError):
        return None


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        items = [i.split(b"=", 1) for i in f.read().split(b"\0") if b"=" in i]
    return {k.decode(): v.decode(errors="replace") for k, v in items}


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Running:
    """A process of the app that is not our own child (the runtime started
    it), as much of Popen as App needs."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        if alive(self.pid):
            return None
        self.returncode = 0
        return 0


class ImageApp(App):
    """The app started from its image: the runtime is our child, the window
    is its child's; after an update the window is a relaunched runtime's."""

    def __init__(self, work):
        super().__init__(BUNDLE, work, SHOTS)
        self.runtime = None  # Popen of the runtime we started
        self.runtime_pid = None

    def start_image(self, image, timeout=30):
        with open(self.log, "a") as log:
            log.write(f"----- start {image} {time.strftime('%H:%M:%S')}\n")
            log.flush()
            self.runtime = subprocess.Popen([image], stdout=log, stderr=log, start_new_session=True)
        self.runtime_pid = self.runtime.pid
        self._attach(lambda pid: parent_of(pid) == self.runtime_pid, timeout)

    def attach_relaunched(self, image, old_pid, timeout=60):
        """Finds the window of the instance the update started from `image`."""
        self.runtime = None
        self._attach(lambda pid: pid != old_pid and exe_of(parent_of(pid)) == image, timeout)
        self.runtime_pid = parent_of(self.proc.pid)

    def _attach(self, match, timeout):
        def registered():
            if self.runtime is not None and self.runtime.poll() is not None:
                raise GuiError(f"the image ended with status {self.runtime.returncode}; see {self.log}")
            for app in gui._children(Atspi.get_desktop(0)):
                try:
                    if app.get_name() == APP_NAME and match(app.get_process_id()):
                        return app
                except GLib.Error:
                    continue
            return None

        self.popups = []
        self.proc = None
        root = gui.wait_until("the image's app on the accessibility bus", registered, timeout)
        self.proc = Running(root.get_process_id())
        self.root = root
        self.wait_for(role="frame", name="KorvelProxy VPN", timeout=timeout)

    def stop(self):
        pid = self.runtime_pid
        self.runtime_pid = None
        self.root = None
        if not pid or not alive(pid):
            return
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 10
        while alive(pid) and time.monotonic() < deadline:
            if self.runtime is not None:
                self.runtime.poll()
            time.sleep(0.1)
        if alive(pid):
            os.killpg(pid, signal.SIGKILL)
        if self.runtime is not None:
            self.runtime.wait()


class SlowDownloads:
    """An HTTPS server of this test on loopback, with a certificate from the
    relay's CA, that sends the one file it holds in small steps."""

    CHUNK = 32 * 1024
    PAUSE = 0.05

    def __init__(self, relay_state, workdir, name):
        self.name = name
        self.body = b""
        self.requests = 0
        self.url = f"https://127.0.0.1:{DOWNLOAD_PORT}/{name}"
        d = os.path.join(workdir, "download-cert")
        os.makedirs(d, exist_ok=True)
        key, csr, cert, ext = (os.path.join(d, n) for n in ("key.pem", "req.pem", "cert.pem", "ext.cnf"))
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
        run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
        run("openssl", "req", "-new", "-key", key, "-subj", "/CN=localhost", "-out", csr)
        run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(relay_state, "ca.pem"),
            "-CAkey", os.path.join(relay_state, "ca-key.pem"), "-set_serial", str(int(time.time() * 1000)),
            "-days", "2", "-sha256", "-extfile", ext, "-out", cert)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the library's name
                if self.path != "/" + server.name:
                    self.send_error(404)
                    return
                server.requests += 1
                body = server.body
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    for i in range(0, len(body), server.CHUNK):
                        if i:
                            time.sleep(server.PAUSE)
                        self.wfile.write(body[i:i + server.CHUNK])
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd = Server(("127.0.0.1", DOWNLOAD_PORT), Handler)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def desktop_entry_exec(path):
    with open(path) as f:
        return next((line[len("Exec="):] for line in f.read().splitlines() if line.startswith("Exec=")), None)


def quoted(path):
    """The Exec quoting of a path, as desktop entries need it."""
    out = path.replace("\\", "\\\\\\\\")
    for c in '"`$':
        out = out.replace(c, "\\\\" + c)
    return f'"{out}"'


def cases(s):
    app = s.app

    def first_run_writes_desktop_entries():
        app.start_image(s.image)
        s.old_pid = app.proc.pid
        s.old_appdir = environ_of(s.old_pid)["APPDIR"]
        gui.accept_terms(app)
        data, config = os.environ["XDG_DATA_HOME"], os.environ["XDG_CONFIG_HOME"]
        launcher = os.path.join(data, "applications", f"{APP_NAME}.desktop")
        autostart = os.path.join(config, "autostart", f"{APP_NAME}.desktop")
        icon = os.path.join(data, "icons", "hicolor", "256x256", "apps", f"{APP_NAME}.png")
        gui.wait_until("the launcher entry", lambda: os.path.exists(launcher), 10)
        # Written after the launcher entry: a read right away can come first.
        gui.wait_until("the autostart entry",
                       lambda: os.path.exists(autostart) and desktop_entry_exec(autostart) is not None, 10)
        expect(desktop_entry_exec(launcher) == quoted(s.image),
               f"the launcher starts {desktop_entry_exec(launcher)!r}, not the image {quoted(s.image)!r}")
        expect(desktop_entry_exec(autostart) == quoted(s.image) + " --background",
               f"the autostart entry starts {desktop_entry_exec(autostart)!r}")
        with open(icon, "rb") as got, open(os.path.join(BUNDLE, "data", "korvelproxy.png"), "rb") as want:
            expect(got.read() == want.read(), "the installed icon is not the app's icon")
        s.entries = (launcher, autostart)

    def unknown_key_leaves_the_image_untouched():
        # The relay signs with a key the app does not know.
        app.wait_for(timeout=40, pattern=OFFER_TITLE)
        app.wait_for(name=NOTES)
        s.shot("update_offer")
        install_and_expect_refusal(BAD_SIGNATURE, "update_unknown_key")

    def damaged_download_leaves_the_image_untouched():
        # The relay's own key again; the server now sends one byte changed.
        s.relay.stop()
        shutil.copy(s.real_key, s.relay_key)
        s.relay.start()
        app.wait_for(name="Ready to connect", timeout=60)
        body = bytearray(s.new_bytes)
        body[len(body) // 2] ^= 0xFF
        s.downloads.body = bytes(body)
        check_on_request()
        install_and_expect_refusal(BAD_DIGEST, "update_damaged")

    def update_replaces_the_image_and_relaunches():
        s.downloads.body = s.new_bytes
        check_on_request()
        requests = s.downloads.requests
        app.press("Download and install")
        app.wait_for(role="progress bar", timeout=20)
        s.shot("update_progress")
        try:
            status = app.runtime.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise GuiError(f"the old image still runs 90 s after the install began; see {app.log}") from None
        expect(status == 0, f"the old image ended with status {status}, not 0")
        expect(s.downloads.requests == requests + 1,
               f"the update was asked for {s.downloads.requests - requests} times, not once")
        expect(not os.path.exists(s.old_appdir), f"the old image's mount point {s.old_appdir} is left")
        expect(digest(s.image) == s.new_digest, "the file at the image's path is not the new image")
        expect(os.listdir(s.folder) == [os.path.basename(s.image)],
               f"beside the image: {sorted(os.listdir(s.folder))!r}")
        app.attach_relaunched(s.image, s.old_pid)
        env = environ_of(app.proc.pid)
        expect(env.get("APPIMAGE") == s.image and env.get("APPDIR") != s.old_appdir,
               f"the new instance runs with APPIMAGE={env.get('APPIMAGE')!r} APPDIR={env.get('APPDIR')!r}")
        expect(exe_of(app.proc.pid) == os.path.join(env["APPDIR"], "korvelproxy"),
               f"the new instance runs {exe_of(app.proc.pid)!r}, not the shell inside its image")
        app.wait_for(name="Ready to connect", timeout=40)
        app.choose_menu("About KorvelProxy")
        version = app.wait_for(ident="about-version")
        expect(f"Version {NEW_VERSION}" in gui.texts_of(version),
               f"the relaunched app shows {gui.texts_of(version)!r}, not Version {NEW_VERSION}")
        s.shot("relaunched_about")
        app.press("Close")
        app.wait_gone(ident="about-version")
        for entry, suffix in zip(s.entries, ("", " --background")):
            expect(desktop_entry_exec(entry) == quoted(s.image) + suffix,
                   f"{os.path.basename(os.path.dirname(entry))} entry starts {desktop_entry_exec(entry)!r}")

    def start_at_login_follows_preferences():
        autostart = s.entries[1]
        app.choose_menu("Preferences")
        switch = app.wait_for(ident="preferences-start-at-login")

        def flip(want_entry):
            app.click(switch)
            # A new file shows before its text is in: wait for the text too.
            gui.wait_until(f"the autostart entry {'written' if want_entry else 'removed'}",
                           lambda: os.path.exists(autostart) == want_entry and
                           (not want_entry or desktop_entry_exec(autostart) is not None), 10)

        flip(False)
        flip(True)
        expect(desktop_entry_exec(autostart) == quoted(s.image) + " --background",
               f"the autostart entry starts {desktop_entry_exec(autostart)!r}")
        app.press("Close")

    def check_on_request():
        app.choose_menu("About KorvelProxy")
        app.wait_for(ident="about-version")
        app.press("Check for updates")
        app.wait_for(timeout=30, pattern=OFFER_TITLE)

    def install_and_expect_refusal(sentence, shot):
        before = digest(s.image)
        app.press("Download and install")
        app.wait_for(timeout=60, pattern=re.escape(sentence))
        s.shot(shot)
        expect(app.proc.poll() is None and app.runtime.poll() is None, "the app ended after a refused update")
        expect(digest(s.image) == before, "a refused update changed the image")
        expect(os.listdir(s.folder) == [os.path.basename(s.image)],
               f"a refused update left {sorted(os.listdir(s.folder))!r} beside the image")

    return [first_run_writes_desktop_entries, unknown_key_leaves_the_image_untouched,
            damaged_download_leaves_the_image_untouched, update_replaces_the_image_and_relaunches,
            start_at_login_follows_preferences]


class Setup:
    def __init__(self):
        os.makedirs(WORK, exist_ok=True)
        self.app = ImageApp(WORK)
        self.relay = None
        self.downloads = None

    def shot(self, case):
        return self.app.screenshot(case)

    def prepare(self):
        if not os.path.exists("/dev/fuse"):
            raise Skipped("/dev/fuse is missing: the image mounts its file system over FUSE")
        for image in (OLD_IMAGE, NEW_IMAGE):
            expect(os.access(image, os.X_OK), f"{image} is missing")
        # As a person keeps a download: a folder of their own, a blank in its name.
        self.folder = os.path.join(WORK, "My Apps")
        os.makedirs(self.folder)
        self.image = os.path.join(self.folder, os.path.basename(OLD_IMAGE))
        shutil.copy(OLD_IMAGE, self.image)
        os.chmod(self.image, 0o755)
        with open(NEW_IMAGE, "rb") as f:
            self.new_bytes = f.read()
        self.new_digest = hashlib.sha256(self.new_bytes).hexdigest()
        expect(self.new_digest != digest(self.image), "the two images are the same file")

        self.relay = Relay(BUNDLE, RELAY_STATE, WORK)
        self.relay_key = os.path.join(self.relay.state, "update-signing-key.pem")
        self.real_key = os.path.join(WORK, "real-update-signing-key.pem")
        shutil.copy(self.relay_key, self.real_key)
        subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519", "-out", self.relay_key], check=True,
                       capture_output=True)
        name = os.path.basename(NEW_IMAGE)
        self.downloads = SlowDownloads(self.relay.state, WORK, name)
        self.downloads.body = self.new_bytes
        self.downloads.start()
        update = os.path.join(self.relay.state, "update")
        os.makedirs(update, exist_ok=True)
        with open(os.path.join(update, "offer.json"), "w") as f:
            json.dump({"version": NEW_VERSION, "download_url": self.downloads.url, "sha256": self.new_digest,
                       "size_bytes": len(self.new_bytes), "release_notes": NOTES}, f)
        self.relay.start()

    def close(self):
        self.app.stop()
        if self.downloads:
            self.downloads.stop()
        if self.relay:
            self.relay.stop()


def main():
    s = Setup()
    failed = 0
    try:
        try:
            s.prepare()
        except Skipped as e:
            print(f"SKIP: appimage_update: {e}", flush=True)
            return 0
        steps = cases(s)
        for i, case in enumerate(steps):
            started = time.monotonic()
            try:
                case()
            except Exception as e:  # noqa: BLE001 - every failure is reported the same way
                failed = 1
                print(f"FAIL: appimage_update/{case.__name__}: {e}", flush=True)
                if not isinstance(e, GuiError):
                    traceback.print_exc()
                try:
                    if s.app.root is not None:
                        print(f"  screenshot: {s.shot(f'FAILED-{case.__name__}')}")
                except Exception as shot_error:  # noqa: BLE001
                    print(f"  (no screenshot: {shot_error})")
                for rest in steps[i + 1:]:
                    print(f"not run: appimage_update/{rest.__name__}")
                break
            print(f"ok: appimage_update/{case.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
    finally:
        s.close()
    return failed


if __name__ == "__main__":
    sys.exit(main())

"""GUI cases of the translated window, registered in gui_cases.GROUPS:

- "pseudo_locale": the window in the build's pseudo-locale (en_XA, every
  catalogue text wrapped in ⟦…⟧) through the terms, the ready and the
  connected view, the open menu, Preferences and About. Any visible text
  (AT-SPI names and text contents) with Latin letters outside ⟦…⟧ is a
  text that never went through the catalogue, unless it is one of the few
  values below.
- "german": the same walk and the relay outage in German, with a
  screenshot of each view to look at for clipped or overflowing text, and
  German numbers (a decimal comma) read and written in Preferences.

Both run the C.UTF-8 locale (always present) with LANGUAGE choosing the
catalogue, as a desktop session with a language preference does; the German
walk takes its numbers from a de_DE.UTF-8 locale built for it."""

import json
import os
import re
import subprocess

import korvel_gui as gui
from korvel_gui import GuiError

PARIS = "Paris, France"
PSEUDO = {"LC_ALL": "C.UTF-8", "LANGUAGE": "en_XA"}
GERMAN = {"LC_ALL": "C.UTF-8", "LANGUAGE": "de"}

# What may show untranslated: values, not sentences. The product's name,
# the exits' places as the relay names them, the relay's name for this
# machine's provider, addresses, figures with their SI units, the running
# time and the version.
ALLOWED_VALUES = [
    r"KorvelProxy VPN", r"KorvelProxy",
    r"Amsterdam", r"Netherlands", r"Paris", r"France", r"Frankfurt", r"Germany",
    r"Korvel Development Broadband",
    r"\d{1,3}(\.\d{1,3}){3}",
    r"\d+(\.\d+)? (B|kB|MB|GB)(/s)?",
    r"\d{2,}:\d{2}:\d{2}",
    r"\d+(\.\d+)*",
]
ALLOWED_RE = re.compile("|".join(f"(?:{v})" for v in ALLOWED_VALUES))
BRACKETED = re.compile(r"⟦[^⟦⟧]*⟧")
TERMS_FILE = os.path.join(os.environ["KORVEL_GUI_BUNDLE"], "data", "assets", "terms-of-use.txt")


def _terms_start():
    with open(TERMS_FILE, encoding="utf-8") as f:
        return f.readline().strip()


def untranslated(texts, terms_start):
    """The texts with Latin letters outside ⟦…⟧ and outside the allowed
    values; the terms text itself (from its file, not the catalogue) aside."""
    found = []
    for text in texts:
        if text.startswith(terms_start) and len(text) > 300:
            continue
        rest = text
        while True:
            stripped = BRACKETED.sub(" ", rest)
            if stripped == rest:
                break
            rest = stripped
        rest = ALLOWED_RE.sub(" ", rest)
        if re.search(r"[A-Za-z]", rest):
            found.append(text)
    return found


def pseudo_locale_cases(g):
    app = g.app
    terms_start = _terms_start()
    checked = []

    def all_translated(view):
        texts = app.texts()
        bad = untranslated(texts, terms_start)
        if bad:
            raise GuiError(f"{view}: text outside the catalogue: {bad!r}")
        checked.append(view)
        g.shot(f"pseudo_{view}")

    def terms():
        g.start_relay(exits=True)
        app.start(env=PSEUDO)
        app.wait_for(name="⟦Terms of Use⟧", timeout=30)
        app.wait_for(name="⟦Accept and continue⟧", role="push button")
        gui.wait_until("the terms text", lambda: [t for t in app.texts() if t.startswith(terms_start)], 10)
        all_translated("terms")

    def ready():
        app.press("⟦Accept and continue⟧")
        app.wait_for(name="⟦Ready to connect⟧", timeout=40)
        gui.wait_until("the locations", lambda: _location_list(app, "⟦Random⟧"), 30)
        all_translated("ready")

    def connected():
        app.choose(_location_list(app, "⟦Random⟧"), PARIS)
        app.press("⟦Connect⟧", timeout=30)
        app.wait_for(name="⟦Disconnect⟧", role="push button", timeout=60)
        app.wait_for(name="203.0.113.22", timeout=30)
        app.wait_for(name="⟦Flag of France⟧")
        all_translated("connected")

    def menu_open():
        entries = _open_menu(app, "⟦Open menu⟧")
        if "⟦Preferences⟧" not in entries:
            raise GuiError(f"menu entries {entries!r}")
        all_translated("menu")
        _close_menu(app, "⟦Open menu⟧")

    def preferences():
        _choose_menu(app, "⟦Open menu⟧", "⟦Preferences⟧")
        app.wait_for(ident="preferences-dialog", timeout=10)
        app.wait_for(name="⟦Limit the sharing rate⟧")
        all_translated("preferences")
        app.press("⟦Close⟧")
        app.wait_gone(ident="preferences-dialog")

    def about():
        _choose_menu(app, "⟦Open menu⟧", "⟦About KorvelProxy⟧")
        app.wait_for(ident="about-version", timeout=10)
        all_translated("about")
        app.press("⟦Close⟧")
        app.wait_gone(ident="about-version")

    def every_view_was_checked():
        want = ["terms", "ready", "connected", "menu", "preferences", "about"]
        if checked != want:
            raise GuiError(f"views checked: {checked!r}, want {want!r}")

    return [terms, ready, connected, menu_open, preferences, about, every_view_was_checked]


def _german_numbers(work):
    """GERMAN with the numbers of a de_DE.UTF-8 locale built into work."""
    locales = os.path.join(work, "locales")
    os.makedirs(locales, exist_ok=True)
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")], check=True)
    return dict(GERMAN, LC_ALL="", LANG="C.UTF-8", LC_NUMERIC="de_DE.UTF-8", LOCPATH=locales)


def german_cases(g):
    app = g.app
    settings_file = os.path.join(os.environ["XDG_DATA_HOME"], "KorvelProxy", "settings.json")

    def terms():
        g.start_relay(exits=True)
        app.start(env=_german_numbers(g.work))
        app.wait_for(name="Nutzungsbedingungen", timeout=30)
        app.wait_for(pattern=r"^Bitte lesen Sie die Bedingungen\. Mit „Akzeptieren und fortfahren“")
        app.wait_for(name="Akzeptieren und fortfahren", role="push button")
        g.shot("de_terms")

    def ready():
        app.press("Akzeptieren und fortfahren")
        app.wait_for(name="Bereit zum Verbinden", timeout=40)
        app.wait_for(name="Nicht verbunden")
        app.wait_for(name="Community-Freigabe")
        gui.wait_until("the locations", lambda: _location_list(app, "Zufällig"), 30)
        g.shot("de_ready")

    def connected():
        app.choose(_location_list(app, "Zufällig"), PARIS)
        app.press("Verbinden", timeout=30)
        app.wait_for(name="Trennen", role="push button", timeout=60)
        app.wait_for(name="Verbindungsdauer")
        app.wait_for(name="Ihre IP-Adresse")
        app.wait_for(name="Flagge: France")
        g.shot("de_connected")

    def menu_open():
        entries = _open_menu(app, "Menü öffnen")
        want = ["Terminal-Einstellungen kopieren", "Einstellungen", "Nutzung", "Nutzungsbedingungen", "Datenschutzerklärung", "Haftungsausschluss",
                "Über KorvelProxy"]
        if entries != want:
            raise GuiError(f"menu entries {entries!r}, want {want!r}")
        g.shot("de_menu")
        _close_menu(app, "Menü öffnen")

    def preferences():
        _choose_menu(app, "Menü öffnen", "Einstellungen")
        app.wait_for(ident="preferences-dialog", timeout=10)
        app.wait_for(name="Freigaberate begrenzen")
        app.wait_for(name="KorvelProxy bei der Anmeldung starten")
        g.shot("de_preferences")
        # A rate with decimals: shown with a comma, read back from that
        # text as the same value, and kept as kbit/s.
        app.click(app.wait_for(role="check box", name="Freigaberate begrenzen"))
        spin = app.wait_for(role="spin button", name="Höchstrate der Freigabe in Mbit/s")
        spin.get_value_iface().set_current_value(8.25)
        gui.wait_until("the rate written with a comma", lambda: app.find(role="spin button", pattern=r"^8,25$"), 5)
        app.press("Schließen")
        app.wait_gone(ident="preferences-dialog")
        app.wait_for(name="Begrenzt auf 8,25 Mbit/s", timeout=10)

        def saved_rate():
            with open(settings_file) as f:
                return json.load(f).get("sharing_max_rate_kbps") == 8250

        gui.wait_until("8250 kbit/s in settings.json", saved_rate, 5)

    def about():
        _choose_menu(app, "Menü öffnen", "Über KorvelProxy")
        app.wait_for(ident="about-version", timeout=10)
        app.wait_for(name="Nach Updates suchen", role="push button")
        g.shot("de_about")
        app.press("Schließen")
        app.wait_gone(ident="about-version")

    def relay_offline():
        app.press("Trennen")
        app.wait_for(name="Bereit zum Verbinden", timeout=30)
        g.relay.stop()
        app.wait_for(name="KorvelProxy ist nicht erreichbar", timeout=40)
        # The countdown's plural forms, 12 down to 1.
        gui.wait_until("the countdown", lambda: app.read(r"^Neuer Versuch in \d+ Sekunden?$"), 10)
        g.shot("de_relay_offline")

    return [terms, ready, connected, menu_open, preferences, about, relay_offline]


# ---- the menu and the location list by their translated names


def _location_list(app, first_entry):
    for combo in app.find_all(role="combo box"):
        entries = app.combo_entries(combo)
        if entries and entries[0] == first_entry:
            return combo
    return None


def _open_menu(app, described):
    button = app.wait_for(role=("toggle button", "push button", "button"), described=described)
    app.click(button)
    items = gui.wait_until(
        "the menu's entries", lambda: app.find_all(role=("menu item", "check menu item", "radio menu item")), 10)
    return [gui.text_of(i) for i in items]


def _close_menu(app, described):
    app.key(0xFF1B)  # Escape
    try:
        app.wait_gone(role=("menu item",), timeout=3)
    except GuiError:
        app.click(app.wait_for(role=("toggle button", "push button", "button"), described=described))
        app.wait_gone(role=("menu item",), timeout=5)


def _choose_menu(app, described, entry):
    _open_menu(app, described)
    app.click(app.wait_for(name=entry, role=("menu item", "check menu item", "radio menu item")))

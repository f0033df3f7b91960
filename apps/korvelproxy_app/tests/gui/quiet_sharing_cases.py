"""GUI cases of quiet sharing and the month at a glance: quiet hours around
the present moment lower the real agent's -max-rate and the card says why
while Connect stays offered; Preferences' Quiet sharing group used with the
keyboard; Usage from the header menu over a planted history, in both styles
and in German."""

import datetime
import json
import os

import korvel_gui as gui
from korvel_gui import GuiError
from locale_cases import _german_numbers, _open_menu
from sharing_limits_cases import _agent_command_lines, _sensitive, _states
from style_cases import wait_style

from gi.repository import Atspi  # noqa: E402

KEY_SPACE, KEY_UP = 0x20, 0xFF52


def expect(condition, message):
    if not condition:
        raise GuiError(message)


def _agent_rate(app):
    """The -max-rate= of the app's one agent, None without one or without
    the argument."""
    lines = _agent_command_lines(app)
    if len(lines) != 1:
        return None
    rates = [a.split("=", 1)[1] for a in lines[0] if a.startswith("-max-rate=")]
    return rates[0] if rates else "unlimited"


def quiet_sharing_cases(g):
    app = g.app
    data = os.path.join(os.environ["XDG_DATA_HOME"], "KorvelProxy")
    os.makedirs(data, mode=0o700, exist_ok=True)
    now = datetime.datetime.now()
    # A window that holds now and ends two hours from now (possibly after
    # midnight), on the same local clock the app reads.
    start = (now - datetime.timedelta(hours=1)).strftime("%H:%M")
    end = (now + datetime.timedelta(hours=2)).strftime("%H:%M")
    today = datetime.date.today()

    def settings():
        with open(os.path.join(data, "settings.json")) as f:
            return json.load(f)

    def plant():
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"selected_location_key": "random", "resume_connection": False, "sharing_max_rate_kbps": 8000,
                       "sharing_quiet_rate_kbps": 500, "sharing_quiet_hours": {"from": start, "to": end}}, f)
        # Three weeks of figures, some days missing, as earlier runs left them.
        days = []
        for back in range(21, 0, -1):
            if back % 5 == 0:
                continue
            day = today - datetime.timedelta(days=back)
            days.append({"day": day.isoformat(), "shared": (back % 7 + 1) * 180_000_000,
                         "used": (back % 4 + 1) * 60_000_000})
        with open(os.path.join(data, "sharing-history.json"), "w") as f:
            json.dump({"version": 1, "days": days}, f)
        os.chmod(os.path.join(data, "sharing-history.json"), 0o600)

    def restart_with(env=None, **members):
        app.stop()
        gui.wait_until("no agent", lambda: not _agent_command_lines(app), 10)
        saved = settings()
        saved.update(members)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump(saved, f)
        app.start(env=env)

    def focus(node):
        expect(node.get_component_iface().grab_focus(), f"{gui.text_of(node)!r} took no focus")
        gui.wait_until("the keyboard focus", lambda: _states(node).contains(Atspi.StateType.FOCUSED), 5)

    def toggle_by_keyboard(name):
        check = app.wait_for(role="check box", name=name)
        before = _states(check).contains(Atspi.StateType.CHECKED)
        focus(check)
        app.key(KEY_SPACE)
        gui.wait_until(f"{name!r} toggled", lambda: _states(check).contains(Atspi.StateType.CHECKED) != before, 5)

    def quiet_hours_lower_the_agents_rate():
        plant()
        g.start_relay(exits=True)
        app.start()
        gui.accept_terms(app)
        app.wait_for(name="On", timeout=30)
        app.wait_for(name=f"Sharing slowly until {end} (quiet hours)", timeout=10)
        app.wait_for(name="Limited to 0.5 Mbit/s", timeout=5)
        gui.wait_until("an agent at the quiet rate", lambda: _agent_rate(app) == "500", 20)
        connect = app.wait_for(role="push button", name="Connect", timeout=30)
        gui.wait_until("Connect offered", lambda: _sensitive(connect), 10)
        app.wait_for(name="Ready to connect")
        g.shot("quiet_hours_card")

    def preferences_quiet_group_by_keyboard():
        app.choose_menu("Preferences")
        app.wait_for(role="dialog", name="Preferences")
        app.wait_for(name="Quiet sharing")
        for name in ("Quiet sharing rate in Mbit/s", "Quiet hours start, hour", "Quiet hours start, minute",
                     "Quiet hours end, hour", "Quiet hours end, minute"):
            app.wait_for(role="spin button", name=name)
        app.wait_for(role="check box", name="Share slowly on battery power")
        g.shot("preferences_quiet")
        # Up on the end's minute field: a new window, saved at once.
        minute = app.wait_for(role="spin button", name="Quiet hours end, minute")
        before = minute.get_value_iface().get_current_value()
        focus(minute)
        app.key(KEY_UP)
        gui.wait_until("the minute moved", lambda: minute.get_value_iface().get_current_value() != before, 5)
        gui.wait_until("the new end saved",
                       lambda: settings().get("sharing_quiet_hours", {}).get("to", end) != end, 5)
        # Quiet hours off: the agent goes back to the normal limit, once.
        toggle_by_keyboard("Share slowly during quiet hours")
        gui.wait_until("no quiet hours saved", lambda: "sharing_quiet_hours" not in settings(), 5)
        app.key(0xFF1B)
        app.wait_gone(role="dialog", name="Preferences", timeout=5)
        app.wait_for(name="Limited to 8 Mbit/s", timeout=5)
        expect(not app.read(r"^Sharing slowly"), "still quiet after the hours were switched off")
        gui.wait_until("an agent at the normal limit", lambda: _agent_rate(app) == "8000", 20)
        expect(settings().get("sharing_quiet_rate_kbps") == 500, f"settings.json holds {settings()!r}")

    def usage_dialog_from_the_menu():
        entries = app.open_menu()
        expect("Usage" in entries, f"menu entries {entries!r}")
        app.click(app.wait_for(name="Usage", role="menu item"))
        app.wait_for(role="dialog", name="Usage")
        app.wait_for(name="Usage of the last 30 days")
        app.wait_for(ident="usage-total-shared")
        app.wait_for(name="Figures by day")
        g.shot("usage_light")
        app.key(0xFF1B)
        app.wait_gone(role="dialog", name="Usage", timeout=5)

        # The dark style, as Preferences saves it (a tall Preferences may
        # scroll its Style out of reach of the accessibility tree).
        restart_with(style="dark")
        app.wait_for(name="On", timeout=30)
        app.choose_menu("Usage")
        app.wait_for(role="dialog", name="Usage")
        app.wait_for(name="Usage of the last 30 days")
        wait_style(g, "usage_dark", "dark")
        app.key(0xFF1B)
        app.wait_gone(role="dialog", name="Usage", timeout=5)

    def german_card_and_usage():
        restart_with(env=_german_numbers(g.work), sharing_quiet_hours={"from": start, "to": end}, style="light")
        app.wait_for(name="An", timeout=40)
        app.wait_for(name=f"Langsame Freigabe bis {end} Uhr (Ruhezeit)", timeout=10)
        app.wait_for(name="Begrenzt auf 0,5 Mbit/s", timeout=5)
        gui.wait_until("an agent at the quiet rate", lambda: _agent_rate(app) == "500", 20)
        g.shot("de_quiet_hours_card")
        entries = _open_menu(app, "Menü öffnen")
        expect("Nutzung" in entries, f"menu entries {entries!r}")
        app.click(app.wait_for(name="Nutzung", role="menu item"))
        app.wait_for(role="dialog", name="Nutzung")
        app.wait_for(name="Nutzung der letzten 30 Tage")
        g.shot("de_usage")
        app.key(0xFF1B)
        app.wait_gone(role="dialog", name="Nutzung", timeout=5)
        _open_menu(app, "Menü öffnen")
        app.click(app.wait_for(name="Einstellungen", role="menu item"))
        app.wait_for(role="dialog", name="Einstellungen")
        app.wait_for(name="Ruhige Freigabe")
        g.shot("de_preferences_quiet")
        app.key(0xFF1B)

    return [quiet_hours_lower_the_agents_rate, preferences_quiet_group_by_keyboard, usage_dialog_from_the_menu,
            german_card_and_usage]

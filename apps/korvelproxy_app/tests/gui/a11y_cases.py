"""GUI cases of keyboard and screen-reader use: the first run walked with the
keyboard alone (keys typed through the X server), the focus ring in the
screenshots, the Connect / Disconnect shortcut, and on every view the
accessibility tree a screen reader reads: every control has a name, every
figure is read as its text and is labelled by its caption. Registered in
gui_cases.GROUPS as the group "a11y"."""

import re

import korvel_gui as gui
from korvel_gui import GuiError

# Roles of what a person operates; each needs a name a screen reader says.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "text", "password text",
                 "entry", "combo box", "spin button", "menu item", "check menu item", "radio menu item"}
MENU_ITEM_ROLES = ("menu item", "check menu item", "radio menu item")
AMSTERDAM = "Amsterdam, Netherlands"
AMOUNT = r"^\d+(\.\d)? (B|kB|MB|GB)$"
# Captions and what the figures they name show while connected through the
# Amsterdam exit (and sharing).
CONNECTED_FIGURES = [
    ("Connected for", r"^\d{2,}:\d{2}:\d{2}$"),
    ("Received", AMOUNT),
    ("Sent", AMOUNT),
    ("Your IP", r"^203\.0\.113\.21$"),
    ("Location", f"^{re.escape(AMSTERDAM)}$"),
    ("Community sharing", r"^On$"),
    ("Carried for others", AMOUNT),
]


def expect(condition, message):
    if not condition:
        raise GuiError(message)


def _relation_targets(node, kind):
    for relation in node.get_relation_set():
        if relation.get_relation_type() == kind:
            return [relation.get_target(i) for i in range(relation.get_n_targets())]
    return []


def _menu_entries_of(node):
    """The entries of a button's or drop-down's menu, open or not."""
    out = []
    for child in gui._children(node):
        if child.get_role_name() in MENU_ITEM_ROLES:
            out.append(child)
        elif child.get_role_name() == "menu":
            out.extend(_menu_entries_of(child))
    return out


def expect_named_controls(app, view):
    """Fails on a control without a name in what shows, menus' entries
    included also while closed."""
    unnamed, seen = [], 0
    for node in app.visible():
        try:
            role = node.get_role_name()
            nodes = [node, *(_menu_entries_of(node) if role in ("toggle button", "combo box") else [])]
            for n in nodes:
                if n.get_role_name() in CONTROL_ROLES:
                    seen += 1
                    if not (n.get_name() or "").strip():
                        parent = n.get_parent()
                        unnamed.append(f"{n.get_role_name()} in {parent.get_role_name()} {gui.text_of(parent)!r}")
        except gui.GLib.Error:
            continue
    if unnamed:
        raise GuiError(f"{view}: controls without a name: {unnamed!r}")
    if not seen:
        raise GuiError(f"{view}: no controls at all in the tree; the window shows: {app.texts()!r}")


def expect_named_focus_stops(app, view, limit=30):
    """Tabs once round the window: every stop of the focus has a name (a
    drop-down's inner button is not among the tree's children, so only the
    focus finds it)."""
    stops = []
    for _ in range(limit):
        app.keys("Tab")
        node = gui.wait_until("a focused widget", app.focused, 3)
        if stops and node == stops[0]:
            break
        stops.append(node)
    else:
        raise GuiError(f"{view}: Tab did not come round in {limit} presses")
    unnamed = [f"{n.get_role_name()} after {gui.text_of(stops[i - 1])!r}" for i, n in enumerate(stops)
               if not (n.get_name() or "").strip()]
    if unnamed:
        raise GuiError(f"{view}: the focus reaches controls without a name: {unnamed!r}")


def expect_labelled_figure(app, caption, pattern):
    """The caption names a figure (label-for / labelled-by both ways) whose
    accessible name is the text it shows, matching the pattern."""
    Atspi = gui.Atspi
    captions = [n for n in app.find_all(role="label") if n.get_name() == caption]
    figures = []
    for node in captions:
        for target in _relation_targets(node, Atspi.RelationType.LABEL_FOR):
            if target.get_role_name() != "label":
                continue
            name, content = target.get_name() or "", gui._content(target)
            figures.append((name, content))
            back = [n.get_name() for n in _relation_targets(target, Atspi.RelationType.LABELLED_BY)]
            if name == content and re.search(pattern, name) and caption in back:
                return
    raise GuiError(f"no figure labelled {caption!r} read as its own text matching {pattern!r}: "
                   f"{len(captions)} such captions, their figures (name, text): {figures!r}")


def a11y_cases(g):
    app = g.app

    def terms_by_keyboard():
        g.start_relay(exits=True)
        app.start()
        app.wait_for(name="Accept and continue", role="push button", timeout=30)
        gui.wait_until("the terms text", lambda: [t for t in app.texts() if len(t) > 300], 10)
        expect_named_controls(app, "terms")
        app.focus_window()
        app.tab_to(role="scroll pane", name="Terms of Use")
        text = next(n for n in app.find_all(role="label") if len(gui._content(n)) > 300)

        def text_top():
            return text.get_component_iface().get_extents(gui.Atspi.CoordType.SCREEN).y

        top = text_top()
        app.keys("Down", "Down", "Down")
        gui.wait_until("the arrow keys to scroll the terms", lambda: text_top() < top, 5)
        app.keys("End")
        gui.wait_until("End to scroll to the end of the terms", lambda: text_top() < top - 300, 5)
        g.shot("keyboard_terms_box")
        app.tab_to(name="Accept and continue", role="push button")
        g.shot("keyboard_terms_accept")
        app.keys("Return")
        app.wait_for(name="Ready to connect", timeout=40)

    def location_and_connect_by_keyboard():
        combo = app.location_list(timeout=30)
        expect_named_controls(app, "ready")
        # The focus follows the page that replaced the focused one.
        try:
            gui.wait_until("the focus on the location list",
                           lambda: (f := app.focused()) is not None and f.get_name() == "Location", 5)
        except GuiError:
            focused = app.focused()
            raise GuiError(f"after the terms the focus is on {focused and focused.get_role_name()!r} "
                           f"{focused and focused.get_name()!r}, not on the location list") from None
        expect_named_focus_stops(app, "ready")
        app.tab_to(name="Location", role=("combo box", "toggle button"))
        entries = app.combo_entries(combo)
        app.keys("space")
        app.wait_for(name=entries[0], role=MENU_ITEM_ROLES, timeout=5)
        app.keys(*["Down"] * entries.index(AMSTERDAM), "Return")
        gui.wait_until(f"the list to show {AMSTERDAM!r}", lambda: app.combo_choice(combo) == AMSTERDAM, 10)
        button = app.tab_to(name="Connect", role="push button")
        tip = button.get_description()
        expect(tip == "Connect (Ctrl+K)", f"the Connect button's tooltip is {tip!r}")
        g.shot("keyboard_ready_connect")
        app.keys("Return")
        app.wait_for(name="Disconnect", role="push button", timeout=60)
        # The button is disabled while it works, which drops the focus; the
        # focus comes back to it.
        gui.wait_until("the focus back on the button", lambda: (f := app.focused()) and f.get_name() == "Disconnect", 5)
        app.wait_for(name=AMSTERDAM, role="label")
        app.wait_for(name="203.0.113.21", timeout=30)
        gui.wait_until("the received amount", lambda: app.find(ident="usage-received", pattern=AMOUNT), 15)
        for caption, pattern in CONNECTED_FIGURES:
            expect_labelled_figure(app, caption, pattern)
        expect_named_controls(app, "connected")
        expect_named_focus_stops(app, "connected")
        g.shot("keyboard_connected")

    def menu_and_about_by_keyboard():
        # The entries are in the tree while the menu is closed, the same as
        # when it opens.
        button = app.wait_for(role="toggle button", described="Open menu")
        closed = [gui.text_of(e) for e in _menu_entries_of(button) if e.get_role_name() in MENU_ITEM_ROLES]
        expect("About KorvelProxy" in closed, f"the closed menu holds {closed!r}")
        app.tab_to(role="toggle button", name="Open menu")
        g.shot("keyboard_menu_button")
        app.keys("space")
        app.wait_for(name="About KorvelProxy", role=MENU_ITEM_ROLES, timeout=5)
        shown = [gui.text_of(e) for e in app.find_all(role=MENU_ITEM_ROLES)]
        expect(shown == closed, f"the open menu shows {shown!r}, the closed one held {closed!r}")
        expect_named_controls(app, "menu open")
        g.shot("keyboard_menu_open")
        app.keys("Escape")
        app.wait_gone(role=MENU_ITEM_ROLES, timeout=5)
        app.keys("Return")
        app.tab_to(key="Down", name="About KorvelProxy", role=MENU_ITEM_ROLES, presses=8)
        app.keys("Return")
        app.wait_for(ident="about-version", timeout=10)
        gui.wait_until("the focus in the About dialog",
                       lambda: (f := app.focused()) and f.get_role_name() == "push button" and f, 5)
        expect_named_controls(app, "About dialog")
        expect_named_focus_stops(app, "About dialog")
        g.shot("keyboard_about")
        app.keys("Escape")
        app.wait_gone(ident="about-version", timeout=5)

    def shortcut_disconnects_and_connects():
        # Xvfb has no window manager to hand the input focus back.
        app.focus_window()
        app.keys("ctrl+k")
        app.wait_for(name="Ready to connect", timeout=30)
        button = app.wait_for(name="Connect", role="push button")
        expect(button.get_description() == "Connect (Ctrl+K)", f"tooltip {button.get_description()!r}")
        expect_named_controls(app, "disconnected")
        g.shot("keyboard_disconnected")
        app.keys("ctrl+k")
        button = app.wait_for(name="Disconnect", role="push button", timeout=60)
        expect(button.get_description() == "Disconnect (Ctrl+K)", f"tooltip {button.get_description()!r}")

    return [terms_by_keyboard, location_and_connect_by_keyboard, menu_and_about_by_keyboard,
            shortcut_disconnects_and_connects]


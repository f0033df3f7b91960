/*
 * Shows the logo, a pill with the relay's status and the menu button. HomeScreen calls refresh(),
 * which reads the controller, repaints the pill and goes on to _syncMenu(), where the menu is
 * rebuilt only if its entries differ from those shown. A picked entry reaches onMenu_ from an idle
 * callback, except the terminal settings, which are copied here.
 */
#include "src/screens/header.h"

#include "src/support/translation.h"

namespace korvel::app {

Header::Header(ScreenContext& context, std::function<void(MenuAction)> onMenu)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10),
      context_(context),
      onMenu_(std::move(onMenu)),
      pill_(Gtk::ORIENTATION_HORIZONTAL, 6) {
  AddClass(*this, "korvel-header");
  set_size_request(-1, 68);
  Identify(*this, "korvelproxy-logo", "KorvelProxy");

  auto* logo = Gtk::manage(new Gtk::Image());
  try {
    // Height 30 with width -1 keeps the logo's proportions. A file that fails to load costs only
    // the picture: the header is still built.
    logo->set(Gdk::Pixbuf::create_from_file(context_.assetsDir + "/logo_dark.png", -1, 30, true));
  } catch (const Glib::Error& e) {
    g_warning("logo: %s", e.what().c_str());
  }
  Identify(*logo, "korvelproxy-brand-image", "KorvelProxy VPN");
  logo->set_valign(Gtk::ALIGN_CENTER);
  pack_start(*logo, false, false);

  AddClass(pill_, "korvel-relay-pill");
  AddClass(dot_, "korvel-dot");
  dot_.set_text("\u25CF");
  pill_.pack_start(spinner_, false, false);
  pill_.pack_start(dot_, false, false);
  pill_.pack_start(pillText_, false, false);
  pill_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(pill_, false, false);

  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name("open-menu-symbolic", Gtk::ICON_SIZE_BUTTON);
  menuButton_.add(*icon);  // replaces the button's arrow
  menuButton_.set_relief(Gtk::RELIEF_NONE);
  menuButton_.set_tooltip_text(_("Open menu"));
  SetAccessibleName(menuButton_, _("Open menu"));
  menuButton_.set_valign(Gtk::ALIGN_CENTER);
  AddClass(menuButton_, "korvel-menu-button");
  AddClass(menu_, "korvel-menu");
  menu_.set_halign(Gtk::ALIGN_END);  // opens below the button, right edges aligned
  menuButton_.set_popup(menu_);
  // refresh() keeps the entries current; this catches a change that has not
  // been refreshed yet when the menu opens.
  menuButton_.signal_toggled().connect([this] {
    if (menuButton_.get_active()) _syncMenu();
  });
  pack_end(menuButton_, false, false);
  show_all();
  // From here on a parent's show_all() skips these two; it would otherwise show spinner and dot
  // together, while refresh() shows just one of them.
  spinner_.set_no_show_all(true);
  dot_.set_no_show_all(true);
}

void Header::refresh() {
  RelayPillForm form = relayPillForm(*context_.controller);
  bool checking = form == RelayPillForm::kChecking;
  spinner_.set_visible(checking);
  spinner_.setSpinning(checking);
  dot_.set_visible(!checking);
  SetText(pillText_, relayPillText(form));
  // Both classes are set on each refresh, so going from offline to ready drops one and adds the
  // other; while checking, the pill has neither.
  SetClass(pill_, "korvel-pill-offline", form == RelayPillForm::kOffline);
  SetClass(pill_, "korvel-pill-online", form == RelayPillForm::kAvailable || form == RelayPillForm::kReady);
  // Translators: the relay's status as a screen reader says it, "Relay: Ready".
  SetAccessibleName(pill_, FormatText(_("Relay: %s"), relayPillText(form)));
  _syncMenu();
}

void Header::_syncMenu() {
  std::vector<MenuAction> entries = menuEntries(*context_.controller);
  // The terminal settings mean something only while connected.
  std::vector<TerminalSetting> settings;
  const bool copy = RemoteControl::TerminalSettings(*context_.controller, &settings).status == 0;
  // refresh() runs every second while on screen; rebuilding each time would pull the entries out
  // from under a user who has the menu open.
  if (entries == shownEntries_ && copy == shownCopy_) return;
  shownEntries_ = entries;
  shownCopy_ = copy;
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);  // managed: removing frees them
  for (MenuAction action : entries) {
    // The copy entry sits just above Preferences, so a menu without Preferences has no copy entry
    // either, whatever the connection.
    if (action == MenuAction::kPreferences && copy) {
      auto* item = Gtk::manage(new Gtk::MenuItem(_("Copy terminal settings")));
      item->signal_activate().connect(sigc::track_obj([this] { _copyTerminalSettings(); }, *this));
      menu_.append(*item);
    }
    if (action == MenuAction::kAbout) menu_.append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
    auto* item = Gtk::manage(new Gtk::MenuItem(menuText(action)));
    // The action is captured by value, as the loop variable is gone when the entry is picked.
    // track_obj drops a waiting idle call if the header is destroyed first.
    item->signal_activate().connect([this, action] {
      // After the menu has closed, so dialogs get the focus.
      Glib::signal_idle().connect_once(sigc::track_obj([this, action] { onMenu_(action); }, *this));
    });
    menu_.append(*item);
  }
  menu_.show_all();
}

// The lines --print-env prints, for a terminal to paste.
void Header::_copyTerminalSettings() {
  std::vector<TerminalSetting> settings;
  // Read again at the click: the connection may have ended since the menu was built, and then the
  // clipboard keeps what it had.
  if (RemoteControl::TerminalSettings(*context_.controller, &settings).status != 0) return;
  Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text(exportLines(settings));
  if (context_.showMessage) context_.showMessage(_("Terminal settings copied. Paste them into a terminal."));
}

}  // namespace korvel::app

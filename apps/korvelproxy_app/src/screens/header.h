// The header: logo, relay pill and the menu button.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "src/remote/remote_control.h"
#include "src/screens/screen_logic.h"
#include "src/screens/widgets.h"

namespace korvel::app {

class Header : public Gtk::Box {
 public:
  Header(ScreenContext& context, std::function<void(MenuAction)> onMenu);
  void refresh();

 private:
  // Rebuilds the menu's entries when the state calls for others.
  void _syncMenu();
  void _copyTerminalSettings();

  ScreenContext& context_;
  std::function<void(MenuAction)> onMenu_;
  Gtk::Box pill_;
  ShownSpinner spinner_;
  Gtk::Label dot_;
  Gtk::Label pillText_;
  // The menu stays attached to its button, so its entries are in the
  // accessibility tree and the keyboard opens it like any menu button.
  Gtk::MenuButton menuButton_;
  Gtk::Menu menu_;
  std::vector<MenuAction> shownEntries_;
  bool shownCopy_ = false;
};

}  // namespace korvel::app

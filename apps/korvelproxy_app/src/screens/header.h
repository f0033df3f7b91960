// The header: logo, relay pill and the menu button.
#pragma once

#include <functional>
#include <memory>

#include "src/screens/screen_logic.h"
#include "src/screens/widgets.h"

namespace korvel::app {

class Header : public Gtk::Box {
 public:
  Header(ScreenContext& context, std::function<void(MenuAction)> onMenu);
  void refresh();

 private:
  void _openMenu();

  ScreenContext& context_;
  std::function<void(MenuAction)> onMenu_;
  Gtk::Box pill_;
  Gtk::Spinner spinner_;
  Gtk::Label dot_;
  Gtk::Label pillText_;
  Gtk::Button menuButton_;
  std::unique_ptr<Gtk::Menu> menu_;
};

}  // namespace korvel::app

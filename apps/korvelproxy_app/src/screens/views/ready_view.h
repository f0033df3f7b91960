// The ready view: error banner, connection card (pill, running time,
// location list, Connect / Disconnect) and network card.
#pragma once

#include <vector>

#include "src/screens/screen_logic.h"
#include "src/screens/views/sharing_card.h"
#include "src/screens/widgets.h"

namespace korvel::app {

class ConnectionCard : public Card {
 public:
  explicit ConnectionCard(ScreenContext& context);
  void refresh();

 private:
  void _rebuildLocations();

  ScreenContext& context_;
  ConnectionPill pill_;
  Gtk::Label* elapsedCaption_;
  Gtk::Label* elapsed_;
  // Received, sent and the current rate, while connected.
  Gtk::Box* usage_;
  Gtk::Label* received_;
  Gtk::Label* sent_;
  Gtk::Box* rateColumn_;
  Gtk::Label* rate_;
  Gtk::Label* title_;
  Gtk::ComboBoxText locations_;
  Gtk::Button* toggle_;
  // The keys behind the list's rows, in order (keys hold U+0000, so they do
  // not go into the combo box's ids).
  std::vector<std::string> keys_;
  std::string builtForKey_;
  std::size_t builtForCount_ = static_cast<std::size_t>(-1);
  bool filling_ = false;
};

class NetworkCard : public Card {
 public:
  explicit NetworkCard(ScreenContext& context);
  void refresh();

 private:
  ScreenContext& context_;
  Gtk::Label* checking_;
  Gtk::Box* rows_;
  DetailRow* ip_;
  DetailRow* location_;
  DetailRow* isp_;
  CountryFlag flag_;
};

class ReadyView : public View {
 public:
  explicit ReadyView(ScreenContext& context);
  void refresh() override;

 private:
  InlineAlert alert_;
  ConnectionCard connection_;
  NetworkCard network_;
  SharingCard sharing_;
};

}  // namespace korvel::app

// The ready view's small "Community sharing" card: whether this device
// shares, since when, how much it carried for others in this run and this
// budget month, and the person's limits or the pause they caused.
#pragma once

#include "src/screens/widgets.h"

namespace korvel::app {

class SharingCard : public Card {
 public:
  explicit SharingCard(ScreenContext& context);
  void refresh();

 private:
  ScreenContext& context_;
  Gtk::Box state_;
  Gtk::Label* stateText_;
  Gtk::Label* quiet_;
  Gtk::Label* limit_;
  Gtk::Label* wayOut_;
  DetailRow* since_;
  DetailRow* carried_;
  DetailRow* month_;
};

}  // namespace korvel::app

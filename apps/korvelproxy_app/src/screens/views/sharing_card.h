// The ready view's small "Community sharing" card: whether this device
// shares, since when, and how much it carried for others in this run.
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
  DetailRow* since_;
  DetailRow* carried_;
};

}  // namespace korvel::app

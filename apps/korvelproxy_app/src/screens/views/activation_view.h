// Activation by hand: try again, optionally with an invite code; or the
// device-blocked form when the relay banned this device.
#pragma once

#include "src/screens/widgets.h"

namespace korvel::app {

class ActivationView : public View {
 public:
  explicit ActivationView(ScreenContext& context);
  void refresh() override;
  // Leaving the view loses the typed code.
  void clearCode() { code_.set_text(""); }

 private:
  void _activate();

  Gtk::Label* title_;
  Gtk::Label* text_;
  Gtk::Box* field_;
  Gtk::Entry code_;
  Gtk::Label* error_;
  Gtk::Button* tryAgain_;
  Gtk::Button* checkAgain_;
  bool uppercasing_ = false;
};

}  // namespace korvel::app

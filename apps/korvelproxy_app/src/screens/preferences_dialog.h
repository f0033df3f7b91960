// Preferences: the person's limits on sharing and the desktop settings.
// Every change applies at once (the controller saves it and restarts the
// agent when its limits changed); "Close" or Escape ends the dialog.
#pragma once

#include <functional>

#include "src/screens/widgets.h"
#include "src/support/translation.h"

namespace korvel::app {

class PreferencesDialog : public Gtk::Dialog {
 public:
  PreferencesDialog(Gtk::Window* parent, ScreenContext& context, std::function<void()> onClosed);

 private:
  // The settings the controls show now.
  SharingSettings _sharingFromControls() const;
  DesktopSettings _desktopFromControls() const;
  void _sharingChanged();
  void _desktopChanged();
  void _syncSensitivity();

  ScreenContext& context_;
  std::function<void()> onClosed_;
  bool loading_ = true;
  Gtk::Grid grid_;
  Gtk::CheckButton limitRate_{_("Limit the sharing rate")};
  Gtk::SpinButton rate_;
  Gtk::CheckButton limitConnections_{_("Limit simultaneous connections")};
  Gtk::SpinButton connections_;
  Gtk::CheckButton limitBudget_{_("Limit sharing per month")};
  Gtk::SpinButton budget_;
  Gtk::Label resetLabel_{_("Budget starts again on day")};
  Gtk::SpinButton resetDay_;
  Gtk::CheckButton allowMetered_{_("Allow sharing on metered connections")};
  Gtk::Switch startAtLogin_;
  Gtk::ComboBoxText style_;
};

}  // namespace korvel::app

// Preferences: the person's limits on sharing, the desktop settings and the
// hosts reached directly while connected. Every setting but the last applies
// at once (the controller saves it and restarts the agent when its limits
// changed); the list of direct connections is saved with its button or on
// closing, and a list that cannot be used keeps the dialog open with the
// sentence that names the entry. "Close" or Escape ends the dialog.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/screens/widgets.h"
#include "src/support/translation.h"

namespace korvel::app {

class PreferencesDialog : public Gtk::Dialog {
 public:
  PreferencesDialog(Gtk::Window* parent, ScreenContext& context, std::function<void()> onClosed);

 private:
  // The scroller asks its content for a height without a width, which a
  // grid answers for its narrowest width, where the wrapped texts take more
  // lines. This one answers for the width it gets: its natural one.
  class SettingsGrid : public Gtk::Grid {
   protected:
    void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  };

  // The settings the controls show now.
  SharingSettings _sharingFromControls() const;
  DesktopSettings _desktopFromControls() const;
  void _sharingChanged();
  void _desktopChanged();
  void _syncSensitivity();
  // The typed list, one entry per line.
  std::vector<std::string> _bypassFromControls() const;
  // Saves a changed list; false (and the refusal shown) for one that cannot
  // be used.
  bool _saveBypass();
  void _bypassEdited();
  // Keeps the dialog inside the work area of the monitor it is on: the
  // settings scroll, the title and Close stay put.
  void _fitToWorkArea();
  // Scrolls the settings so that first to last shows.
  void _reveal(Gtk::Widget& first, Gtk::Widget& last);
  // After a refusal: the list, its sentence and Save in view once laid out.
  void _revealRefusal();

  ScreenContext& context_;
  std::function<void()> onClosed_;
  bool loading_ = true;
  bool revealRefusal_ = false;
  // The frame's size when the dialog was last kept inside the work area.
  std::pair<int, int> placedSize_{0, 0};
  Gtk::ScrolledWindow scroll_;
  Gtk::Viewport viewport_{scroll_.get_hadjustment(), scroll_.get_vadjustment()};
  SettingsGrid grid_;
  Gtk::CheckButton limitRate_{_("Limit the sharing rate")};
  Gtk::SpinButton rate_;
  Gtk::CheckButton limitConnections_{_("Limit simultaneous connections")};
  Gtk::SpinButton connections_;
  Gtk::CheckButton limitBudget_{_("Limit sharing per month")};
  Gtk::SpinButton budget_;
  Gtk::Label resetLabel_{_("Budget starts again on day")};
  Gtk::SpinButton resetDay_;
  Gtk::CheckButton allowMetered_{_("Allow sharing on metered connections")};
  Gtk::Expander quietSection_;
  std::vector<Gtk::Widget*> quietRows_;
  Gtk::Label quietRateLabel_{_("Quiet sharing _rate"), true};
  Gtk::SpinButton quietRate_;
  Gtk::CheckButton quietHoursOn_{_("Share slowly during quiet hours")};
  Gtk::Label fromLabel_{_("_From"), true};
  Gtk::Label toLabel_{_("_Until"), true};
  Gtk::SpinButton fromHour_, fromMinute_, toHour_, toMinute_;
  // Every number field of the dialog.
  std::array<Gtk::SpinButton*, 9> _spins() {
    return {&rate_, &connections_, &budget_, &resetDay_, &quietRate_, &fromHour_, &fromMinute_, &toHour_, &toMinute_};
  }
  Gtk::Label equalHint_;
  Gtk::CheckButton quietOnBattery_{_("Share slowly on battery power")};
  Gtk::Switch startAtLogin_;
  Gtk::ComboBoxText style_;
  // Folded unless the person has entries: the dialog stays as small as it was.
  Gtk::Expander bypassSection_;
  Gtk::Box bypassBox_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::ScrolledWindow bypassScroll_;
  Gtk::TextView bypass_;
  Gtk::Label bypassError_;
  Gtk::Button bypassSave_{_("Save list")};
};

}  // namespace korvel::app

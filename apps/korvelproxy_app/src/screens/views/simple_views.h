// The views without their own editing state: checking, relay offline, update
// required and blocked network.
#pragma once

#include "src/screens/widgets.h"

namespace korvel::app {

// A card with a spinner and "Checking your connection…".
class CheckingView : public View {
 public:
  explicit CheckingView(ScreenContext& context);
  void refresh() override {}
};

class RelayOfflineView : public View {
 public:
  explicit RelayOfflineView(ScreenContext& context);
  void refresh() override;

 private:
  ShownSpinner spinner_;
  Gtk::Label* status_;
  Gtk::Button* retry_;
  Gtk::Label* details_;
};

class UpdateRequiredView : public View {
 public:
  explicit UpdateRequiredView(ScreenContext& context);
  void refresh() override;

 private:
  Gtk::Label* error_;
  Gtk::ProgressBar progress_;
  Gtk::Button* action_;
  guint pulse_ = 0;
};

class BlockedNetworkView : public View {
 public:
  explicit BlockedNetworkView(ScreenContext& context);
  void refresh() override;

 private:
  Gtk::Button* check_;
  DetailRow* ip_;
  DetailRow* type_;
};

}  // namespace korvel::app

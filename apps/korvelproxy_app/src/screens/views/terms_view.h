// The terms of use, accepted once per device.
#pragma once

#include "src/screens/widgets.h"

namespace korvel::app {

class TermsView : public View {
 public:
  explicit TermsView(ScreenContext& context);
  ~TermsView() override;
  void refresh() override;

 private:
  Task<void> _load();
  Task<void> _continue();

  Gtk::Label* terms_;
  Gtk::Button* accept_;
  Gtk::Button* exit_;
  bool starting_ = false;
  bool loaded_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel::app

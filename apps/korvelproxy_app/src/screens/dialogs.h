// The About dialog and the update dialog.
#pragma once

#include <functional>

#include "src/screens/widgets.h"

namespace korvel::app {

// The app's dialog look: modal over parent (if any), fixed size, the
// theme's dialog class, the content spaced and framed.
void StyleDialog(Gtk::Dialog& dialog, Gtk::Window* parent);

// "About KorvelProxy": the version in bold, "Check for updates" and "Close".
// onClosed(true) after "Check for updates", else onClosed(false).
class AboutDialog : public Gtk::Dialog {
 public:
  AboutDialog(Gtk::Window* parent, const std::string& version, std::function<void(bool)> onClosed);

 private:
  std::function<void(bool)> onClosed_;
};

// An offered update: release notes, progress while installing, "Later" and
// "Download and install". Refreshed on every controller notification.
class UpdateDialog : public Gtk::Dialog {
 public:
  UpdateDialog(Gtk::Window* parent, ScreenContext& context, AppUpdate offer, std::function<void()> onClosed);
  ~UpdateDialog() override;
  void refresh();

 private:
  Task<void> _install();
  void _close();

  ScreenContext& context_;
  AppUpdate offer_;
  std::function<void()> onClosed_;
  Gtk::Label* notes_;
  Gtk::ProgressBar progress_;
  Gtk::Button* later_;
  Gtk::Button* install_;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel::app

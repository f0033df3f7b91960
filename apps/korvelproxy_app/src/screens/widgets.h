// Small pieces shared by the views: card, inline alert, pills, flag, numbered
// step and label/value rows, plus the context every view refreshes from.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "src/controllers/app_controller.h"
#include "src/screens/screen_logic.h"

namespace korvel::app {

// What the views read and the screen-level actions they may start.
struct ScreenContext {
  std::shared_ptr<AppController> controller;
  std::string assetsDir;  // the bundle's data/assets
  std::function<void()> checkForUpdates;  // the user's update check
  std::function<void()> toggleConnection;  // Connect / Disconnect, sharing first
  std::function<void(const std::string&)> showMessage;
  // The window's keyboard shortcuts; a widget's shortcut works only while
  // the widget shows and is enabled.
  Glib::RefPtr<Gtk::AccelGroup> shortcuts = Gtk::AccelGroup::create();
};

// A view that refreshes its widgets from the context; built once.
class View : public Gtk::Box {
 public:
  explicit View(ScreenContext& context) : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 14), context_(context) {}
  virtual void refresh() = 0;

 protected:
  // Operations go through the controller; its state is read through state().
  AppController& controller() { return *context_.controller; }
  ScreenContext& context_;
};

// Helpers that create managed widgets with the theme's classes.
Gtk::Label* MakeLabel(const std::string& text, const char* cssClass = nullptr, bool wrap = true);
Gtk::Button* MakeButton(const std::string& text, const char* cssClass);
void AddClass(Gtk::Widget& widget, const char* cssClass);
void SetClass(Gtk::Widget& widget, const char* cssClass, bool on);
// The widget name and the accessible id, for automation; the accessible name
// only when given, so a label that shows a value is read as its text.
void Identify(Gtk::Widget& widget, const char* id, const std::string& accessibleName = "");
void SetAccessibleName(Gtk::Widget& widget, const std::string& name);
// A drop-down's accessible name, also on its inner button: that button takes
// the keyboard focus, so a screen reader announces it.
void SetDropDownName(Gtk::ComboBox& dropDown, const std::string& name);
// Ties a caption to the widget it names (labelled-by and label-for), so a
// screen reader says what a figure is while the figure keeps its own text.
void LabelFor(Gtk::Label& caption, Gtk::Widget& target);
// Sets a label's text only when it differs (no needless relayout).
void SetText(Gtk::Label& label, const std::string& text);
void SetText(Gtk::Button& button, const std::string& text);

// A spinner that turns only while it is on screen: a turning one on a hidden
// page or in a hidden window would keep the window's frame clock running.
class ShownSpinner : public Gtk::Spinner {
 public:
  void setSpinning(bool on);

 protected:
  void on_map() override;
  void on_unmap() override;

 private:
  bool spinning_ = false;
};

// White rounded card with a thin border.
class Card : public Gtk::Box {
 public:
  Card();
};

// Error banner with a close button.
class InlineAlert : public Gtk::Box {
 public:
  explicit InlineAlert(std::function<void()> onClose);
  void set(const std::optional<std::string>& message);

 private:
  Gtk::Label* text_;
};

// The pill over the connection card: "Connected" with a check mark on green,
// "Reconnecting…" while a dropped connection heals, else "Not connected",
// both on grey.
class ConnectionPill : public Gtk::Box {
 public:
  ConnectionPill();
  void set(ConnectionPillForm form);

 private:
  Gtk::Label* mark_;
  Gtk::Label* text_;
};

// A label and a value side by side; the label names the value.
class DetailRow : public Gtk::Box {
 public:
  DetailRow(const std::string& label, const char* cssClass = "korvel-detail-row");
  void setValue(const std::string& value);

 private:
  Gtk::Label* value_;
};

// A numbered circle and a text.
class NumberedStep : public Gtk::Box {
 public:
  NumberedStep(int number, const std::string& text);
};

// A country's flag from the assets, in a small rounded frame; hidden when
// there is no image for the code.
class CountryFlag : public Gtk::Frame {
 public:
  explicit CountryFlag(std::string assetsDir);
  void set(const std::string& countryCode, const std::string& countryName);

 private:
  std::string assetsDir_;
  std::string shownCode_;
  Gtk::Image image_;
};

}  // namespace korvel::app

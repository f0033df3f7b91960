/*
 * Implements the shared widget helpers and the small composite widgets the views are built from.
 * The setters compare before they write, so a view can run its whole refresh() often without
 * causing needless restyling, relayout or accessibility events. Composite widgets build their
 * children in the constructor and then change only through their set methods. Children made by
 * MakeLabel() and MakeButton() are managed, so the container they are packed into owns them and
 * the stored raw pointers are valid only as long as it lives.
 */
#include "src/screens/widgets.h"

#include <glib/gstdio.h>

#include <algorithm>

#include "src/support/translation.h"

namespace korvel::app {

void AddClass(Gtk::Widget& widget, const char* cssClass) {
  // Null means no class, which is MakeLabel()'s default. SetClass() has no such check and needs a
  // real name.
  if (cssClass) widget.get_style_context()->add_class(cssClass);
}

void SetClass(Gtk::Widget& widget, const char* cssClass, bool on) {
  auto style = widget.get_style_context();
  if (on && !style->has_class(cssClass)) style->add_class(cssClass);
  if (!on && style->has_class(cssClass)) style->remove_class(cssClass);
}

void SetAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible()) {
    if (accessible->get_name() != name) accessible->set_name(name);
  }
}

void Identify(Gtk::Widget& widget, const char* id, const std::string& accessibleName) {
  widget.set_name(id);
  // The accessible id goes through the C call, while the name is set only when one is given,
  // leaving a label's own text to be read out otherwise.
  if (auto accessible = widget.get_accessible()) {
    atk_object_set_accessible_id(accessible->gobj(), id);
    if (!accessibleName.empty()) accessible->set_name(accessibleName);
  }
}

namespace {

// Names every toggle button among the widget's children, internal ones too.
void NameInnerButtons(GtkWidget* widget, gpointer name) {
  if (GTK_IS_TOGGLE_BUTTON(widget)) {
    atk_object_set_name(gtk_widget_get_accessible(widget), static_cast<const std::string*>(name)->c_str());
  } else if (GTK_IS_CONTAINER(widget)) {
    // forall also visits a container's internal children, which foreach would skip; the combo
    // box's button is one of those. The walk does not go below a toggle button once it is found.
    gtk_container_forall(GTK_CONTAINER(widget), NameInnerButtons, name);
  }
}

}  // namespace

void SetDropDownName(Gtk::ComboBox& dropDown, const std::string& name) {
  SetAccessibleName(dropDown, name);
  // The cast only fits the callback's gpointer parameter: NameInnerButtons() reads the string, and
  // the walk ends before this call returns, so the reference stays valid.
  gtk_container_forall(GTK_CONTAINER(dropDown.gobj()), NameInnerButtons, const_cast<std::string*>(&name));
}

void LabelFor(Gtk::Label& caption, Gtk::Widget& target) {
  auto captionAccessible = caption.get_accessible();
  auto targetAccessible = target.get_accessible();
  // A widget without an accessible object is left unlinked. Both directions are added below
  // because ATK records a relation only on the object it is given.
  if (!captionAccessible || !targetAccessible) return;
  atk_object_add_relationship(captionAccessible->gobj(), ATK_RELATION_LABEL_FOR, targetAccessible->gobj());
  atk_object_add_relationship(targetAccessible->gobj(), ATK_RELATION_LABELLED_BY, captionAccessible->gobj());
}

void SetText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
}

void SetText(Gtk::Button& button, const std::string& text) {
  if (button.get_label() != text) button.set_label(text);
}

Gtk::Label* MakeLabel(const std::string& text, const char* cssClass, bool wrap) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  if (wrap) {
    label->set_line_wrap(true);
    label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    // Caps the natural width at about 30 characters; without it a long sentence would ask for one
    // wide line and stretch the window instead of wrapping.
    label->set_max_width_chars(30);
  }
  AddClass(*label, cssClass);
  return label;
}

Gtk::Button* MakeButton(const std::string& text, const char* cssClass) {
  auto* button = Gtk::manage(new Gtk::Button(text));
  AddClass(*button, cssClass);
  return button;
}

void ShownSpinner::setSpinning(bool on) {
  // The wish is remembered even when the spinner is not mapped. setSpinning(true) on a hidden page
  // stores true and stays still, and on_map() starts the turning later.
  spinning_ = on;
  if (on && get_mapped()) {
    start();
  } else {
    stop();
  }
}

void ShownSpinner::on_map() {
  Gtk::Spinner::on_map();
  if (spinning_) start();
}

void ShownSpinner::on_unmap() {
  // Stops the animation but leaves spinning_ alone, so the spinner resumes when it is mapped
  // again.
  stop();
  Gtk::Spinner::on_unmap();
}

Card::Card() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) { AddClass(*this, "korvel-card"); }

InlineAlert::InlineAlert(std::function<void()> onClose) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8) {
  AddClass(*this, "korvel-alert");
  text_ = MakeLabel("", "korvel-alert-text");
  text_->set_hexpand(true);
  pack_start(*text_, true, true);
  auto* close = Gtk::manage(new Gtk::Button());
  close->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close->set_relief(Gtk::RELIEF_NONE);
  close->set_valign(Gtk::ALIGN_START);
  close->set_tooltip_text(_("Dismiss"));
  SetAccessibleName(*close, _("Dismiss"));
  // Closing only calls onClose; the banner does not hide itself. The owner has to clear its
  // message and call set() with nothing.
  close->signal_clicked().connect(std::move(onClose));
  pack_end(*close, false, false);
  show_all();
}

void InlineAlert::set(const std::optional<std::string>& message) {
  set_visible(message.has_value());
  if (message) SetText(*text_, *message);
}

ConnectionPill::ConnectionPill() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6) {
  AddClass(*this, "korvel-pill");
  mark_ = MakeLabel("", "korvel-pill-mark", false);
  text_ = MakeLabel("", "korvel-pill-text", false);
  pack_start(*mark_, false, false);
  pack_start(*text_, false, false);
  set_halign(Gtk::ALIGN_START);
  show_all();
  set(ConnectionPillForm::kNotConnected);
}

void ConnectionPill::set(ConnectionPillForm form) {
  const bool on = form == ConnectionPillForm::kConnected;
  SetText(*mark_, on ? "\u2713" : form == ConnectionPillForm::kReconnecting ? "\u21BB" : "\u25CB");
  SetText(*text_, connectionPillText(form));
  SetClass(*this, "korvel-pill-on", on);
  SetClass(*this, "korvel-pill-off", !on);
}

DetailRow::DetailRow(const std::string& label, const char* cssClass) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
  AddClass(*this, cssClass);
  auto* name = MakeLabel(label, "korvel-detail-label", false);
  value_ = MakeLabel("", "korvel-detail-value", true);
  value_->set_xalign(1);
  value_->set_hexpand(true);
  value_->set_selectable(true);
  // Must follow set_selectable(), which makes a label focusable. The value can still be selected
  // with the mouse but is no stop for the Tab key.
  value_->set_can_focus(false);
  LabelFor(*name, *value_);
  pack_start(*name, false, false);
  pack_end(*value_, true, true);
  show_all();
}

void DetailRow::setValue(const std::string& value) { SetText(*value_, value); }

NumberedStep::NumberedStep(int number, const std::string& text) : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12) {
  auto* circle = MakeLabel(std::to_string(number), "korvel-step-number", false);
  circle->set_xalign(0.5);
  circle->set_valign(Gtk::ALIGN_START);
  auto* body = MakeLabel(text, "korvel-body");
  body->set_hexpand(true);
  pack_start(*circle, false, false);
  pack_start(*body, true, true);
  show_all();
}

CountryFlag::CountryFlag(std::string assetsDir) : assetsDir_(std::move(assetsDir)) {
  AddClass(*this, "korvel-flag");
  set_shadow_type(Gtk::SHADOW_NONE);
  set_valign(Gtk::ALIGN_START);
  add(image_);
  image_.show();
  Identify(image_, "country-flag");
  // Keeps a parent's show_all() from revealing an empty frame. Since show_all() then skips the
  // frame's child too, image_ is shown by itself above.
  set_no_show_all(true);
  hide();
}

void CountryFlag::set(const std::string& countryCode, const std::string& countryName) {
  std::string code = countryCode;
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
  // The file is looked up only when the code changes, and a code without an image is remembered as
  // well. "DE" becomes "de" and reads flags/de.png; a following "de" skips the lookup. An empty
  // first code equals the initial shownCode_, so the frame stays hidden.
  if (code != shownCode_) {
    shownCode_ = code;
    std::string path = assetsDir_ + "/flags/" + code + ".png";
    // A code with a slash or a dot is refused before the path is used, so it cannot lead out of
    // the flags folder.
    bool exists = !code.empty() && code.find('/') == std::string::npos && code.find('.') == std::string::npos &&
                  g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
    if (exists) {
      try {
        image_.set(Gdk::Pixbuf::create_from_file(path, 32, 22, true));
      } catch (const Glib::Error&) {
        exists = false;
      }
    }
    set_visible(exists);
  }
  // Outside the code check, because the country's name can change while its code stays the same.
  SetAccessibleName(image_, countryName.empty() ? "" : FormatText(_("Flag of %s"), countryName.c_str()));
}

}  // namespace korvel::app

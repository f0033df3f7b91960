// Translation in the app library: GLib's macros for the app's text domain
// (_(), N_(), C_(), NC_(), g_dngettext(GETTEXT_PACKAGE, ...)) and helpers for
// texts put together at run time.
#pragma once

#include <glib/gi18n-lib.h>

#include <string>

namespace korvel::app {

// A text known only at run time: a sentence marked with N_() where it is
// defined, or one the relay words in English itself. The user's language
// when the catalogue has it, else unchanged ("" stays "").
std::string TranslateText(const std::string& text);

// printf into a string, for translated format strings: translators get the
// whole sentence and may reorder its values ("%2$s ... %1$s").
std::string FormatText(const char* format, ...) G_GNUC_PRINTF(1, 2);

}  // namespace korvel::app

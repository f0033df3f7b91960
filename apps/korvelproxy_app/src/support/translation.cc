/*
 * Looks up run-time texts in the app's gettext catalogue and formats printf-style texts into
 * strings, with an empty string when formatting yields null.
 */
#include "src/support/translation.h"

#include <cstdarg>

namespace korvel::app {

std::string TranslateText(const std::string& text) {
  // gettext maps "" to the catalogue's header.
  if (text.empty()) return text;
  return g_dgettext(GETTEXT_PACKAGE, text.c_str());
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar* text = g_strdup_vprintf(format, args);
  va_end(args);
  return text ? text : "";
}

}  // namespace korvel::app

/*
 * Chooses the catalogue directory by testing whether data/locale exists under the bundle, then
 * points gettext's domain at it.
 */
#include "embedder/i18n.h"

#include <glib.h>
#include <libintl.h>

#include "embedder/bundle_dir.h"

namespace korvel::embedder {

std::string LocaleDirectory(const std::string& bundleDirectory) {
  const std::string top = bundleDirectory.empty() ? "." : bundleDirectory;
  g_autofree gchar* bundled = g_build_filename(top.c_str(), "data", "locale", nullptr);
  if (g_file_test(bundled, G_FILE_TEST_IS_DIR)) return bundled;
  // For a bundle in /usr/lib/korvelproxy the two ".." steps lead to /usr, giving /usr/share/locale
  // once canonicalized; that directory is not tested for existence.
  g_autofree gchar* installed = g_build_filename(top.c_str(), "..", "..", "share", "locale", nullptr);
  g_autofree gchar* canonical = g_canonicalize_filename(installed, nullptr);
  return canonical;
}

void BindTextDomain() {
  const std::string dir = LocaleDirectory(BundleDirectory());
  bindtextdomain(GETTEXT_PACKAGE, dir.c_str());
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
}

}  // namespace korvel::embedder

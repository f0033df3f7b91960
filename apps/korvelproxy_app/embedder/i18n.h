// The app's text domain: the shell, the tray and the app library translate
// through it. Catalogues ship in the bundle's data/locale; an installed
// package keeps them where the system's are, in the prefix's share/locale.
#pragma once

#include <string>

namespace korvel::embedder {

// The bundle's data/locale when it holds catalogues, else share/locale of
// the prefix the bundle is installed under (<prefix>/lib/korvelproxy).
std::string LocaleDirectory(const std::string& bundleDirectory);

// Binds the app's domain to LocaleDirectory() of the running program, with
// UTF-8 texts whatever the locale's own encoding.
void BindTextDomain();

}  // namespace korvel::embedder

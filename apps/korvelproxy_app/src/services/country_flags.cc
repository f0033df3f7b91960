#include "src/services/country_flags.h"

#include <glib.h>

namespace korvel::app {

std::string countryFlagAsset(std::string_view countryCode) {
  std::string name;
  name.reserve(countryCode.size());
  for (char c : countryCode) {
    char lower = g_ascii_tolower(c);
    // The code comes from the relay: it names a file and must not leave the
    // flags folder.
    name += g_ascii_isalnum(lower) ? lower : '_';
  }
  return "assets/flags/" + name + ".png";
}

}  // namespace korvel::app

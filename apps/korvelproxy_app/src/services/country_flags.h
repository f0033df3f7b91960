// Names of the country flag pictures among the app's assets.
#pragma once

#include <string>
#include <string_view>

namespace korvel::app {

// "assets/flags/<code in lower case>.png".
std::string countryFlagAsset(std::string_view countryCode);

}  // namespace korvel::app

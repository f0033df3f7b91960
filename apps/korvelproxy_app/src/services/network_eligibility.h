// Whether this computer's network may use and share the service: a home or
// mobile connection, not a VPN, proxy or data centre.
#pragma once

#include <string>

#include "src/support/json_decode.h"
#include "src/support/translation.h"

namespace korvel::app {

struct NetworkEligibility {
  // In English, as the relay words it too; the screens translate it.
  static constexpr const char* kRefusal =
      N_("Please use a home or mobile network. VPNs and data centers are not allowed.");

  bool eligible = false;
  std::string publicIp;
  std::string connectionType = N_("Unknown");
  std::string reason = kRefusal;
  std::string isp;
  std::string country;
  std::string countryCode;
  std::string city;

  // Not eligible, no address, "Unknown": the verdict when a lookup gives
  // nothing usable.
  static NetworkEligibility defaultVerdict() { return {}; }
  // From the geolocation service's answer; a "status" other than "success"
  // gives the default verdict. Fails on a value of the wrong type.
  static NetworkEligibility fromIpApi(const Json& object);
  // From the relay's answer; location fields stay empty.
  static NetworkEligibility fromJson(const Json& object);
  NetworkEligibility withLocation(std::string city, std::string country, std::string countryCode) const;

  bool operator==(const NetworkEligibility&) const = default;
};

}  // namespace korvel::app

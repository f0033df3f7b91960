// Records decoded from the relay's answers. Decoding is lenient for absence
// and strict for type: a value of the wrong JSON type fails the whole record.
#pragma once

#include <cstdint>
#include <string>

#include "src/support/json_decode.h"

namespace korvel::app {

// One exit offered by the relay.
struct ExitNode {
  std::string country;  // upper-cased
  std::string countryName;
  std::string city;
  std::string locationLabel;

  static ExitNode fromJson(const Json& object);
  bool operator==(const ExitNode&) const = default;
};

// One selectable location, built by the controller from the exit nodes.
struct ExitLocation {
  std::string country;
  std::string city;
  std::string label;
  bool operator==(const ExitLocation&) const = default;
};

struct CommunityStatus {
  std::string requiredConsentVersion;
  bool consentAccepted = false;
  bool sharingActive = false;
  int64_t maxConnections = 0;

  static CommunityStatus fromJson(const Json& object);
  bool operator==(const CommunityStatus&) const = default;
};

// Both tokens are non-empty.
struct DeviceRegistration {
  std::string consumerToken;
  std::string contributorToken;
};

}  // namespace korvel::app

/*
 * Turns the relay's JSON objects for an exit and for the community status into plain structs. Both
 * readers first require an object, then check the types of optional fields, and only then copy
 * values, so a field the app does not keep is still checked.
 */
#include "src/models/exit_node.h"

#include <glib.h>

namespace korvel::app {

ExitNode ExitNode::fromJson(const Json& object) {
  RequireObject(object, "An exit");
  // Checked for type only; the app keeps none of them.
  for (const char* key : {"id", "name"}) CheckOptionalType(object, key, JsonType::kString);
  for (const char* key : {"active_sessions", "bytes_to_internet", "bytes_from_internet", "max_connections"}) {
    CheckOptionalType(object, key, JsonType::kNumber);
  }
  for (const char* key : {"geo_verified", "managed"}) CheckOptionalType(object, key, JsonType::kBoolean);

  ExitNode node;
  std::string country = OptionalString(object, "country");
  // Upper-cased so that "de" and "DE" give the same country. GLib allocates the result; g_autofree
  // releases it on return, after node.country has its own copy.
  g_autofree char* upper = g_utf8_strup(country.c_str(), static_cast<gssize>(country.size()));
  node.country = upper ? upper : country;
  node.countryName = OptionalString(object, "country_name");
  node.city = OptionalString(object, "city");
  node.locationLabel = OptionalString(object, "location_label");
  return node;
}

CommunityStatus CommunityStatus::fromJson(const Json& object) {
  RequireObject(object, "The community status");
  for (const char* key : {"consent_accepted", "sharing_active"}) CheckOptionalType(object, key, JsonType::kBoolean);
  CommunityStatus s;
  s.requiredConsentVersion = OptionalString(object, "required_consent_version");
  s.consentAccepted = IsJsonTrue(object, "consent_accepted");
  s.sharingActive = IsJsonTrue(object, "sharing_active");
  s.maxConnections = OptionalInt(object, "max_connections");
  return s;
}

}  // namespace korvel::app

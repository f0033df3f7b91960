/*
 * Builds a network verdict from two kinds of JSON answer. In the first the verdict is worked out
 * here from the proxy, hosting and mobile flags; the second already carries it, so its fields are
 * taken over. As the second leaves the location empty, withLocation can supply one afterwards.
 */
#include "src/services/network_eligibility.h"

namespace korvel::app {

NetworkEligibility NetworkEligibility::fromIpApi(const Json& object) {
  RequireObject(object, "The network lookup");
  if (!object.contains("status") || object["status"] != "success") return defaultVerdict();
  bool proxy = IsJsonTrue(object, "proxy");
  bool hosting = IsJsonTrue(object, "hosting");
  bool mobile = IsJsonTrue(object, "mobile");
  NetworkEligibility v;
  // Mobile does not refuse a network. The label tests hosting first, then proxy, then mobile: a
  // network flagged as both hosting and proxy reads "Data center".
  v.eligible = !proxy && !hosting;
  // The classification stays in English, as the relay sends its own; the
  // screens translate it.
  v.connectionType = hosting ? N_("Data center") : proxy ? N_("Proxy") : mobile ? N_("Mobile") : N_("Residential");
  // A new value starts with the refusal as its reason, so an eligible one has to clear it.
  v.reason = v.eligible ? "" : kRefusal;
  v.publicIp = OptionalString(object, "query");
  v.isp = OptionalString(object, "isp");
  v.country = OptionalString(object, "country");
  v.countryCode = OptionalString(object, "countryCode");
  v.city = OptionalString(object, "city");
  return v;
}

NetworkEligibility NetworkEligibility::fromJson(const Json& object) {
  RequireObject(object, "The network verdict");
  NetworkEligibility v;
  v.eligible = IsJsonTrue(object, "eligible");
  v.publicIp = OptionalString(object, "public_ip");
  v.connectionType = OptionalString(object, "connection_type");
  v.reason = OptionalString(object, "reason");
  v.isp = OptionalString(object, "isp");
  v.country.clear();
  v.countryCode.clear();
  v.city.clear();
  return v;
}

NetworkEligibility NetworkEligibility::withLocation(std::string city, std::string country,
                                                    std::string countryCode) const {
  NetworkEligibility v = *this;
  v.city = std::move(city);
  v.country = std::move(country);
  v.countryCode = std::move(countryCode);
  return v;
}

}  // namespace korvel::app

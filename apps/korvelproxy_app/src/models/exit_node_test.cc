/*
 * Checks how JSON answers turn into exit nodes, community status and network verdicts, feeding
 * literal text through Json::parse into the static decoders. Records are compared whole through
 * their defaulted equality, while the verdicts are mostly checked field by field. Bad input has to
 * surface as AppError, and the status cases also pin its kind to kType.
 */
#include "src/models/exit_node.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "src/services/network_eligibility.h"
#include "src/support/app_error.h"

namespace korvel::app {
namespace {

TEST(RecordsTest, ExitNodeDecoding) {
  // The lower-case code comes out as DE, and the null city becomes an empty string just as the
  // absent location label does. id, max_connections and geo_verified have no field in ExitNode,
  // yet the cases below show that their types still count.
  ExitNode n = ExitNode::fromJson(Json::parse(
      R"({"country": "de", "country_name": "Germany", "city": null, "id": "x", "max_connections": 4,
          "geo_verified": true, "managed": null, "unknown": [1]})"));
  EXPECT_EQ(n, (ExitNode{"DE", "Germany", "", ""}));
  // The last case is valid JSON but a bare string, so the decoder must reject a non-object as well
  // as wrongly typed fields.
  for (const char* bad : {R"({"max_connections": "4"})", R"({"id": 1})", R"({"geo_verified": "yes"})",
                          R"({"country": 49})", R"("DE")"}) {
    EXPECT_THROW(ExitNode::fromJson(Json::parse(bad)), AppError) << bad;
  }
}

TEST(RecordsTest, CommunityStatusIsLenientForAbsenceAndStrictForType) {
  struct Case {
    const char* json;
    std::optional<CommunityStatus> decoded;  // none: a type error
  };
  // Numbers lose their fraction toward zero, so 12.7 becomes 12 and -3.9 becomes -3, where
  // rounding down would give -4. A negative count is kept, not clamped.
  const std::vector<Case> cases = {
      {R"({"required_consent_version": "community-free-v2", "consent_accepted": true, "sharing_active": true,
           "max_connections": 12.7})",
       CommunityStatus{"community-free-v2", true, true, 12}},
      {R"({"consent_accepted": false, "sharing_active": null, "max_connections": -3.9})",
       CommunityStatus{"", false, false, -3}},
      {"{}", CommunityStatus{}},
      {R"({"consent_accepted": "true"})", std::nullopt},
      {R"({"sharing_active": 1})", std::nullopt},
      {R"({"sharing_active": {}})", std::nullopt},
      {R"({"consent_accepted": true, "sharing_active": [true]})", std::nullopt},
      {R"({"max_connections": "12"})", std::nullopt},
      {R"({"required_consent_version": 2})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.decoded) {
      EXPECT_EQ(CommunityStatus::fromJson(Json::parse(c.json)), *c.decoded);
      continue;
    }
    try {
      CommunityStatus::fromJson(Json::parse(c.json));
      // Reached only if fromJson returned, which for these cases is itself the failure.
      ADD_FAILURE() << "decoded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kType) << e.what();
    }
  }
}

TEST(RecordsTest, NetworkEligibilityFromTheGeolocationService) {
  const std::string base = R"("status": "success", "query": "203.0.113.7", "isp": "Home ISP", "country": "Germany",
                              "countryCode": "DE", "city": "Berlin")";
  struct Case {
    std::string flags;
    bool eligible;
    const char* type;
  };
  // Hosting outranks proxy, and proxy outranks mobile: with proxy and mobile both true the verdict
  // is Proxy and not eligible. The last case gives the flag as a string, which does not count as
  // set and raises no error.
  for (const Case& c : {Case{R"("proxy": true, "mobile": true)", false, "Proxy"},
                        Case{R"("hosting": true, "proxy": true)", false, "Data center"},
                        Case{R"("mobile": true)", true, "Mobile"},
                        Case{R"("mobile": false, "proxy": false, "hosting": false)", true, "Residential"},
                        Case{R"("proxy": "true")", true, "Residential"}}) {
    Json j = Json::parse("{" + base + ", " + c.flags + "}");
    NetworkEligibility v = NetworkEligibility::fromIpApi(j);
    EXPECT_EQ(v.eligible, c.eligible) << c.flags;
    EXPECT_EQ(v.connectionType, c.type) << c.flags;
    EXPECT_EQ(v.reason, c.eligible ? "" : NetworkEligibility::kRefusal) << c.flags;
    EXPECT_EQ(v.publicIp, "203.0.113.7");
    EXPECT_EQ(v.city, "Berlin");
    EXPECT_EQ(v.countryCode, "DE");
  }
  // A failed lookup yields the default verdict as a whole, so the address in query is dropped.
  EXPECT_EQ(NetworkEligibility::fromIpApi(Json::parse(R"({"status": "fail", "query": "1.2.3.4"})")),
            NetworkEligibility::defaultVerdict());
  EXPECT_THROW(NetworkEligibility::fromIpApi(Json::parse(R"({"status": "success", "isp": 5})")), AppError);

  NetworkEligibility d = NetworkEligibility::defaultVerdict();
  EXPECT_FALSE(d.eligible);
  EXPECT_EQ(d.connectionType, "Unknown");
  // Spelled out rather than taken from kRefusal, so a change of the wording shows up here.
  EXPECT_EQ(d.reason, "Please use a home or mobile network. VPNs and data centers are not allowed.");

  NetworkEligibility relay = NetworkEligibility::fromJson(Json::parse(
      R"({"eligible": true, "public_ip": "203.0.113.7", "connection_type": "Residential", "reason": "",
          "isp": "ISP", "city": "ignored"})"));
  EXPECT_TRUE(relay.eligible);
  EXPECT_EQ(relay.city, "") << "location never comes from the relay";
  EXPECT_EQ(relay.withLocation("Berlin", "Germany", "DE").countryCode, "DE");
}

}  // namespace
}  // namespace korvel::app

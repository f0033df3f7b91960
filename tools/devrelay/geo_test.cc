/*
 * Checks the geolocation table through its public functions. Table builds a small fixture, which
 * the first two tests query through Answer and Judge; the third feeds malformed settings to a
 * table of its own. Error converts to true when it holds a failure, so EXPECT_FALSE on a call
 * means that it succeeded.
 */
#include "tools/devrelay/geo.h"

#include <gtest/gtest.h>

namespace korvel::devrelay {
namespace {

// Covers a lower-case country, an IPv6 key, an entry without city or kind, and blanks after the
// commas. The data-centre address has no entry of its own.
GeoTable Table() {
  GeoTable t(Location{"DE", "Frankfurt"});
  EXPECT_FALSE(t.AddEntries("198.51.100.7=fr/Paris/mobile, 2001:db8::7=US/Boston/proxy, 203.0.113.9=NL"));
  EXPECT_FALSE(t.AddDatacenters("203.0.113.50"));
  return t;
}

TEST(Geo, AnswerHonoursFieldsAndAddressForms) {
  GeoTable t = Table();
  // The fields are requested in another order than Answer builds them, so the exact dump also
  // proves that the output follows the request.
  auto a = t.Answer("198.51.100.7", "status,query,mobile,proxy,hosting,isp,country,countryCode,city");
  EXPECT_EQ(a.dump(),
            R"({"status":"success","query":"198.51.100.7","mobile":true,"proxy":false,"hosting":false,)"
            R"("isp":"Korvel Development Broadband","country":"France","countryCode":"FR","city":"Paris"})");
  // Mapped IPv6 is the IPv4 address; unknown ones sit at the fallback.
  auto mapped = t.Answer("::ffff:192.0.2.1", "query,countryCode,city");
  EXPECT_EQ(mapped.dump(), R"({"query":"192.0.2.1","countryCode":"DE","city":"Frankfurt"})");
  EXPECT_EQ(t.Answer("2001:db8::7", "proxy,city").dump(), R"({"proxy":true,"city":"Boston"})");
  EXPECT_EQ(t.Answer("203.0.113.50", "hosting").dump(), R"({"hosting":true})");
  auto bad = t.Answer("not-an-address", "");
  EXPECT_EQ(bad["status"], "fail");
  EXPECT_EQ(bad["message"], "invalid query");
}

TEST(Geo, JudgesReports) {
  GeoTable t = Table();
  struct Case {
    const char* report;
    bool eligible;
    const char* type;
  } cases[] = {
      {R"({"public_ip":"192.0.2.1","isp":"x","connection_type":"Residential","eligible":true})", true, "Residential"},
      {R"({"public_ip":"192.0.2.1","isp":"x","connection_type":"Proxy","eligible":false})", false, "Proxy"},
      // The relay's own list wins over the device's view.
      {R"({"public_ip":"203.0.113.50","isp":"x","connection_type":"Residential","eligible":true})", false,
       "Data center"},
      {R"({"public_ip":"2001:db8::7","connection_type":"Residential","eligible":true})", false, "Proxy"},
      {R"({"public_ip":"198.51.100.7","connection_type":"Residential","eligible":true})", true, "Mobile"},
  };
  // The first two cases use an address absent from the table, so the device's claim stands; the
  // others have a listed address that overrides it.
  for (const auto& c : cases) {
    auto v = t.Judge(nlohmann::json::parse(c.report));
    ASSERT_TRUE(v.ok()) << c.report << ": " << v.error();
    EXPECT_EQ((*v)["eligible"], c.eligible) << c.report;
    EXPECT_EQ((*v)["connection_type"], c.type) << c.report;
    EXPECT_EQ((*v)["reason"], c.eligible ? "" : kRefusalReason) << c.report;
  }
  // In turn: not an object, not an address, eligible not a boolean, public_ip not a string.
  for (const char* bad : {R"([])", R"({"public_ip":"x"})", R"({"public_ip":"192.0.2.1","eligible":"yes"})",
                          R"({"public_ip":5})"}) {
    EXPECT_FALSE(t.Judge(nlohmann::json::parse(bad)).ok()) << bad;
  }
}

TEST(Geo, RejectsMalformedSettings) {
  GeoTable t;
  // In turn: no equals sign, not an address, a country that is not two letters, and an unknown
  // kind.
  for (const char* bad : {"198.51.100.7", "nonsense=DE/Berlin", "198.51.100.7=Germany", "198.51.100.7=DE/X/cable"}) {
    EXPECT_TRUE(t.AddEntries(bad)) << bad;
  }
  EXPECT_TRUE(t.AddDatacenters("example.test"));
  EXPECT_TRUE(ParseLocation("D/Berlin").error());
  EXPECT_EQ(ParseLocation("de/Berlin")->country, "DE");
}

}  // namespace
}  // namespace korvel::devrelay

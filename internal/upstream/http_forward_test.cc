// The port-80 forwarding's request rewriting; the forwarding itself runs
// through the pool in http_pool_test.cc.
#include "internal/upstream/http_forward.h"

#include <gtest/gtest.h>

namespace korvel::upstream {
namespace {

TEST(AbsoluteTarget, RewritesToTheApprovedAddressOrRefuses) {
  // The port matters as much as the address: "site.test:080" passes because 080 equals 80, while
  // "site.test:8080" is refused.
  const std::string dest = "198.51.100.7:80";
  struct Case {
    std::string method, target;
    bool hasHost;
    std::string hostField;
    // The result: uri, host, authority and whether a Host field is added;
    // or, when `refused` is set, the reason in the error.
    std::string uri, host, authority;
    // True just in the accepted rows that came without a Host field; in the virtual.example row
    // the names differ and still nothing is added.
    bool addHost;
    std::string refused;
  };
  const Case cases[] = {
      {"GET", "/index.html", true, "site.test", "http://198.51.100.7:80/index.html", "site.test", "site.test", false, ""},
      {"GET", "/", true, " site.test ", "http://198.51.100.7:80/", "site.test", "site.test", false, ""},
      {"GET", "/", true, "[2001:db8::1]:80", "http://198.51.100.7:80/", "2001:db8::1", "[2001:db8::1]:80", false, ""},
      // Ports are compared as numbers; an empty one is the default.
      {"GET", "/", true, "site.test:080", "http://198.51.100.7:80/", "site.test", "site.test:080", false, ""},
      {"GET", "/", true, "site.test:", "http://198.51.100.7:80/", "site.test", "site.test:", false, ""},
      // The URL's host wins over the Host field.
      {"GET", "http://site.test/p?q#f", true, "virtual.example", "http://198.51.100.7:80/p?q", "site.test",
       "site.test", false, ""},
      {"GET", "http://site.test/new", false, "", "http://198.51.100.7:80/new", "site.test", "site.test", true, ""},
      {"GET", "/old", false, "", "http://198.51.100.7:80/old", "198.51.100.7", "198.51.100.7:80", true, ""},
      {"OPTIONS", "*", true, "site.test", "http://198.51.100.7:80", "site.test", "site.test", false, ""},

      {"CONNECT", "198.51.100.7:80", true, "198.51.100.7:80", "", "", "", false,
       "CONNECT is tunnelled only through the pool"},
      {"connect", "198.51.100.7:80", true, "198.51.100.7:80", "", "", "", false,
       "CONNECT is tunnelled only through the pool"},
      {"GET", "*", true, "site.test", "", "", "", false, "asterisk form outside OPTIONS"},
      {"GET", "site.test:80", true, "site.test", "", "", "", false, "not origin or absolute form"},
      {"GET", "https://site.test/", true, "site.test", "", "", "", false, "only http is forwarded"},
      {"GET", "http://user@site.test/", true, "site.test", "", "", "", false, "malformed host"},
      {"GET", "/", true, "a:b:80", "", "", "", false, "malformed host"},
      {"GET", "/", true, "[2001:db8::1", "", "", "", false, "malformed host"},
      {"GET", "/", true, "[2001:db8::1]80", "", "", "", false, "malformed host"},
      {"GET", "/", true, "site.test/x", "", "", "", false, "malformed host"},
      {"GET", "http://:80/", true, "site.test", "", "", "", false, "empty host"},
      {"GET", "/", true, "site.test:8080", "", "", "", false, "port differs from the destination's"},
      {"GET", "/", true, "site.test:+80", "", "", "", false, "port differs from the destination's"},
  };
  for (const auto& c : cases) {
    // The checks below sit on the same few lines for each row, so the trace is what tells a
    // failing row from the others.
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.hostField);
    auto got = absoluteTarget(c.method, c.target, c.hasHost, c.hostField, dest);
    if (!c.refused.empty()) {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, so the quoted target and the fixed wording around the
      // reason are pinned too.
      EXPECT_EQ(got.error().message(), "request target \"" + c.target + "\" not forwarded: " + c.refused);
      continue;
    }
    // Fatal, because the lines below dereference got.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->uri, c.uri);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->authority, c.authority);
    EXPECT_EQ(got->addHost, c.addHost);
  }
}

}  // namespace
}  // namespace korvel::upstream

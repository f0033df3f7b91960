/*
 * Exercises Registry through its public methods: saving and reloading, repeated registration, and
 * the rules for fixed tokens. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * around a call means it must succeed and EXPECT_TRUE means it must be refused.
 */
#include "tools/devrelay/registry.h"

#include <gtest/gtest.h>

#include "internal/testing/certs.h"

namespace korvel::devrelay {
namespace {

TEST(Registry, PersistsDevicesAcrossRestarts) {
  testing::TempDir dir;
  std::string file = (dir.path() / "devices.json").string();
  Device first;
  {
    Registry r(file);
    ASSERT_FALSE(r.Load());
    auto d = r.Register("laptop", "machine-1");
    ASSERT_TRUE(d.ok());
    first = *d;
    ASSERT_FALSE(r.SetConsent(first.id, "community-free-v2", true));
    ASSERT_FALSE(r.AddFixed("fixed", "c-fixed", "a-fixed"));
  }
  // This second registry starts empty, so whatever it finds came from the file through Load.
  Registry again(file);
  ASSERT_FALSE(again.Load());
  const Device* d = again.ByConsumerToken(first.consumer_token);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, first.id);
  EXPECT_EQ(d->contributor_token, first.contributor_token);
  EXPECT_TRUE(d->consent_accepted);
  // Fixed devices come from the command line each time, never from disk.
  EXPECT_EQ(again.ByConsumerToken("c-fixed"), nullptr);
}

TEST(Registry, SameMachineGetsFreshTokensAndKeepsConsent) {
  // An empty path keeps the devices in memory, so this test touches no files.
  Registry r("");
  auto a = r.Register("laptop", "m");
  ASSERT_TRUE(a.ok());
  ASSERT_FALSE(r.SetConsent(a->id, "community-free-v2", true));
  auto b = r.Register("laptop", "m");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->id, b->id);
  EXPECT_NE(a->consumer_token, b->consumer_token);
  EXPECT_EQ(r.ByConsumerToken(a->consumer_token), nullptr);
  EXPECT_EQ(r.ByContributorToken(a->contributor_token), nullptr);
  EXPECT_TRUE(r.ByConsumerToken(b->consumer_token)->consent_accepted);
  // Without a machine id every registration is a new device.
  auto c = r.Register("laptop", "");
  auto d = r.Register("laptop", "");
  EXPECT_NE(c->id, d->id);
  // Tokens of one kind never authenticate as the other.
  EXPECT_EQ(r.ByConsumerToken(b->contributor_token), nullptr);
  EXPECT_EQ(r.ByContributorToken(""), nullptr);
}

TEST(Registry, FixedTokensMustBeDistinct) {
  Registry r("");
  EXPECT_TRUE(r.AddFixed("x", "same", "same"));
  EXPECT_TRUE(r.AddFixed("x", "", "a"));
  ASSERT_FALSE(r.AddFixed("x", "c1", "a1"));
  // "a1" is already the first device's contributor token. Offering it as a consumer token checks
  // the comparison across the two kinds.
  EXPECT_TRUE(r.AddFixed("y", "a1", "c2"));
}

}  // namespace
}  // namespace korvel::devrelay

// The secret-storage plug-in against a real Secret Service. Run through
// tests/run_with_keyring.sh; skipped anywhere else.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "embedder/engine.h"
#include "embedder/plugins/secret_storage_plugin.h"
#include "src/services/credential_store.h"
#include "src/support/gio_await.h"

namespace korvel::app {
namespace {

// Secrets travel from the channel client through the engine's messenger to the plug-in registered
// in SetUp, and on to the keyring. gtest builds a fresh engine for each test, but nothing here
// clears the keyring afterwards.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_strcmp0 accepts null, so an unset variable skips the test too.
    if (g_strcmp0(g_getenv("KORVEL_KEYRING_SESSION"), "1") != 0) {
      GTEST_SKIP() << "needs the private keyring session of run_with_keyring.sh";
    }
    embedder::RegisterSecretStoragePlugin(engine_.GetRegistrarForPlugin(embedder::kSecretStoragePluginName));
  }
  embedder::Engine engine_{{}, "unused"};
};

TEST_F(KeyringTest, ThePlugInStoresReadsAndDeletesTexts) {
  ChannelSecretStorage storage(engine_.GetMessenger());
  // Needs a keyring that holds no k1 yet; the test removes k1 at its end but leaves k2 behind.
  EXPECT_EQ(RunUntilDone(storage.read("k1")), std::nullopt);
  RunUntilDone(storage.write("k1", "first"));
  RunUntilDone(storage.write("k2", "other"));
  // Overwrites k1 after k2 exists, so the reads below show that only the named key changes and
  // that non-ASCII text survives.
  RunUntilDone(storage.write("k1", "second value with ü"));
  EXPECT_EQ(RunUntilDone(storage.read("k1")), "second value with ü");
  EXPECT_EQ(RunUntilDone(storage.read("k2")), "other");
  RunUntilDone(storage.remove("k1"));
  RunUntilDone(storage.remove("k1"));  // deleting what is gone is fine
  EXPECT_EQ(RunUntilDone(storage.read("k1")), std::nullopt);
  EXPECT_EQ(RunUntilDone(storage.read("k2")), "other");
}

TEST_F(KeyringTest, CredentialsGoToTheKeyringAndNeverToTheFile) {
  SecureCredentialStore store(std::make_shared<ChannelSecretStorage>(engine_.GetMessenger()));
  // The padded " consumer " must read back as "consumer".
  RunUntilDone(store.writeTokens(" consumer ", "contributor"));
  RunUntilDone(store.acceptTerms("community-free-v2"));
  EXPECT_EQ(RunUntilDone(store.readConsumerToken()), "consumer");
  EXPECT_EQ(RunUntilDone(store.readContributorToken()), "contributor");
  EXPECT_TRUE(RunUntilDone(store.readTermsAccepted()));
  auto path = SecureCredentialStore::fallbackPath();
  ASSERT_TRUE(path.has_value());
  // A file left by an earlier run would fail this too.
  EXPECT_FALSE(g_file_test(path->c_str(), G_FILE_TEST_EXISTS));
  // An empty contributor token replaces the stored one and reads back as nothing, not as "".
  RunUntilDone(store.writeTokens("consumer2", ""));
  EXPECT_EQ(RunUntilDone(store.readContributorToken()), std::nullopt);
}

}  // namespace
}  // namespace korvel::app

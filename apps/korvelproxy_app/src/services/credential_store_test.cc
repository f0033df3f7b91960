/*
 * Checks which of the two places, keyring or file, a value is written to, read from and deleted
 * from, and what the file looks like afterwards. The fixture points both data root variables into
 * a fresh temporary folder and gives the store a fake keyring that a test can switch off at any
 * point. As the store looks up its path at each call, tests may change the environment or the file
 * between calls. The last test swaps the fake for the channel-based storage on an engine.
 */
#include "src/services/credential_store.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "embedder/engine.h"
#include "embedder/plugins/secret_storage_plugin.h"
#include "src/support/gio_await.h"
#include "src/support/json_decode.h"

namespace korvel::app {
namespace {

// An in-memory keyring. Tests reach into its map directly, both to plant values and to see what
// the store has written, without going through the store.
class FakeSecretStorage : public SecretStorage {
 public:
  Task<std::optional<std::string>> read(std::string key) override {
    // Awaited before the check, so the answer or the exception reaches the store through a
    // suspended call and not at once.
    co_await NextTurn();
    Check();
    auto it = values.find(key);
    if (it == values.end()) co_return std::nullopt;
    co_return it->second;
  }
  Task<void> write(std::string key, std::string value) override {
    co_await NextTurn();
    Check();
    values[key] = value;
  }
  Task<void> remove(std::string key) override {
    co_await NextTurn();
    Check();
    values.erase(key);
  }
  void Check() const {
    // Throws the one type the store catches. The values stay in the map, so switching the keyring
    // off hides them without losing them.
    if (!available) throw SecretStorageError("The keyring is locked");
  }
  bool available = true;
  std::map<std::string, std::string> values;
};

// A missing file gives empty text, which FileJson then fails to parse.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  g_autofree char* dir = g_path_get_dirname(path.c_str());
  // Deliberately wider than the 0700 the store sets, so tests that start from an existing folder
  // show it being tightened.
  g_mkdir_with_parents(dir, 0755);
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the store reads it.
  std::ofstream(path) << text;
}

int Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // Keeps the permission bits and drops the file type, so the result compares directly with 0600
  // or 0700; -1 stands for a path that cannot be examined.
  return st.st_mode & 0777;
}

// A private data root for each test, restored afterwards.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    char* dir = g_dir_make_tmp("korvel-cred-XXXXXX", &error);
    ASSERT_NE(dir, nullptr);
    tmp_ = dir;
    g_free(dir);
    // Saved before the variables are overwritten, since TearDown has nothing else to restore them
    // from.
    saved_xdg_ = Env("XDG_DATA_HOME");
    saved_home_ = Env("HOME");
    g_setenv("XDG_DATA_HOME", (tmp_ + "/data").c_str(), TRUE);
    g_setenv("HOME", (tmp_ + "/home").c_str(), TRUE);
    // Must match what fallbackPath builds from XDG_DATA_HOME. Neither folder below tmp_ exists
    // yet, so the store has to create them.
    file_ = tmp_ + "/data/KorvelProxy/credentials.json";
    keyring_ = std::make_shared<FakeSecretStorage>();
    store_ = std::make_unique<SecureCredentialStore>(keyring_);
  }
  void TearDown() override {
    Restore("XDG_DATA_HOME", saved_xdg_);
    Restore("HOME", saved_home_);
    std::string cmd = "rm -rf '" + tmp_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Tells an unset variable from an empty one, so Restore can unset it again instead of leaving it
  // empty.
  static std::optional<std::string> Env(const char* name) {
    const char* v = g_getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      g_setenv(name, v->c_str(), TRUE);
    } else {
      g_unsetenv(name);
    }
  }
  Json FileJson() { return Json::parse(ReadFile(file_)); }

  std::string tmp_;
  std::string file_;
  std::optional<std::string> saved_xdg_, saved_home_;
  std::shared_ptr<FakeSecretStorage> keyring_;
  std::unique_ptr<SecureCredentialStore> store_;
};

TEST_F(CredentialStoreTest, AWorkingKeyringTakesWritesAndABlankContributorIsDeletedEverywhere) {
  // The contributor token is planted in both places, so a deletion that reached only one of them
  // would show up below.
  WriteFile(file_, R"({"contributor_device_token": "old", "other": "kept"})");
  keyring_->values["contributor_device_token"] = "old-in-keyring";
  // The consumer token is trimmed to "c1"; the contributor token trims to nothing and takes the
  // delete path.
  RunUntilDone(store_->writeTokens("  c1 \n", "   "));
  EXPECT_EQ(keyring_->values, (std::map<std::string, std::string>{{"consumer_device_token", "c1"}}));
  EXPECT_EQ(FileJson(), Json::parse(R"({"other": "kept"})")) << "the file loses only the deleted key";
  EXPECT_EQ(RunUntilDone(store_->readConsumerToken()), "c1");
  EXPECT_EQ(RunUntilDone(store_->readContributorToken()), std::nullopt);

  // Now both tokens are non-blank, so both go to the keyring and the file keeps its content.
  RunUntilDone(store_->writeTokens("c2", " k2 "));
  EXPECT_EQ(keyring_->values["contributor_device_token"], "k2");
  EXPECT_FALSE(FileJson().contains("consumer_device_token")) << "keyring writes never touch the file";
}

TEST_F(CredentialStoreTest, WithoutAKeyringTheFileIsPrivateFromTheStart) {
  // From here each keyring call throws, so every value must come from and go to the file.
  keyring_->available = false;
  // Leftovers of an earlier run must not weaken the result.
  g_mkdir_with_parents((tmp_ + "/data/KorvelProxy").c_str(), 0755);
  WriteFile(file_ + ".partial", "stale");
  g_chmod((file_ + ".partial").c_str(), 0644);

  RunUntilDone(store_->writeTokens("c1", "k1"));
  // Only owner access is left on the file and on its folder, although the folder was created as
  // 0755.
  EXPECT_EQ(Mode(file_), 0600);
  EXPECT_EQ(Mode(tmp_ + "/data/KorvelProxy"), 0700);
  EXPECT_FALSE(g_file_test((file_ + ".partial").c_str(), G_FILE_TEST_EXISTS)) << "side file renamed into place";
  EXPECT_EQ(FileJson(), Json::parse(R"({"consumer_device_token": "c1", "contributor_device_token": "k1"})"));
  EXPECT_EQ(RunUntilDone(store_->readConsumerToken()), "c1");

  // Deleting the last key leaves an empty object; the file itself is not removed.
  RunUntilDone(store_->clearTokens());
  EXPECT_EQ(FileJson(), Json::object());
}

TEST_F(CredentialStoreTest, KeyringValuesHideFileValuesAndFileValuesReadAsText) {
  WriteFile(file_, R"({"consumer_device_token": "from-file", "contributor_device_token": 5,
                       "terms_accepted_version": null, "provisioned_consent_version": true})");
  // The keyring holds only this key. The other reads find nothing there and go on to the file,
  // although the keyring works.
  keyring_->values["consumer_device_token"] = "from-keyring";
  EXPECT_EQ(RunUntilDone(store_->readConsumerToken()), "from-keyring");
  EXPECT_EQ(RunUntilDone(store_->readContributorToken()), "5");
  EXPECT_EQ(RunUntilDone(store_->_read("terms_accepted_version")), "null");
  EXPECT_EQ(RunUntilDone(store_->_read("provisioned_consent_version")), "true");

  // Once the keyring fails, the file value it was hiding is read again.
  keyring_->available = false;
  EXPECT_EQ(RunUntilDone(store_->readConsumerToken()), "from-file");

  // Damaged files read as empty, and the next write keeps only new values.
  for (const char* damaged : {"[1, 2]", "not json", "\"text\""}) {
    // The first and last samples are valid JSON but not objects; the middle one does not parse at
    // all.
    WriteFile(file_, damaged);
    EXPECT_EQ(RunUntilDone(store_->readConsumerToken()), std::nullopt) << damaged;
  }
  // The file still holds the last damaged text here; it is replaced as a whole and nothing of it
  // is merged.
  RunUntilDone(store_->acceptTerms("community-free-v2"));
  EXPECT_EQ(FileJson(), Json::parse(R"({"terms_accepted_version": "community-free-v2",
                                        "provisioned_consent_version": "community-free-v2"})"));
}

TEST_F(CredentialStoreTest, TermsAndConsentVersions) {
  struct TermsCase {
    std::optional<std::string> stored;
    bool accepted;
  };
  // A single blank counts as accepted because readTermsAccepted tests for empty text without
  // trimming.
  for (const TermsCase& c : {TermsCase{std::nullopt, false}, TermsCase{"", false}, TermsCase{" ", true},
                             TermsCase{"community-free-v1", true}}) {
    // No file is written in this test, so after clearing, the planted keyring value alone decides
    // each case.
    keyring_->values.clear();
    if (c.stored) keyring_->values["terms_accepted_version"] = *c.stored;
    EXPECT_EQ(RunUntilDone(store_->readTermsAccepted()), c.accepted) << c.stored.value_or("<none>");
  }

  struct ConsentCase {
    std::optional<std::string> provisioned;
    std::optional<std::string> terms;
    std::string expected;
  };
  // The cases cover a trimmed provisioned version that beats the terms, a blank or missing one
  // that gives way to them, and nothing usable in either, which gives empty text.
  for (const ConsentCase& c :
       {ConsentCase{" community-free-v2 ", "x", "community-free-v2"},
        ConsentCase{"  ", " community-free-v1\n", "community-free-v1"}, ConsentCase{std::nullopt, "v", "v"},
        ConsentCase{"", std::nullopt, ""}, ConsentCase{std::nullopt, std::nullopt, ""}}) {
    keyring_->values.clear();
    if (c.provisioned) keyring_->values["provisioned_consent_version"] = *c.provisioned;
    if (c.terms) keyring_->values["terms_accepted_version"] = *c.terms;
    EXPECT_EQ(RunUntilDone(store_->readProvisionedConsentVersion()), c.expected);
  }
}

TEST_F(CredentialStoreTest, WithoutADataRootWritesFailAndReadsGiveNothing) {
  keyring_->available = false;
  g_unsetenv("XDG_DATA_HOME");
  g_unsetenv("HOME");
  EXPECT_EQ(localDataRoot(), std::nullopt);
  try {
    // The keyring fails first, then the file has no path, so the very first token write throws.
    RunUntilDone(store_->writeTokens("c", "k"));
    ADD_FAILURE() << "write succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFile);
    EXPECT_EQ(e.message(), "No home folder to keep credentials in");
  }
  // Reading has the same lack of a path but treats it as an empty file, so it does not throw.
  EXPECT_EQ(RunUntilDone(store_->readConsumerToken()), std::nullopt);
}

TEST_F(CredentialStoreTest, LocalDataRootFollowsTheEnvironment) {
  g_setenv("XDG_DATA_HOME", "/x/data", TRUE);
  EXPECT_EQ(localDataRoot(), "/x/data");
  // An empty variable counts as unset, so HOME decides; below, an empty HOME leaves no root at
  // all.
  g_setenv("XDG_DATA_HOME", "", TRUE);
  g_setenv("HOME", "/home/u", TRUE);
  EXPECT_EQ(localDataRoot(), "/home/u/.local/share");
  g_unsetenv("XDG_DATA_HOME");
  g_setenv("HOME", "", TRUE);
  EXPECT_EQ(localDataRoot(), std::nullopt);
}

// The real plug-in over the real messenger, with no session bus at all (the
// test runs with an unreachable bus address), and a host without the plug-in:
// both fall back to the file.
TEST_F(CredentialStoreTest, AnUnreachableOrMissingSecretServiceFallsBackToTheFile) {
  for (bool with_plugin : {true, false}) {
    SCOPED_TRACE(with_plugin ? "plug-in without a bus" : "no plug-in");
    // A new engine for each pass, so a plug-in registered in the first is not there in the second.
    embedder::Engine engine({}, "unused");
    if (with_plugin) {
      embedder::RegisterSecretStoragePlugin(engine.GetRegistrarForPlugin(embedder::kSecretStoragePluginName));
    }
    SecureCredentialStore store(std::make_shared<ChannelSecretStorage>(engine.GetMessenger()));
    // Removes the first pass's file. The token also differs, "c-1" and then "c-0", so a leftover
    // value could not make the second pass succeed.
    g_unlink(file_.c_str());
    RunUntilDone(store.writeTokens("c-" + std::to_string(with_plugin), "k"));
    EXPECT_EQ(RunUntilDone(store.readConsumerToken()), "c-" + std::to_string(with_plugin));
    EXPECT_EQ(FileJson()["consumer_device_token"], "c-" + std::to_string(with_plugin));
  }
}

}  // namespace
}  // namespace korvel::app

#include "src/services/app_preferences.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "src/support/gio_await.h"

namespace korvel::app {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("korvel-prefs-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void WriteSettings(const std::string& text) {
    g_mkdir_with_parents((root_ + "/KorvelProxy").c_str(), 0700);
    std::ofstream(root_ + "/KorvelProxy/settings.json") << text;
  }
  std::string root_;
};

TEST_F(PreferencesTest, DamagedOrOddFilesReadAsDefaults) {
  FileAppPreferenceStore store(root_);
  EXPECT_EQ(RunUntilDone(store.read()), AppPreferences{}) << "missing file";
  struct Case {
    const char* text;
    AppPreferences expected;
  };
  for (const Case& c : {Case{"[1,2]", {}}, Case{R"({"selected_location_key": 3, "resume_connection": true})", {}},
                        Case{R"({"selected_location_key": "DE", "resume_connection": "true"})", {"DE", false}},
                        Case{R"({"selected_location_key": null, "resume_connection": true})", {"", true}},
                        Case{"{not json", {}}, Case{"", {}}}) {
    WriteSettings(c.text);
    EXPECT_EQ(RunUntilDone(store.read()), c.expected) << c.text;
  }
}

TEST_F(PreferencesTest, WriteThenReadKeepsTheLocationKeyExactly) {
  FileAppPreferenceStore store(root_ + "/fresh");
  AppPreferences prefs{std::string("DE\0Berlin", 9), true};
  RunUntilDone(store.write(prefs));
  std::ifstream in(root_ + "/fresh/KorvelProxy/settings.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"selected_location_key":"DE\u0000Berlin","resume_connection":true})");
  EXPECT_EQ(RunUntilDone(store.read()), prefs);
}

TEST_F(PreferencesTest, WithoutARootTheCurrentDirectoryIsUsed) {
  g_autofree char* cwd = g_get_current_dir();
  ASSERT_EQ(chdir(root_.c_str()), 0);
  for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>("")}) {
    FileAppPreferenceStore store(root);
    EXPECT_EQ(store.settingsPath(), root_ + "/KorvelProxy/settings.json");
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(PreferencesTest, AWriteThatCannotCreateItsFolderFails) {
  std::ofstream(root_ + "/blocker") << "file, not a folder";
  FileAppPreferenceStore store(root_ + "/blocker");
  try {
    RunUntilDone(store.write({"random", false}));
    ADD_FAILURE() << "write succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFile);
  }
}

}  // namespace
}  // namespace korvel::app

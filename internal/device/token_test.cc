/*
 * Checks LoadToken against real files in a temporary directory and against the process
 * environment, covering which source wins, the trimming and the exact error texts.
 */
#include "internal/device/token.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/testing/certs.h"

namespace korvel::device {
namespace {

TEST(LoadToken, FileAndEnvironmentRules) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    // An empty string differs from null here: it creates an empty file, which must fail even with
    // the variable set.
    const char* file_content;  // null: no file argument
    const char* env;           // null: unset
    std::string want_token;
    std::string want_error;
  };
  const Case cases[] = {
      {"file with line feed", "tok-123\n", nullptr, "tok-123", ""},
      {"file trimmed both ends", " \t tok \r\n", nullptr, "tok", ""},
      {"empty file wins over env", "", "from-env", "", "device token file is empty"},
      {"blank file", "  \n\t", nullptr, "", "device token file is empty"},
      {"env only", nullptr, "  env-tok \n", "env-tok", ""},
      {"env blank", nullptr, "   ", "", "set -token-file or KORVEL_DEVICE_TOKEN"},
      {"nothing", nullptr, nullptr, "", "set -token-file or KORVEL_DEVICE_TOKEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      setenv(kTokenEnv, c.env, 1);
    } else {
      // The environment is shared by the whole process, so a row without a value must clear what
      // an earlier row set.
      unsetenv(kTokenEnv);
    }
    // The empty path is what makes LoadToken turn to the environment.
    std::string path = c.file_content ? dir.Write("token", c.file_content) : "";
    auto r = LoadToken(path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want_token);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
  unsetenv(kTokenEnv);
}

// The two failures come from different steps: a missing file fails at open, while a directory
// opens and then fails at read, and the message names the step.
TEST(LoadToken, UnreadableFileNamesPathAndReason) {
  testing::TempDir dir;
  std::string missing = (dir.path() / "nope").string();
  auto r = LoadToken(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read device token: open " + missing + ": no such file or directory");
  auto d = LoadToken(dir.path().string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read device token: read " + dir.path().string() + ": is a directory");
  // A path is used exactly as given: no trimming.
  dir.Write("t", "x");
  EXPECT_FALSE(LoadToken((dir.path() / "t").string() + " ").ok());
}

}  // namespace
}  // namespace korvel::device

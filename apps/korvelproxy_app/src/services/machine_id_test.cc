/*
 * Compares the hash with one computed by GLib, a separate implementation, and runs the file lookup
 * on real files in a temporary folder. The lookup is tested at two levels: the inner one must
 * throw when a path cannot be read, the outer one must turn that into "".
 */
#include "src/services/machine_id.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <fstream>

#include "src/support/gio_await.h"

namespace korvel::app {
namespace {

std::string ExpectedHash(const std::string& normalised) {
  // The returned std::string is built before g_autofree releases the buffer.
  g_autofree char* sum =
      g_compute_checksum_for_string(G_CHECKSUM_SHA256, ("quibbletan-devroot:" + normalised).c_str(), -1);
  return sum;
}

TEST(MachineIdTest, HashNormalisesTheRawId) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(machineHash(id), ExpectedHash(id));
  EXPECT_EQ(machineHash(" 0123456789ABCDEF0123456789ABCDEF\n"), ExpectedHash(id));
  EXPECT_EQ(machineHash(" \n\t"), "");
  EXPECT_EQ(machineHash(""), "");
}

TEST(MachineIdTest, TheFirstNonBlankFileWinsAndFailuresGiveEmpty) {
  char* d = g_dir_make_tmp("korvel-mid-XXXXXX", nullptr);
  ASSERT_NE(d, nullptr);
  std::string dir = d;
  g_free(d);
  std::string first = dir + "/machine-id";
  std::string second = dir + "/dbus-machine-id";
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::string expected_raw;  // "" for no id
  };
  for (const Case& c : {Case{"first", "ABCDEF\n", "other", "abcdef"}, Case{"first blank", "  \n", "fedcba", "fedcba"},
                        Case{"first missing", std::nullopt, "fedcba\n", "fedcba"},
                        Case{"none", std::nullopt, std::nullopt, ""}, Case{"both blank", "\n", "", ""}}) {
    // Clears what the previous case wrote, so that a nullopt really means no file.
    g_unlink(first.c_str());
    g_unlink(second.c_str());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the lookup reads it.
    if (c.first) std::ofstream(first) << *c.first;
    if (c.second) std::ofstream(second) << *c.second;
    EXPECT_EQ(RunUntilDone(installedMachineIdFrom({first, second})),
              c.expected_raw.empty() ? "" : ExpectedHash(c.expected_raw))
        << c.name;
  }
  // A path that exists but cannot be read as a file.
  g_unlink(first.c_str());
  // A folder opens the "exists but unreadable" path, which must not count as missing and fall
  // through to the second file.
  g_mkdir(first.c_str(), 0700);
  EXPECT_THROW(RunUntilDone(_linuxMachineId({first, second})), AppError);
  EXPECT_EQ(RunUntilDone(installedMachineIdFrom({first, second})), "");
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace korvel::app

// The app's small files as its stores read them from disk: the first byte
// picks settings.json or sharing-usage.json, the rest is the file. Reading
// never fails (a damaged file gives the defaults or no record), and what
// was read survives being written and read again unchanged.
#include <glib.h>
#include <glib/gstdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/services/app_preferences.h"
#include "src/services/sharing_budget.h"
#include "src/support/gio_await.h"

using namespace korvel::app;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// One private folder for the whole run, on a memory file system when there is one.
const std::string& Root() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string& root = *new std::string([] {
    const char* shm = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
    std::string pattern = std::string(shm) + "/korvel-app-files-fuzz-XXXXXX";
    char* made = g_mkdtemp(pattern.data());
    if (!made) std::abort();
    g_mkdir((pattern + "/KorvelProxy").c_str(), 0700);
    // Left tidy when the run ends.
    std::atexit([] {
      for (const char* name : {"settings.json", "sharing-usage.json"}) g_unlink((Root() + "/KorvelProxy/" + name).c_str());
      g_rmdir((Root() + "/KorvelProxy").c_str());
      g_rmdir(Root().c_str());
    });
    return pattern;
  }());
  return root;
}

void Put(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = Root() + "/KorvelProxy/" + name;
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(data), static_cast<gssize>(size), nullptr)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool settings = data[0] % 2 == 0;
  if (settings) {
    Put("settings.json", data + 1, size - 1);
    FileAppPreferenceStore store(Root());
    AppPreferences read = RunUntilDone(store.read());
    const SharingSettings& s = read.sharing;
    Check(s.maxRateKbps >= 0 && s.maxRateKbps <= SharingSettings::kMaxRateKbpsLimit);
    Check(s.maxConnections >= 0 && s.maxConnections <= SharingSettings::kMaxConnectionsLimit);
    Check(s.monthlyBudgetGb >= 0 && s.monthlyBudgetGb <= SharingSettings::kMonthlyBudgetGbLimit);
    Check(s.budgetResetDay >= 1 && s.budgetResetDay <= 31);
    RunUntilDone(store.write(read));
    Check(RunUntilDone(store.read()) == read);
  } else {
    Put("sharing-usage.json", data + 1, size - 1);
    FileSharingBudgetStore store(Root());
    std::optional<SharingBudgetRecord> read = RunUntilDone(store.read());
    if (!read) return 0;
    const CivilDate& d = read->periodStart;
    Check(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= DaysInMonth(d.year, d.month));
    Check(CivilDate::fromIso(d.iso()) == d);
    RunUntilDone(store.write(*read));
    Check(RunUntilDone(store.read()) == read);
  }
  return 0;
}

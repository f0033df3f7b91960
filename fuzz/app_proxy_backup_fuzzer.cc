// proxy-backup.json as the restore reads it, without running the desktop's
// programs: the file's text, then per section the saved values that the
// restore would write back, checked against the installed GSettings
// schemas, with the values that point at our own proxy left out. The
// restore's helpers are private to its source file, so the file is built
// into this target. Nothing may throw past the parse, and a value handed on
// for writing is a non-empty string within the bound.
#include "apps/korvelproxy_app/src/services/linux_system_proxy.cc"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::app;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<OrderedJson> backup = ParseBackup(text);
  if (!backup) return 0;
  Check(backup->is_object());
  const std::string host = "127.0.0.1";
  const int port = 1081;
  const std::vector<std::string> preference{"bank.example", "*.corp.example"};
  bool bad = false;
  if (auto gnome = backup->find("gnome"); gnome != backup->end()) {
    Check(gnome->is_object());
    std::array<std::string, 6> saved;
    for (size_t row = 0; row < kGnomeSettings.size(); ++row) {
      saved[row] = SavedValue(*gnome, GnomeName(kGnomeSettings[row]), &bad);
      Check(saved[row].size() <= kMaxSavedValue);
      if (!saved[row].empty() && !FitsGnomeSetting(kGnomeSettings[row], saved[row])) saved[row].clear();
    }
    for (const OurRow& r : OurGnomeRows(saved, host, port, preference)) Check(r.row < saved.size());
  }
  if (auto kde = backup->find("kde"); kde != backup->end()) {
    Check(kde->is_object());
    std::array<std::string, 4> saved;
    for (size_t row = 0; row < kKdeKeys.size(); ++row) {
      saved[row] = SavedValue(*kde, kKdeKeys[row], &bad);
      Check(saved[row].size() <= kMaxSavedValue);
    }
    for (const OurRow& r : OurKdeRows(saved, host, port, preference)) Check(r.row < saved.size());
  }
  (void)HasSection(*backup);
  return 0;
}

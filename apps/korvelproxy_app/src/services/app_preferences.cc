#include "src/services/app_preferences.h"

#include <gio/gio.h>

#include "src/support/file_util.h"
#include "src/support/gio_await.h"

namespace korvel::app {

AppPreferences AppPreferences::fromJson(const Json& object) {
  AppPreferences p;
  p.selectedLocationKey = OptionalString(object, "selected_location_key");
  p.resumeConnection = IsJsonTrue(object, "resume_connection");
  return p;
}

OrderedJson AppPreferences::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["selected_location_key"] = selectedLocationKey;
  j["resume_connection"] = resumeConnection;
  return j;
}

std::string FileAppPreferenceStore::settingsPath() const {
  std::string root;
  if (root_ && !root_->empty()) {
    root = *root_;
  } else {
    g_autofree char* cwd = g_get_current_dir();
    root = cwd;
  }
  return root + "/KorvelProxy/settings.json";
}

Task<AppPreferences> FileAppPreferenceStore::read() {
  try {
    auto text = co_await ReadFileIfExists(settingsPath());
    if (!text) co_return AppPreferences{};
    Json j = ParseJsonStrict(*text);
    if (!j.is_object()) co_return AppPreferences{};
    co_return AppPreferences::fromJson(j);
  } catch (const std::exception&) {
    // A damaged file means defaults; the next write replaces it.
    co_return AppPreferences{};
  }
}

Task<void> FileAppPreferenceStore::write(AppPreferences preferences) {
  std::string path = settingsPath();
  g_autofree char* dir = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(dir, 0700) != 0) {
    throw AppError(ErrorKind::kFile, std::string("Could not create ") + dir + ": " + g_strerror(errno));
  }
  std::string text = preferences.toJson().dump();
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  // Replaced through a temporary file and a rename, so a crash mid-write
  // never leaves a truncated file behind.
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_replace_contents_async(file.get(), text.data(), text.size(), nullptr, FALSE, G_FILE_CREATE_NONE,
                                  nullptr, cb, data);
  });
  GErrorPtr error;
  if (!g_file_replace_contents_finish(file.get(), result.get(), nullptr, error.out())) {
    throw AppError(ErrorKind::kFile, "Could not write " + path + ": " + error->message);
  }
}

}  // namespace korvel::app

// The user's preferences: the chosen exit location and whether to reconnect
// at start, kept in a plain JSON settings file.
#pragma once

#include <optional>
#include <string>

#include "src/support/json_decode.h"
#include "src/support/task.h"

namespace korvel::app {

struct AppPreferences {
  // "random" or a location key (country code, U+0000, city); opaque here.
  std::string selectedLocationKey;
  bool resumeConnection = false;

  // Fails with a kType AppError when "selected_location_key" is not a string.
  static AppPreferences fromJson(const Json& object);
  OrderedJson toJson() const;
  bool operator==(const AppPreferences&) const = default;
};

class AppPreferenceStore {
 public:
  virtual ~AppPreferenceStore() = default;
  // Never fails: anything unreadable gives the defaults.
  virtual Task<AppPreferences> read() = 0;
  // Fails on file errors.
  virtual Task<void> write(AppPreferences preferences) = 0;
};

class FileAppPreferenceStore : public AppPreferenceStore {
 public:
  // root: the per-user data directory (localDataRoot), or nothing.
  explicit FileAppPreferenceStore(std::optional<std::string> root) : root_(std::move(root)) {}

  // root (or the current directory) + "/KorvelProxy/settings.json".
  std::string settingsPath() const;

  Task<AppPreferences> read() override;
  Task<void> write(AppPreferences preferences) override;

 private:
  std::optional<std::string> root_;
};

}  // namespace korvel::app

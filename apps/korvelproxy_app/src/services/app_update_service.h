// Self-update of the app when it runs as a single-file AppImage: asks the
// relay whether a newer version exists, downloads it beside the running file,
// proves it genuine (size, SHA-256, Ed25519 publisher signature over the raw
// digest) and only then replaces the AppImage and restarts from it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/support/asset_bundle.h"
#include "src/support/gio_await.h"
#include "src/support/json_decode.h"
#include "src/support/task.h"

namespace korvel::app {

// One update offer of the relay; every field is validated on decoding.
struct AppUpdate {
  std::string version;
  std::string downloadUrl;
  std::string sha256;     // 64 lower-case hex characters
  std::string signature;  // base64 of 64 bytes
  int64_t sizeBytes = 0;  // required: 1 to kMaxUpdateSize
  std::string releaseNotes;
  bool required = false;

  // Fails with a kFormat AppError on any rule and a kType one on a value of
  // the wrong JSON type.
  static AppUpdate fromJson(const Json& json);
};

// The APPIMAGE variable when it names this app's own image: this program
// runs from inside the mounted image (APPDIR, a FUSE mount point) and the
// variable is an absolute path to a regular file (not a link) of this user.
// Otherwise nothing: the app behaves as an installed package.
std::optional<std::string> linuxAppImage();
// The version of this build.
Task<std::string> installedAppVersion();
// Major, minor and patch of "[v]X.Y.Z[+build]", or nothing.
std::optional<std::array<int64_t, 3>> _versionParts(std::string_view text);
// True when both versions parse and candidate is strictly greater.
bool isNewerVersion(std::string_view candidate, std::string_view current);

// The update service as the controller uses it; tests of the controller
// replace it.
class AppUpdateService {
 public:
  using BeforeRestart = std::function<Task<void>()>;
  using OnProgress = std::function<void(std::optional<double>)>;

  virtual ~AppUpdateService() = default;
  // The offered update when it is newer than this build, else nothing.
  virtual Task<std::optional<AppUpdate>> checkForUpdate(std::string consumerToken) = 0;
  // Downloads, verifies and installs the update, then ends the app; returns
  // only by failing (or when a test's endApp seam returns).
  virtual Task<void> downloadAndInstall(AppUpdate update, BeforeRestart beforeRestart, OnProgress onProgress) = 0;
};

// Seams for tests; the defaults are the product's.
struct RelayAppUpdateServiceOptions {
  // Base64 of the raw 32-byte Ed25519 key that update signatures must match.
  std::string updatePublicKey;
  std::chrono::milliseconds checkConnectTimeout = std::chrono::seconds(8);
  std::chrono::milliseconds checkHeadTimeout = std::chrono::seconds(10);
  // The whole check, from sending to the last byte of the answer.
  std::chrono::milliseconds checkTotalTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds downloadConnectTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds downloadHeadTimeout = std::chrono::seconds(30);
  // The whole download, from the request to the last byte, may take the
  // allowance plus the offer's size at the floor rate: a trickle cannot hold
  // it for hours.
  std::chrono::milliseconds downloadAllowance = std::chrono::minutes(5);
  int64_t downloadFloorBytesPerSecond = 32 * 1024;
  // Starts the installed file detached; empty: _startDetached.
  std::function<void(const std::string& appImage)> startApp;
  // Ends the process once the new version has been started.
  std::function<void()> endApp;
};

class RelayAppUpdateService : public AppUpdateService {
 public:
  using Options = RelayAppUpdateServiceOptions;
  using VersionSource = std::function<Task<std::string>()>;

  static constexpr char kCaAsset[] = "assets/ca.pem";
  static constexpr int kMaxRedirects = 10;
  static constexpr int64_t kMaxUpdateSize = 512LL * 1024 * 1024;
  // Bounds a stalled body read (inactivity, not total time).
  static constexpr std::chrono::seconds kReadInactivityTimeout{30};

  // Options with the build's update key and the real process exit.
  static Options DefaultOptions();

  // baseUrl: the relay API base (RelayEndpoints::apiBaseUrl).
  RelayAppUpdateService(std::string baseUrl, std::shared_ptr<AssetBundle> assetBundle,
                        VersionSource installedVersion, Options options = DefaultOptions());
  ~RelayAppUpdateService() override;

  Task<std::optional<AppUpdate>> checkForUpdate(std::string consumerToken) override;
  Task<void> downloadAndInstall(AppUpdate update, BeforeRestart beforeRestart, OnProgress onProgress) override;

  // How long the download of sizeBytes may take in all.
  static std::chrono::milliseconds _downloadDeadline(int64_t sizeBytes, const Options& options);
  // Where the download of a version is staged, beside the AppImage.
  static std::string _temporaryPath(const std::string& appImage, const std::string& version);
  // Starts "sh -c 'sleep 2; exec "$0"' <appImage>" detached from this process.
  static void _startDetached(const std::string& appImage);

 private:
  std::string baseUrl;
  std::shared_ptr<AssetBundle> assetBundle;
  VersionSource _installedVersion;
  Options options_;
  bool staleRemoved_ = false;
  Lifeline lifeline_;
};

}  // namespace korvel::app

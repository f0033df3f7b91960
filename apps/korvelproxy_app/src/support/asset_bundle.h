// The app's read-only asset files (CA certificate, terms text, logo, flags),
// addressed by keys such as "assets/ca.pem".
#pragma once

#include <string>

#include "src/support/task.h"

namespace korvel::app {

class AssetBundle {
 public:
  virtual ~AssetBundle() = default;
  // The asset's content; fails with a kFile AppError when it is missing.
  virtual Task<std::string> LoadString(std::string key) = 0;
};

// Assets in a directory: key "assets/x" is the file root + "/assets/x".
class DirectoryAssetBundle : public AssetBundle {
 public:
  explicit DirectoryAssetBundle(std::string root) : root_(std::move(root)) {}
  // "data" in the directory of the running program.
  static std::string DefaultRoot();

  Task<std::string> LoadString(std::string key) override;

 private:
  std::string root_;
};

}  // namespace korvel::app

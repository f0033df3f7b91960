/*
 * Finds the asset directory beside the running program and reads assets from it by key.
 */
#include "src/support/asset_bundle.h"

#include "embedder/bundle_dir.h"
#include "src/support/file_util.h"

namespace korvel::app {

std::string DirectoryAssetBundle::DefaultRoot() {
  const std::string dir = embedder::BundleDirectory();
  // With no known program directory, the path is relative to the working directory.
  return dir.empty() ? "data" : dir + "/data";
}

Task<std::string> DirectoryAssetBundle::LoadString(std::string key) {
  // Rejects ".." anywhere, so "a..b" fails as well as "../x".
  if (key.find("..") != std::string::npos) throw AppError(ErrorKind::kFile, "Bad asset key " + key);
  co_return co_await ReadFile(root_ + "/" + key, "Could not load asset " + key);
}

}  // namespace korvel::app

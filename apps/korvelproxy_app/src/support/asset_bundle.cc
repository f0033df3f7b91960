#include "src/support/asset_bundle.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>

#include "src/support/gio_await.h"

namespace korvel::app {

std::string DirectoryAssetBundle::DefaultRoot() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "data";
  buf[n] = '\0';
  g_autofree char* dir = g_path_get_dirname(buf);
  return std::string(dir) + "/data";
}

Task<std::string> DirectoryAssetBundle::LoadString(std::string key) {
  if (key.find("..") != std::string::npos) throw AppError(ErrorKind::kFile, "Bad asset key " + key);
  std::string path = root_ + "/" + key;
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_load_contents_async(file.get(), nullptr, cb, data);
  });
  char* contents = nullptr;
  gsize length = 0;
  GErrorPtr error;
  if (!g_file_load_contents_finish(file.get(), result.get(), &contents, &length, nullptr, error.out())) {
    throw AppError(ErrorKind::kFile, "Could not load asset " + key + ": " + error->message);
  }
  std::string text(contents, length);
  g_free(contents);
  co_return text;
}

}  // namespace korvel::app

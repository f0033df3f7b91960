#include "src/support/file_util.h"

#include <gio/gio.h>

#include <functional>

#include "src/support/gio_await.h"

namespace korvel::app {
namespace {

// The file's bytes; nothing when it is missing and `missingIsNothing`.
Task<std::optional<std::string>> Load(std::string path, bool missingIsNothing, std::string failure) {
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_load_contents_async(file.get(), nullptr, cb, data);
  });
  char* contents = nullptr;
  gsize length = 0;
  GErrorPtr error;
  if (!g_file_load_contents_finish(file.get(), result.get(), &contents, &length, nullptr, error.out())) {
    if (missingIsNothing && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) co_return std::nullopt;
    throw AppError(ErrorKind::kFile, failure + ": " + error->message);
  }
  std::string text(contents, length);
  g_free(contents);
  co_return text;
}

}  // namespace

Task<std::optional<std::string>> ReadFileIfExists(std::string path) {
  std::string failure = "Could not read " + path;
  return Load(std::move(path), true, std::move(failure));
}

Task<std::string> ReadFile(std::string path, std::string failure) {
  co_return *co_await Load(std::move(path), false, std::move(failure));
}

Task<void> WriteFileDurably(std::string path, std::string text, int mode) {
  // Built outside the co_await: GCC 12 destroys a temporary made inside a
  // co_await expression twice.
  std::function<bool()> write = [path, text = std::move(text), mode] {
    GErrorPtr error;
    if (!g_file_set_contents_full(
            path.c_str(), text.data(), static_cast<gssize>(text.size()),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), mode,
            error.out())) {
      throw AppError(ErrorKind::kFile, "Could not write " + path + ": " + error->message);
    }
    return true;
  };
  co_await RunInWorkerThread<bool>(std::move(write));
}

}  // namespace korvel::app

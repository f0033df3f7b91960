#include "src/support/file_util.h"

#include <gio/gio.h>

#include "src/support/gio_await.h"

namespace korvel::app {

Task<std::optional<std::string>> ReadFileIfExists(std::string path) {
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_load_contents_async(file.get(), nullptr, cb, data);
  });
  char* contents = nullptr;
  gsize length = 0;
  GErrorPtr error;
  if (!g_file_load_contents_finish(file.get(), result.get(), &contents, &length, nullptr, error.out())) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) co_return std::nullopt;
    throw AppError(ErrorKind::kFile, "Could not read " + path + ": " + error->message);
  }
  std::string text(contents, length);
  g_free(contents);
  co_return text;
}

}  // namespace korvel::app

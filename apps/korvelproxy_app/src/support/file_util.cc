#include "src/support/file_util.h"

#include <gio/gio.h>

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

struct WriteJob {
  std::string path;
  std::string text;
  int mode;
};

void WriteInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
  const auto* job = static_cast<const WriteJob*>(data);
  GError* error = nullptr;
  if (g_file_set_contents_full(
          job->path.c_str(), job->text.data(), static_cast<gssize>(job->text.size()),
          static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), job->mode,
          &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    g_task_return_error(task, error);
  }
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
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    GTask* task = g_task_new(nullptr, nullptr, cb, data);
    g_task_set_task_data(task, new WriteJob{path, std::move(text), mode},
                         [](gpointer job) { delete static_cast<WriteJob*>(job); });
    g_task_run_in_thread(task, &WriteInThread);
    g_object_unref(task);
  });
  GErrorPtr error;
  if (!g_task_propagate_boolean(G_TASK(result.get()), error.out())) {
    throw AppError(ErrorKind::kFile, "Could not write " + path + ": " + error->message);
  }
}

}  // namespace korvel::app

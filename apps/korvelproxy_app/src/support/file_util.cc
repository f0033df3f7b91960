#include "src/support/file_util.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "src/support/gio_await.h"

namespace korvel::app {

Task<std::optional<std::string>> ReadFileIfExists(std::string path, FileReadRules rules) {
  std::function<std::optional<std::string>()> load = [path = std::move(path), rules]() {
    const std::string failure = "Could not read " + path;
    const size_t maxBytes = rules.maxBytes;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer forever.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (rules.ownFileOnly ? O_NOFOLLOW : 0);
    // With O_NOFOLLOW, a link as the last part of the path fails to open and takes the error
    // branch below.
    int fd = g_open(path.c_str(), flags, 0);
    if (fd < 0) {
      const int error = errno;
      // ENOENT also covers a missing parent folder, so that counts as "does not exist" too.
      if (error == ENOENT) return std::optional<std::string>();
      throw AppError(ErrorKind::kFile, failure + ": " + g_strerror(error));
    }
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
      int fd;
      ~Closer() { g_close(fd, nullptr); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0) throw AppError(ErrorKind::kFile, failure + ": " + g_strerror(errno));
    if (!S_ISREG(st.st_mode)) throw AppError(ErrorKind::kFile, failure + ": not a regular file");
    if (rules.ownFileOnly && st.st_uid != geteuid()) {
      throw AppError(ErrorKind::kFile, failure + ": owned by another user");
    }
    const std::string tooLarge = failure + ": larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<uint64_t>(st.st_size) > maxBytes) throw AppError(ErrorKind::kFile, tooLarge);
    // The file may grow after the look at its size: at most one byte past
    // the limit is read.
    std::string text;
    char chunk[65536];
    while (text.size() <= maxBytes) {
      // With a limit of 1048576 and that many bytes already read, one more byte is asked for: 0
      // means the file fits, 1 means it is too large.
      const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, maxBytes + 1 - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError(ErrorKind::kFile, failure + ": " + g_strerror(errno));
      if (n == 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    if (text.size() > maxBytes) throw AppError(ErrorKind::kFile, tooLarge);
    return std::optional<std::string>(std::move(text));
  };
  return RunInWorkerThread<std::optional<std::string>>(std::move(load));
}

void MakeParentFolders(const std::string& file, int mode) {
  // A bare file name gives ".", which already exists and counts as success; an existing folder
  // keeps its mode.
  g_autofree char* dir = g_path_get_dirname(file.c_str());
  if (g_mkdir_with_parents(dir, mode) != 0) {
    throw AppError(ErrorKind::kFile, std::string("Could not create ") + dir + ": " + g_strerror(errno));
  }
}

Task<std::string> ReadFile(std::string path, std::string failure) {
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  auto result = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_load_contents_async(file.get(), nullptr, cb, data);
  });
  char* contents = nullptr;
  gsize length = 0;
  GErrorPtr error;
  if (!g_file_load_contents_finish(file.get(), result.get(), &contents, &length, nullptr, error.out())) {
    throw AppError(ErrorKind::kFile, failure + ": " + error->message);
  }
  // Built from the length, so zero bytes inside the file survive.
  std::string text(contents, length);
  g_free(contents);
  co_return text;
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
    // The worker helper stores its result in a std::optional, which cannot hold void, hence a
    // dummy value.
    return true;
  };
  co_await RunInWorkerThread<bool>(std::move(write));
}

bool SetFileAside(const std::string& file) {
  const std::string aside = file + ".damaged";
  if (g_rename(file.c_str(), aside.c_str()) == 0) return true;
  // An older one of another kind (a folder where this is a file) is in the way.
  if (g_remove(aside.c_str()) == 0 && g_rename(file.c_str(), aside.c_str()) == 0) return true;
  g_warning("Could not move %s aside: %s", file.c_str(), g_strerror(errno));
  return g_remove(file.c_str()) == 0 || errno == ENOENT;
}

}  // namespace korvel::app

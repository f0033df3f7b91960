// The relay CA staged in a private temporary file for as long as a client
// needs it: GLib's TLS backend reads its trust file again at each handshake.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <string>

#include "embedder/glib_handles.h"
#include "src/support/app_error.h"

namespace korvel::app {

class StagedCaFile {
 public:
  // Writes pem to a new 0600 file; throws a file error when it cannot.
  explicit StagedCaFile(const std::string& pem) {
    GErrorPtr error;
    gchar* name = nullptr;
    int fd = g_file_open_tmp("korvel-ca-XXXXXX.pem", &name, error.out());
    if (fd < 0) throw AppError(ErrorKind::kFile, std::string("Could not stage the relay CA: ") + error->message);
    path_ = name;
    g_free(name);
    bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    close(fd);
    if (!written) {
      g_unlink(path_.c_str());
      throw AppError(ErrorKind::kFile, "Could not stage the relay CA");
    }
  }
  StagedCaFile(const StagedCaFile&) = delete;
  StagedCaFile& operator=(const StagedCaFile&) = delete;
  ~StagedCaFile() { g_unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvel::app

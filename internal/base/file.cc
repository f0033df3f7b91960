/*
 * Reads a whole file into a string, 64 KiB at a time, and reports a failed open or read with the
 * step, the path and the system's reason.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::base {
namespace {

Error SysError(const char* op, const std::string& path, int err) {
  return Error::Wrap(std::string(op) + " " + path, Error::FromCode(boost::system::error_code(err, boost::system::generic_category())));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's own code is saved first.
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace korvel::base

// Small helpers shared by the tunnel runtime's tests.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "src/support/app_error.h"
#include "src/support/gio_await.h"
#include "src/support/task.h"

namespace korvel::app::runtime_test {

// A free loopback port (bound and released at once).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Whether something accepts connections on the loopback port.
inline bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The file's text; "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The pid the stand-in program wrote to its record ("pid=N"); 0 before it has.
inline pid_t RecordedPid(const std::string& record) {
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pid=", 0) == 0) return std::stoi(line.substr(4));
  }
  return 0;
}

// A zombie nobody has reaped yet counts as gone.
inline bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return false;
  return stat.substr(stat.rfind(')') + 2, 1) != "Z";
}

// Runs the main loop for a while.
inline void Pump(std::chrono::milliseconds duration) {
  RunUntilDone([](std::chrono::milliseconds d) -> Task<void> { co_await Sleep(d); }(duration));
}

// Runs the loop until the condition holds or the limit passes.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                      std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump(step);
  }
  return true;
}

// The error of a task that must fail.
template <typename T>
AppError Failure(Task<T> task) {
  try {
    RunUntilDone(std::move(task));
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a failure";
  return AppError(ErrorKind::kGeneric, "(succeeded)");
}

// A fresh directory that is the working directory while it lives: the
// runtime looks for bin/ and certs/ upward from there. Going away, it turns
// back to the former working directory and deletes the tree.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const char* pattern) {
    g_autofree char* dir = g_dir_make_tmp(pattern, nullptr);
    if (dir) path_ = dir;
    g_autofree char* cwd = g_get_current_dir();
    saved_cwd_ = cwd;
    EXPECT_FALSE(path_.empty());
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    if (path_.empty()) return;
    const char* argv[] = {"rm", "-rf", path_.c_str(), nullptr};
    int status = 0;
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             nullptr, nullptr, &status, nullptr) &&
                g_spawn_check_wait_status(status, nullptr))
        << "could not delete " << path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string saved_cwd_;
};

// bin/korvel-client and bin/korvel-agent in root as links to the stand-in
// program, and a certs/ca.pem for their -ca= argument.
inline void InstallStandIns(const std::string& root, const std::string& program) {
  ASSERT_EQ(g_mkdir_with_parents((root + "/bin").c_str(), 0700), 0);
  ASSERT_EQ(g_mkdir_with_parents((root + "/certs").c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((root + "/certs/ca.pem").c_str(), "test CA\n", -1, nullptr));
  for (const char* name : {"korvel-client", "korvel-agent"}) {
    ASSERT_EQ(symlink(program.c_str(), (root + "/bin/" + name).c_str()), 0);
  }
}

}  // namespace korvel::app::runtime_test

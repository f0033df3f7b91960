// The desktop proxy settings as the tunnel runtime sees them. On Linux every
// call goes to LinuxSystemProxy; tests of the runtime replace the whole
// controller.
#pragma once

#include <string>

#include "src/services/linux_system_proxy.h"
#include "src/support/task.h"

namespace korvel::app {

class SystemProxyController {
 public:
  SystemProxyController(std::string host, int port) : proxy(std::move(host), port) {}
  virtual ~SystemProxyController() = default;

  // Saves the user's settings and points them at the local proxy.
  virtual Task<void> enable() { return proxy.enable(); }
  // Puts the saved settings back, if any are saved.
  virtual Task<void> disable() { return proxy.disable(); }
  // Repairs settings left pointed at the local proxy by a crash.
  virtual Task<void> restoreStale() { return proxy.restoreStale(); }
  // A message for the user, once, when a damaged backup was set aside.
  virtual std::string takeNotice() { return proxy.takeNotice(); }

  LinuxSystemProxy proxy;
};

}  // namespace korvel::app

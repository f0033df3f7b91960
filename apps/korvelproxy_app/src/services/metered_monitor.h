// Whether the network the device uses is metered (a mobile plan, a hotspot),
// as the desktop's network monitor reports it.
#pragma once

#include <memory>

#include "src/support/change_stream.h"

namespace korvel::app {

class MeteredMonitor {
 public:
  virtual ~MeteredMonitor() = default;
  virtual bool metered() const = 0;
  // An event after every report of the monitor, changed or not: the reader
  // takes metered() again each time.
  ChangeStream& changes() { return changes_; }

 protected:
  ChangeStream changes_;
};

// GIO's default network monitor (NetworkManager's view where it runs).
std::shared_ptr<MeteredMonitor> NewGioMeteredMonitor();

}  // namespace korvel::app

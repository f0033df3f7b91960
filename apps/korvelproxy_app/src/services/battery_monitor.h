// Whether the machine runs on battery power, as UPower tells on the system
// bus. No system bus, no UPower or no battery all read as "not on battery";
// a UPower that stops or starts later is followed.
#pragma once

#include <memory>
#include <string>

#include "src/support/change_stream.h"

namespace korvel::app {

class BatteryMonitor {
 public:
  virtual ~BatteryMonitor() = default;
  virtual bool onBattery() const = 0;
  // An event after every report (a property change, UPower starting or
  // stopping), changed or not: the reader takes onBattery() again each time.
  ChangeStream& changes() { return changes_; }

 protected:
  ChangeStream changes_;
};

// UPower's name, object and interface, and the property read.
inline constexpr char kUPowerName[] = "org.freedesktop.UPower";
inline constexpr char kUPowerPath[] = "/org/freedesktop/UPower";
inline constexpr char kUPowerInterface[] = "org.freedesktop.UPower";
inline constexpr char kUPowerOnBattery[] = "OnBattery";

// UPower on the system bus. Starts following at once, without waiting.
std::shared_ptr<BatteryMonitor> NewUPowerBatteryMonitor();
// The same on the message bus at a D-Bus address.
std::shared_ptr<BatteryMonitor> NewUPowerBatteryMonitorAt(std::string busAddress);

}  // namespace korvel::app

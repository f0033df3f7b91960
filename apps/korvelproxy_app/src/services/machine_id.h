// A stable, non-reversible identifier of this computer, derived from the
// operating system's machine id and sent with every relay API request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/support/task.h"

namespace korvel::app {

// Lower-case hex SHA-256 of the fixed prefix and the trimmed, lower-cased raw
// id; "" for a blank id.
std::string machineHash(std::string_view rawId);

// The first of the machine-id files that exists and is not blank, trimmed.
// Fails when a file exists but cannot be read.
Task<std::optional<std::string>> _linuxMachineId(std::vector<std::string> paths = {"/etc/machine-id",
                                                                                    "/var/lib/dbus/machine-id"});

// machineHash of the machine id, "" when there is none; never fails.
Task<std::string> installedMachineId();
// Same, reading the given files (a seam for tests).
Task<std::string> installedMachineIdFrom(std::vector<std::string> paths);

}  // namespace korvel::app

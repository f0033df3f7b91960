// Small asynchronous file helpers on GIO.
#pragma once

#include <optional>
#include <string>

#include "src/support/task.h"

namespace korvel::app {

// The file's bytes, or nothing when it does not exist. Other failures throw
// a kFile AppError.
Task<std::optional<std::string>> ReadFileIfExists(std::string path);

}  // namespace korvel::app

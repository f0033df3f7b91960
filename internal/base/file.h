// Whole-file reads with the programs' error texts ("open PATH: reason").
#pragma once

#include <string>

#include "internal/base/error.h"

namespace korvel::base {

Result<std::string> ReadFile(const std::string& path);

}  // namespace korvel::base

// Reading and writing whole files through GIO, off the main loop's back.
#pragma once

#include <optional>
#include <string>

#include "src/support/task.h"

namespace korvel::app {

// The file's bytes, or nothing when it does not exist. Other failures throw
// a kFile AppError "Could not read <path>: <reason>".
Task<std::optional<std::string>> ReadFileIfExists(std::string path);

// The file's bytes. Any failure, a missing file too, throws a kFile AppError
// "<failure>: <reason>".
Task<std::string> ReadFile(std::string path, std::string failure);

// Replaces the file in one step: a new file, `mode` from its creation on, is
// written, synced to disk and renamed over the old one, so neither a crash
// nor a power cut leaves half of it. Runs in GIO's worker threads. Failures
// throw a kFile AppError "Could not write <path>: <reason>".
Task<void> WriteFileDurably(std::string path, std::string text, int mode);

}  // namespace korvel::app

// Reading and writing whole files through GIO, off the main loop's back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "src/support/task.h"

namespace korvel::app {

// Small files the app keeps (settings, records) are far below this.
inline constexpr size_t kMaxSmallFileBytes = 1 << 20;

struct FileReadRules {
  size_t maxBytes = kMaxSmallFileBytes;
  // Only this user's own file: a link or a file of another user is refused.
  bool ownFileOnly = false;
};

// The file's bytes, or nothing when it does not exist. Other failures throw
// a kFile AppError "Could not read <path>: <reason>", among them anything
// but a regular file (a FIFO is refused, never waited on), a file larger
// than rules.maxBytes (refused before it is read whole) and, with
// rules.ownFileOnly, a link or another user's file.
Task<std::optional<std::string>> ReadFileIfExists(std::string path, FileReadRules rules = {});

// Creates the file's folder and its missing parents with mode; throws a
// kFile AppError "Could not create <folder>: <reason>".
void MakeParentFolders(const std::string& file, int mode);

// The file's bytes. Any failure, a missing file too, throws a kFile AppError
// "<failure>: <reason>".
Task<std::string> ReadFile(std::string path, std::string failure);

// Replaces the file in one step: a new file, `mode` from its creation on, is
// written, synced to disk and renamed over the old one, so neither a crash
// nor a power cut leaves half of it. Runs in GIO's worker threads. Failures
// throw a kFile AppError "Could not write <path>: <reason>".
Task<void> WriteFileDurably(std::string path, std::string text, int mode);

// Keeps a damaged file beside its place as "<file>.damaged" for a look,
// replacing an older one; deletes it when it cannot be moved. False (errno
// set) when it could be neither moved nor deleted.
bool SetFileAside(const std::string& file);

}  // namespace korvel::app

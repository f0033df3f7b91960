/*
 * Turns the host's machine id into a fixed-length hash. The candidate files are tried in order,
 * and the first non-blank content goes on to be normalised, prefixed and digested. A
 * std::exception while reading ends as the same "" that an absent or blank id gives, so callers
 * test one value.
 */
#include "src/services/machine_id.h"

#include <glib.h>
#include <openssl/evp.h>

#include "src/support/ascii_text.h"
#include "src/support/file_util.h"

namespace korvel::app {
namespace {
// Part of the hashed input: changing it changes the result for every machine.
constexpr std::string_view kMachineHashPrefix = "quibbletan-devroot:";
}  // namespace

std::string machineHash(std::string_view rawId) {
  std::string id = TrimBlanks(rawId);
  if (id.empty()) return "";
  for (char& c : id) c = g_ascii_tolower(c);
  std::string input = std::string(kMachineHashPrefix) + id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // On success len is 32, which gives 64 hex digits below.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so 0xA7 becomes "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Task<std::optional<std::string>> _linuxMachineId(std::vector<std::string> paths) {
  for (const auto& path : paths) {
    auto text = co_await ReadFileIfExists(path);
    // Only a missing file leads on to the next path; a read error leaves the loop by exception.
    if (!text) continue;
    std::string id = TrimBlanks(*text);
    if (!id.empty()) co_return id;
  }
  co_return std::nullopt;
}

Task<std::string> installedMachineIdFrom(std::vector<std::string> paths) {
  try {
    auto raw = co_await _linuxMachineId(std::move(paths));
    co_return machineHash(raw.value_or(""));
  } catch (const std::exception&) {
    // An unreadable id only means the relay gets no machine header.
    co_return "";
  }
}

Task<std::string> installedMachineId() { return installedMachineIdFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

}  // namespace korvel::app

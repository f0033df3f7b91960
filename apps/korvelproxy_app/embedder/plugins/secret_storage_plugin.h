// The secret-storage plug-in: a per-user key to text store in the desktop
// keyring (Secret Service through libsecret), served on a host-side method
// channel. A keyring that is missing, locked or unreachable is answered with
// the error code "unavailable", never a crash.
#pragma once

#include "embedder/plugin_registrar.h"

namespace korvel::embedder {

inline constexpr char kSecretStoragePluginName[] = "SecretStoragePlugin";
inline constexpr char kSecretStorageChannel[] = "io.korvelproxy/secret_storage";
// Methods: "read" {key} -> string or no value; "write" {key, value};
// "delete" {key}. Arguments are a{sv} maps.
inline constexpr char kSecretStorageUnavailable[] = "unavailable";

void RegisterSecretStoragePlugin(PluginRegistrar* registrar);

}  // namespace korvel::embedder

// The URL-launcher plug-in: opens web pages in the user's default browser,
// served on a host-side method channel.
#pragma once

#include "embedder/plugin_registrar.h"

namespace korvel::embedder {

inline constexpr char kUrlLauncherPluginName[] = "UrlLauncherPlugin";
inline constexpr char kUrlLauncherChannel[] = "io.korvelproxy/url_launcher";
// Methods: "launch" {url} -> true once the handler has been started. Only
// http, https and mailto are opened (error "unsupported_url"); a failed
// start answers "launch_failed".
inline constexpr char kUrlLauncherUnsupported[] = "unsupported_url";
inline constexpr char kUrlLauncherFailed[] = "launch_failed";

void RegisterUrlLauncherPlugin(PluginRegistrar* registrar);

}  // namespace korvel::embedder

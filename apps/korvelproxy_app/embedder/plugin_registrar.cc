#include "embedder/plugin_registrar.h"

namespace korvel::embedder {

PluginRegistrar::PluginRegistrar(std::string plugin_name, Messenger* messenger)
    : plugin_name_(std::move(plugin_name)), messenger_(messenger) {}

PluginRegistrar::~PluginRegistrar() {
  // Release in reverse order of registration.
  while (!objects_.empty()) objects_.pop_back();
}

}  // namespace korvel::embedder

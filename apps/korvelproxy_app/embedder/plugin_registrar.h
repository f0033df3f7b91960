// Platform plug-ins the host registers before the app talks to them. Each
// plug-in gets the registrar of its name, installs its channel handlers on
// the host side of the messenger and hands its objects to the registrar.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "embedder/messenger.h"

namespace korvel::embedder {

class PluginRegistrar {
 public:
  PluginRegistrar(std::string plugin_name, Messenger* messenger);
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;
  ~PluginRegistrar();

  const std::string& plugin_name() const { return plugin_name_; }
  Messenger* messenger() const { return messenger_; }
  // Keeps a plug-in object alive as long as the engine.
  void Retain(std::shared_ptr<void> object) { objects_.push_back(std::move(object)); }

 private:
  std::string plugin_name_;
  Messenger* messenger_;
  std::vector<std::shared_ptr<void>> objects_;
};

}  // namespace korvel::embedder

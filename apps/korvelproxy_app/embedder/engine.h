// Our stand-in for an app toolkit's engine: it loads the app library with
// GModule, hands it the host's arguments, messenger and plug-ins, and calls
// its exported entry on the main loop.
#pragma once

#include <gmodule.h>
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "embedder/app_host.h"
#include "embedder/messenger.h"
#include "embedder/plugin_registrar.h"

namespace korvel::embedder {

class Engine final : public AppHost {
 public:
  // library_path: the app library to load; see DefaultLibraryPath().
  Engine(std::vector<std::string> arguments, std::string library_path);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;

  // "lib/libkorvelproxy_app.so" in the directory of the running program.
  static std::string DefaultLibraryPath();

  // The registrar of a plug-in, created on first use.
  PluginRegistrar* GetRegistrarForPlugin(const std::string& plugin_name);
  // Where the app's widgets go; may stay unset for a headless engine.
  void SetViewContainer(GtkContainer* container) { view_container_ = container; }
  // Called once the entry has run (or could not run), with its status.
  void SetEntryDoneCallback(std::function<void(int status)> done) { entry_done_ = std::move(done); }

  // Loads the library and schedules its entry for the next loop turn, so that
  // plug-ins and channels the host sets up right after this are in place.
  // Returns false with a reason when the library or its entry is missing.
  bool Start(std::string* error);
  bool started() const { return module_ != nullptr; }

  // AppHost
  const std::vector<std::string>& EntryArguments() const override { return arguments_; }
  Messenger* GetMessenger() override { return &messenger_; }
  GtkContainer* GetViewContainer() override { return view_container_; }
  bool HasPlugin(const std::string& name) const override { return registrars_.count(name) != 0; }
  void Retain(std::shared_ptr<void> object) override { app_objects_.push_back(std::move(object)); }

 private:
  static gboolean RunEntry(gpointer self);
  void Finish(int status);

  std::vector<std::string> arguments_;
  std::string library_path_;
  // Declaration order is teardown order in reverse: app objects and plug-ins
  // go before the messenger they use.
  Messenger messenger_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::shared_ptr<void>> app_objects_;
  GtkContainer* view_container_ = nullptr;
  std::function<void(int)> entry_done_;
  GModule* module_ = nullptr;
  AppEntryFunction entry_ = nullptr;
  guint entry_source_ = 0;
};

}  // namespace korvel::embedder

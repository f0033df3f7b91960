/*
 * Opens the app library, resolves its entry and runs it from an idle source, then hands the status
 * to the done callback. Start only queues the entry, so the host can still add plug-ins and
 * channels before the loop turns. Teardown first cancels an entry that has not run yet.
 */
#include "embedder/engine.h"

#include "embedder/bundle_dir.h"

namespace korvel::embedder {

Engine::Engine(std::vector<std::string> arguments, std::string library_path)
    : arguments_(std::move(arguments)), library_path_(std::move(library_path)) {}

Engine::~Engine() {
  if (entry_source_) g_source_remove(entry_source_);
  while (!app_objects_.empty()) app_objects_.pop_back();
  registrars_.clear();
  // The module stays loaded (made resident): code of it may still sit in
  // pending main-loop callbacks.
  if (module_) g_module_close(module_);
}

std::string Engine::DefaultLibraryPath() {
  const std::string dir = BundleDirectory();
  return (dir.empty() ? std::string(".") : dir) + "/lib/libkorvelproxy_app.so";
}

PluginRegistrar* Engine::GetRegistrarForPlugin(const std::string& plugin_name) {
  // Asking for a registrar is what makes HasPlugin true for that name, since HasPlugin only looks
  // for the map key.
  auto& slot = registrars_[plugin_name];
  if (!slot) slot = std::make_unique<PluginRegistrar>(plugin_name, &messenger_);
  return slot.get();
}

bool Engine::Start(std::string* error) {
  if (module_) return true;
  GModule* module = g_module_open(library_path_.c_str(), G_MODULE_BIND_LOCAL);
  if (!module) {
    if (error) *error = g_module_error();
    return false;
  }
  gpointer symbol = nullptr;
  if (!g_module_symbol(module, kAppEntrySymbol, &symbol) || !symbol) {
    if (error) *error = std::string("no entry ") + kAppEntrySymbol + " in " + library_path_;
    g_module_close(module);
    return false;
  }
  g_module_make_resident(module);
  module_ = module;
  entry_ = reinterpret_cast<AppEntryFunction>(symbol);
  entry_source_ = g_idle_add(&Engine::RunEntry, this);
  return true;
}

gboolean Engine::RunEntry(gpointer data) {
  auto* self = static_cast<Engine*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is cleared to keep the destructor from
  // removing it again.
  self->entry_source_ = 0;
  // Stays 1 when the entry throws: the exception stops here, short of GLib's C frames, and is
  // reported as a failed start.
  int status = 1;
  try {
    status = self->entry_(self);
  } catch (const std::exception& e) {
    g_warning("app entry failed: %s", e.what());
  } catch (...) {
    g_warning("app entry failed");
  }
  if (status != 0) g_warning("app entry returned %d", status);
  self->Finish(status);
  return G_SOURCE_REMOVE;
}

void Engine::Finish(int status) {
  if (entry_done_) {
    // Moved out first, so the callback runs once and can set a new one without destroying itself.
    auto done = std::move(entry_done_);
    entry_done_ = nullptr;
    done(status);
  }
}

}  // namespace korvel::embedder

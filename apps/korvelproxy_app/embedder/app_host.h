// What an app library receives from its host: the contract between the
// engine (in the shell) and the library's exported entry.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "embedder/messenger.h"

namespace korvel::embedder {

class AppHost {
 public:
  virtual ~AppHost() = default;

  // The host program's arguments without the program name.
  virtual const std::vector<std::string>& EntryArguments() const = 0;
  // The messenger that carries the app's method channels.
  virtual Messenger* GetMessenger() = 0;
  // The container the app puts its root widget into; null when headless.
  virtual GtkContainer* GetViewContainer() = 0;
  // Whether the host registered a plug-in of that name.
  virtual bool HasPlugin(const std::string& name) const = 0;
  // Keeps an app object alive as long as the host; objects are released in
  // reverse order, before the messenger goes away.
  virtual void Retain(std::shared_ptr<void> object) = 0;
};

// The exported entry of an app library: extern "C" int korvel_app_main(AppHost*).
// A non-zero result reports a failed start; the host keeps running.
inline constexpr char kAppEntrySymbol[] = "korvel_app_main";
using AppEntryFunction = int (*)(AppHost* host);

}  // namespace korvel::embedder

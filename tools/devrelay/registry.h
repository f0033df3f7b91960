// Registered devices: their tokens and sharing consent. Held in memory and
// written to the state directory after every change, so a restarted relay
// still knows its devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace korvel::devrelay {

struct Device {
  std::string id;
  std::string name;
  std::string machine;  // machine identifier sent at registration, may be empty
  std::string consumer_token;
  std::string contributor_token;
  std::string consent_version;
  bool consent_accepted = false;
  bool fixed = false;  // from the command line; never written to disk
};

class Registry {
 public:
  // file: where devices are persisted; empty keeps them in memory only.
  explicit Registry(std::string file) : file_(std::move(file)) {}

  // Reads the file when it exists.
  base::Error Load();

  // A new device, or the known device of the same machine with fresh
  // tokens (the old ones stop working; its consent is kept).
  base::Result<Device> Register(const std::string& name, const std::string& machine);
  // A device with fixed tokens and accepted consent, for tests and demos.
  base::Error AddFixed(const std::string& name, const std::string& consumer, const std::string& contributor);
  // Records the consent decision.
  base::Error SetConsent(const std::string& id, const std::string& version, bool accepted);

  const Device* ByConsumerToken(std::string_view token) const;
  const Device* ByContributorToken(std::string_view token) const;
  const Device* ById(std::string_view id) const;
  std::vector<Device> All() const;

 private:
  base::Error Save() const;
  Device* Find(std::string_view id);
  std::string file_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// A random token: prefix followed by 32 URL-safe characters.
std::string NewToken(std::string_view prefix);

}  // namespace korvel::devrelay

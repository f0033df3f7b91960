/*
 * Keeps the relay's devices in one list, finds them by id or token with linear scans, and saves
 * them as JSON. Load fills the list once at start, before fixed devices are added; registration
 * and consent changes then go through Save, which rewrites the whole file. Consumer and
 * contributor tokens have separate lookups, so a token of one kind is not accepted as the other.
 * The class takes no locks, so callers must not use it from several threads at once.
 */
#include "tools/devrelay/registry.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"

namespace korvel::devrelay {
namespace {

using base::Error;
using Json = nlohmann::ordered_json;

// Must stay a multiple of 3: the loop in NewToken reads three bytes per step and would run past
// the buffer otherwise.
constexpr size_t kTokenBytes = 24;

// Tokens are compared in constant time: they are the only credential.
bool SameToken(std::string_view a, std::string_view b) {
  // The empty check keeps a missing token from matching a device whose own token is empty.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string NewToken(std::string_view prefix) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[kTokenBytes];
  // Without random bytes the token could be guessed, so the process ends instead of handing one
  // out.
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  std::string out(prefix);
  // 24 bytes = 192 bits = 32 characters of 6 bits.
  for (size_t i = 0; i < kTokenBytes; i += 3) {
    // Three bytes are joined into 24 bits and cut into four 6-bit indexes, highest first. Bytes
    // 0x00, 0x10, 0x83 give 0, 1, 2, 3, which is "ABCD".
    uint32_t v = (uint32_t(raw[i]) << 16) | (uint32_t(raw[i + 1]) << 8) | raw[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  return out;
}

// Appends to the list without clearing it, so a second call would add every device again. A
// missing file is not an error: that is the normal first start.
Error Registry::Load() {
  if (file_.empty() || !std::filesystem::exists(file_)) return Error();
  auto text = base::ReadFile(file_);
  if (!text.ok()) return text.error();
  // With exceptions turned off, a syntax error comes back as a discarded value, tested below.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
    return Error::New("read " + file_ + ": not a device list");
  }
  for (const auto& d : j["devices"]) {
    if (!d.is_object()) continue;
    auto dev = std::make_unique<Device>();
    dev->id = d.value("id", "");
    dev->name = d.value("name", "");
    dev->machine = d.value("machine", "");
    dev->consumer_token = d.value("consumer_token", "");
    dev->contributor_token = d.value("contributor_token", "");
    dev->consent_version = d.value("consent_version", "");
    dev->consent_accepted = d.value("consent_accepted", false);
    // An entry without an id or either token could not be used, so it is skipped, and the next
    // Save drops it from the file too.
    if (dev->id.empty() || dev->consumer_token.empty() || dev->contributor_token.empty()) continue;
    devices_.push_back(std::move(dev));
  }
  return Error();
}

Error Registry::Save() const {
  if (file_.empty()) return Error();
  Json list = Json::array();
  for (const auto& d : devices_) {
    // If fixed devices were saved, Load would bring them back as ordinary ones, and AddFixed would
    // refuse the same tokens at the next start as already in use.
    if (d->fixed) continue;
    list.push_back(Json{{"id", d->id},
                        {"name", d->name},
                        {"machine", d->machine},
                        {"consumer_token", d->consumer_token},
                        {"contributor_token", d->contributor_token},
                        {"consent_version", d->consent_version},
                        {"consent_accepted", d->consent_accepted}});
  }
  // Writing beside the target and renaming leaves the previous list intact if the write fails.
  std::string tmp = file_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error::New("write " + tmp + ": cannot open");
    out << Json{{"devices", list}}.dump(2) << "\n";
    if (!out.flush()) return Error::New("write " + tmp + ": failed");
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  std::filesystem::rename(tmp, file_, ec);
  if (ec) return Error::New("rename " + file_ + ": " + ec.message());
  return Error();
}

base::Result<Device> Registry::Register(const std::string& name, const std::string& machine) {
  Device* dev = nullptr;
  // Devices registered without a machine must not match each other, or a new one would take over
  // an existing device and its consent.
  if (!machine.empty()) {
    for (auto& d : devices_) {
      if (!d->fixed && d->machine == machine) dev = d.get();
    }
  }
  if (!dev) {
    devices_.push_back(std::make_unique<Device>());
    // The list holds owning pointers, so this address stays valid when the vector grows.
    dev = devices_.back().get();
    // Keeps "dev-" and the first 12 random characters, 72 bits.
    dev->id = NewToken("dev-").substr(0, 16);
    dev->machine = machine;
  }
  dev->name = name;
  dev->consumer_token = NewToken("kc_");
  dev->contributor_token = NewToken("ka_");
  if (Error e = Save()) return e;
  return *dev;
}

Error Registry::AddFixed(const std::string& name, const std::string& consumer, const std::string& contributor) {
  if (consumer.empty() || contributor.empty() || consumer == contributor) {
    return Error::New("fixed tokens need a distinct consumer and contributor token");
  }
  // All four combinations are checked, so no string can serve as a consumer token for one device
  // and a contributor token for another.
  if (ByConsumerToken(consumer) || ByContributorToken(contributor) || ByConsumerToken(contributor) ||
      ByContributorToken(consumer)) {
    return Error::New("fixed token is already in use");
  }
  auto dev = std::make_unique<Device>();
  // With two devices loaded, the first fixed one becomes "fixed-3". Devices are not removed from
  // the list, so the number does not repeat.
  dev->id = "fixed-" + std::to_string(devices_.size() + 1);
  dev->name = name;
  dev->consumer_token = consumer;
  dev->contributor_token = contributor;
  dev->consent_version = "community-free-v2";
  dev->consent_accepted = true;
  dev->fixed = true;
  devices_.push_back(std::move(dev));
  return Error();
}

Error Registry::SetConsent(const std::string& id, const std::string& version, bool accepted) {
  Device* d = Find(id);
  if (!d) return Error::New("unknown device");
  d->consent_version = version;
  d->consent_accepted = accepted;
  // A fixed device's consent lives in memory only, since Save would skip it anyway.
  return d->fixed ? Error() : Save();
}

Device* Registry::Find(std::string_view id) {
  for (auto& d : devices_) {
    if (d->id == id) return d.get();
  }
  return nullptr;
}

const Device* Registry::ById(std::string_view id) const {
  for (const auto& d : devices_) {
    if (d->id == id) return d.get();
  }
  return nullptr;
}

const Device* Registry::ByConsumerToken(std::string_view token) const {
  for (const auto& d : devices_) {
    if (SameToken(d->consumer_token, token)) return d.get();
  }
  return nullptr;
}

const Device* Registry::ByContributorToken(std::string_view token) const {
  for (const auto& d : devices_) {
    if (SameToken(d->contributor_token, token)) return d.get();
  }
  return nullptr;
}

// Returns copies, so later changes to the registry do not show up in the result.
std::vector<Device> Registry::All() const {
  std::vector<Device> out;
  for (const auto& d : devices_) out.push_back(*d);
  return out;
}

}  // namespace korvel::devrelay

// A relay API answer body, as the app decodes it: strict UTF-8 and JSON,
// then every record the relay sends (exit list, community status, device
// registration, network verdict, update offer) through its lenient
// decoder. A decoder may refuse with an AppError of the format or type
// kind; any other failure, or a record that breaks its own rules, is a bug.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/models/exit_node.h"
#include "src/services/app_update_service.h"
#include "src/services/network_eligibility.h"
#include "src/support/app_error.h"
#include "src/support/http_fetch.h"
#include "src/support/json_decode.h"

using namespace korvel::app;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename F>
void Decode(F&& decode) {
  try {
    decode();
  } catch (const AppError& e) {
    Check(e.kind() == ErrorKind::kFormat || e.kind() == ErrorKind::kType);
  }
}

bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Json json;
  try {
    json = ParseJsonStrict(body);
  } catch (const AppError& e) {
    Check(e.kind() == ErrorKind::kFormat);
    return 0;
  }
  Check(IsValidUtf8(body));
  if (!json.is_object()) return 0;

  // GET /v1/exits: "exits" absent or null is an empty list.
  Decode([&] {
    CheckOptionalType(json, "exits", JsonType::kArray);
    std::vector<ExitNode> exits;
    auto it = json.find("exits");
    if (it != json.end() && !it->is_null()) {
      for (const Json& e : *it) exits.push_back(ExitNode::fromJson(e));
    }
  });
  Decode([&] { CommunityStatus::fromJson(json); });
  // POST /v1/devices/register.
  Decode([&] {
    DeviceRegistration r{OptionalString(json, "consumer_token"), OptionalString(json, "contributor_token")};
    (void)r;
  });
  Decode([&] { NetworkEligibility::fromJson(json); });
  Decode([&] { NetworkEligibility::fromIpApi(json); });
  Decode([&] {
    AppUpdate u = AppUpdate::fromJson(json);
    Check(!u.version.empty());
    Check(u.sizeBytes >= 1 && u.sizeBytes <= RelayAppUpdateService::kMaxUpdateSize);
    Check(u.sha256.size() == 64 && IsLowerHex(u.sha256));
    // An https address with a host: libsoup makes no message for one without.
    Check(IsHttpsAddress(u.downloadUrl));
    // What was accepted reads back the same: the offer is checked again
    // before a download.
    Json again = {{"version", u.version},
                  {"download_url", u.downloadUrl},
                  {"sha256", u.sha256},
                  {"signature", u.signature},
                  {"size_bytes", u.sizeBytes},
                  {"release_notes", u.releaseNotes},
                  {"required", u.required}};
    AppUpdate back = AppUpdate::fromJson(again);
    Check(back.version == u.version && back.downloadUrl == u.downloadUrl && back.sizeBytes == u.sizeBytes);
  });
  return 0;
}

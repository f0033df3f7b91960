// Reads arbitrary text as a proxy pool file and hands the list to the
// pool's address parser. The list must be in normal form (no comments, no
// blanks around entries, no empty entries, reading it again changes
// nothing) and the parser must stay within its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/upstream/http_pool.h"
#include "internal/upstream/pool_file.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::string list = upstream::ParsePoolFile(content);
  if (list.find('#') != std::string::npos || list.find('\n') != std::string::npos) __builtin_trap();
  if (!list.empty()) {
    for (std::string_view entry : base::SplitTrimmed(list, ',')) {
      if (entry.empty() || base::TrimSpace(entry) != entry) __builtin_trap();
    }
  }
  if (upstream::ParsePoolFile(list) != list) __builtin_trap();

  auto addresses = upstream::parseAddresses(list);
  if (!addresses.ok()) return 0;
  if (addresses->empty() || addresses->size() > upstream::kMaxEndpoints) __builtin_trap();
  for (const auto& a : *addresses) {
    auto hp = base::SplitHostPort(a);
    if (!hp.ok() || hp->host.empty()) __builtin_trap();
    auto port = base::ParsePort(hp->port);
    if (!port.ok() || *port == 0) __builtin_trap();
  }
  return 0;
}

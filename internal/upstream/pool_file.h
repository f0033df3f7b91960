// The proxy pool file: the pool's list kept in a text file (one or more
// entries per line, "#" comments) that is read again periodically, so a
// changed list takes effect without a restart.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/upstream/http_pool.h"

namespace korvel::upstream {

// How often the agent reads its pool file again.
inline constexpr Clock::duration kPoolFileInterval = std::chrono::seconds(30);

// The file's entries, in order, joined with single commas; comments, blank
// lines and the white space around entries are dropped. A read error is
// returned unchanged.
Result<std::string> ReadPoolFile(const std::string& path);
// The same for the file's content.
std::string ParsePoolFile(std::string_view content);

// Every interval until ctx ends: reads the file and, when its list differs
// from the last one acted on (starting from `current`), replaces the pool's
// list. Failures keep the pool as it is and are logged.
awaitable<void> WatchPoolFile(std::shared_ptr<base::Context> ctx, std::string path, std::string current,
                              Clock::duration interval, std::shared_ptr<HTTPPool> pool, base::LogFunc logf);

}  // namespace korvel::upstream

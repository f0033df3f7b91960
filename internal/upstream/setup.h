// The agent's optional upstream pool at start: from -upstream-http, or from
// the file of -upstream-http-file (then watched), probed once before use.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/policy/policy.h"
#include "internal/upstream/http_pool.h"

namespace korvel::upstream {

inline constexpr int kProbeWorkers = 32;
inline constexpr Clock::duration kProbeLimit = std::chrono::seconds(15);

// Builds, watches (with a file) and probes the pool. Gives no pool when the
// list is blank, and an error whose text is the agent's fatal line when the
// set-up fails. The watcher runs until ctx ends.
awaitable<Result<std::shared_ptr<HTTPPool>>> SetUpPool(std::shared_ptr<base::Context> ctx, std::string upstreamHTTP,
                                                       std::string upstreamFile, policy::Policy policy,
                                                       base::LogFunc logf);

}  // namespace korvel::upstream

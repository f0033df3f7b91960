// Port-80 forwarding, a second small HTTP proxy: plain HTTP requests the
// relay's stream writes for a port-80 destination are parsed, held to the
// approved destination and re-sent to the upstream proxy in absolute form,
// as proxies expect, instead of being tunnelled with CONNECT.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/conn.h"
#include "internal/base/error.h"
#include "internal/policy/policy.h"

namespace korvel::upstream {

using base::Error;
using base::Result;

// A connection whose writes are parsed as HTTP requests and re-sent to the
// proxy in absolute form, each only when the host it names is
// `destination`'s address or a name the policy resolves to it. Reads come
// straight from the proxy.
base::ConnPtr newHTTPForwardConn(std::shared_ptr<base::Conn> proxy, std::string destination,
                                 policy::Policy policy);

// The absolute-form target for a request sent to a proxy, or an error when
// the request may not be forwarded to `destination` as it stands. The policy
// check of named hosts is separate.
struct forwardTarget {
  // "http://destination/path?query": the approved address, never the name,
  // so the proxy cannot resolve the name to somewhere else (rebinding).
  std::string uri;
  std::string host;       // the named host, brackets removed
  bool addHost = false;   // the request had no Host field
  std::string authority;  // for an added Host field
};
Result<forwardTarget> absoluteTarget(std::string_view method, std::string_view target, bool hasHost,
                                     std::string_view hostField, std::string_view destination);


}  // namespace korvel::upstream

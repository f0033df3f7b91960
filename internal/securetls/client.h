// TLS client settings for the relay connection: only the given CA roots,
// TLS 1.3 or newer, the server name (override or dialled host) checked, and
// a per-process LRU cache of 128 sessions so reconnections resume.
#pragma once

#include <boost/asio/ssl.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/securetls/tls_conn.h"

namespace korvel::securetls {

class SessionCache;

struct TlsClientState;

// The settings handed to every relay dial.
struct Config {
  std::shared_ptr<TlsClientState> state;
  std::string server_name;  // override; empty means the dialled host
};

inline constexpr size_t kSessionCacheSize = 128;
// The TLS 1.3 suites offered to the relay, in order of preference.
inline constexpr char kCipherSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Reads the CA file and builds the settings.
base::Result<Config> ClientConfig(const std::string& ca_file, const std::string& server_name);
// Builds the settings from PEM text; non-certificate blocks are skipped.
base::Result<Config> ClientConfigPEM(std::string_view pem, const std::string& server_name);

// Connects TCP to address and completes the TLS handshake, all within
// timeout; ctx aborts it. The name checked is the override or address's host.
awaitable<base::Result<std::unique_ptr<TlsConn>>> DialTLS(std::shared_ptr<base::Context> ctx,
                                                                 std::string address, const Config& config,
                                                                 Clock::duration timeout,
                                                                 std::chrono::seconds keepalive);

// Sessions currently cached, for tests.
size_t CachedSessions(const Config& config);

}  // namespace korvel::securetls

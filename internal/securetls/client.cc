#include "internal/securetls/client.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <list>
#include <unordered_map>

#include "internal/base/file.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"

namespace korvel::securetls {

using base::Error;
using base::Result;

// LRU of client sessions keyed by server name.
class SessionCache {
 public:
  explicit SessionCache(size_t capacity) : capacity_(capacity) {}
  ~SessionCache() {
    for (auto& [key, sess] : order_) SSL_SESSION_free(sess);
  }
  // Takes ownership of sess.
  void Put(const std::string& key, SSL_SESSION* sess) {
    if (auto it = index_.find(key); it != index_.end()) {
      SSL_SESSION_free(it->second->second);
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(key, sess);
    index_[key] = order_.begin();
    while (order_.size() > capacity_) {
      SSL_SESSION_free(order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  // A borrowed pointer, or null.
  SSL_SESSION* Get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  size_t size() const { return order_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, SSL_SESSION*>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> index_;
};

struct TlsClientState {
  TlsClientState() : cache(std::make_unique<SessionCache>(kSessionCacheSize)), ctx(asio::ssl::context::tls_client) {}
  std::unique_ptr<SessionCache> cache;  // outlives ctx: declared first
  asio::ssl::context ctx;
};

namespace {

int CacheKeyIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int CacheIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int OnNewSession(SSL* ssl, SSL_SESSION* sess) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CacheIndex()));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, CacheKeyIndex()));
  if (cache == nullptr || key == nullptr) return 0;
  // Keep a copy: OpenSSL marks a connection's own session unusable when
  // that connection ends without a TLS shutdown.
  SSL_SESSION* copy = SSL_SESSION_dup(sess);
  if (copy == nullptr) return 0;
  cache->Put(*key, copy);
  return 0;
}

}  // namespace

Result<Config> ClientConfig(const std::string& ca_file, const std::string& server_name) {
  auto pem = base::ReadFile(ca_file);
  if (!pem.ok()) return Error::Wrap("read CA certificate", pem.error());
  return ClientConfigPEM(*pem, server_name);
}

Result<Config> ClientConfigPEM(std::string_view pem, const std::string& server_name) {
  auto state = std::make_shared<TlsClientState>();
  SSL_CTX* ctx = state->ctx.native_handle();
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return Error::New("CA file contains no valid certificates");
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // AES-128-GCM first: the bulk of the tunnel's CPU is its cipher, and it
  // is the quickest with AES instructions.
  SSL_CTX_set_ciphersuites(ctx, kCipherSuites);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_ex_data(ctx, CacheIndex(), state->cache.get());
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  return Config{std::move(state), server_name};
}

size_t CachedSessions(const Config& config) { return config.state ? config.state->cache->size() : 0; }

awaitable<Result<std::unique_ptr<TlsConn>>> DialTLS(std::shared_ptr<base::Context> ctx, std::string address,
                                                           const Config& config, Clock::duration timeout,
                                                           std::chrono::seconds keepalive) {
  auto deadline = Clock::now() + timeout;
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  std::string name = config.server_name.empty() ? hp->host : config.server_name;

  auto tcp = co_await base::DialTCP(ctx, address, timeout, keepalive);
  if (!tcp.ok()) co_return tcp.error();
  // The connection owns the SSL context's holder and the cache key, which
  // the session callback reads whenever a ticket arrives.
  struct Holder {
    std::shared_ptr<TlsClientState> state;
    std::string key;
  };
  auto holder = std::make_shared<Holder>(Holder{config.state, name});
  auto conn = std::make_unique<TlsConn>(std::move((*tcp)->socket()), config.state->ctx, holder);
  SSL* ssl = conn->native();
  SSL_set_ex_data(ssl, CacheKeyIndex(), &holder->key);
  if (Error e = ExpectPeerName(ssl, name)) {
    ERR_clear_error();
    co_return e;
  }
  if (SSL_SESSION* sess = config.state->cache->Get(name); sess && SSL_SESSION_is_resumable(sess)) {

    SSL_set_session(ssl, sess);
  }
  conn->SetReadDeadline(deadline);
  base::ScopedHook hook(ctx, [c = conn.get()] { c->Close(); });
  Error err = co_await conn->Handshake(TlsConn::Stream::client);
  if (err) {
    if (ctx->cancelled()) err = Error::New("operation was canceled", base::ErrorKind::kCanceled);
    co_return err;
  }
  conn->SetReadDeadline(Clock::time_point::max());
  co_return std::move(conn);
}

}  // namespace korvel::securetls

// The relay's HTTP side: a small HTTP/1.1 server (plain or TLS) and the
// handlers behind it: the JSON API, the geolocation service, the
// what-is-my-address service and the loopback-only admin endpoint.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "internal/base/asio.h"
#include "internal/base/log.h"
#include "tools/devrelay/geo.h"
#include "tools/devrelay/pki.h"
#include "tools/devrelay/registry.h"
#include "tools/devrelay/tunnel.h"

namespace korvel::devrelay {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

struct Peer {
  std::string ip;
  uint16_t port = 0;
};

inline constexpr size_t kMaxRequestBody = 64 * 1024;
inline constexpr auto kHttpIdle = std::chrono::seconds(30);

class HttpServer {
 public:
  using Handler = std::function<http::message_generator(Request&&, const Peer&)>;
  // tls null: plain HTTP.
  HttpServer(Executor ex, std::unique_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> tls,
             Handler handler);
  ~HttpServer();
  void Start();
  void Stop();
  std::string address() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A JSON answer.
http::message_generator JsonResponse(const Request& req, http::status status, const OrderedJson& body);
// The API's error shape: {"error": message, "code": code}.
http::message_generator ApiError(const Request& req, http::status status, std::string_view message,
                                 std::string_view code);

inline constexpr char kConsentVersion[] = "community-free-v2";

struct ApiSettings {
  std::set<std::string> invite_codes;  // empty: any code is accepted
  bool require_invite = false;
  std::set<std::string> banned;  // device names (lower case) or machine ids
  std::string min_app_version;   // older versions get 426
  int force_status = 0;          // 401 or 426 on demand; 0 off
  std::string update_dir;        // holds offer.json and the offered files
};

class Api {
 public:
  Api(Registry& registry, Hub& hub, const GeoTable& geo, const KeyMaterial& keys, ApiSettings settings,
      base::LogFunc log);
  http::message_generator Handle(Request&& req, const Peer& peer);
  http::message_generator HandleAdmin(Request&& req, const Peer& peer);
  ApiSettings& settings() { return settings_; }

 private:
  http::message_generator Register(const Request& req);
  http::message_generator Exits(const Request& req);
  http::message_generator Community(const Request& req, const Device& d);
  http::message_generator Consent(const Request& req, const Device& d);
  http::message_generator Report(const Request& req);
  http::message_generator UpdateOffer(const Request& req);
  http::message_generator Download(const Request& req, std::string_view name);
  OrderedJson CommunityJson(const Device& d) const;
  bool Banned(const std::string& name, const std::string& machine) const;

  Registry& registry_;
  Hub& hub_;
  const GeoTable& geo_;
  const KeyMaterial& keys_;
  ApiSettings settings_;
  base::LogFunc log_;
};

// GET /json/ and /json/<address>?fields=...
http::message_generator HandleGeolocation(const GeoTable& geo, Request&& req, const Peer& peer);
// GET / with the caller's address; a stream the relay joined to this
// service is answered with its exit's address.
http::message_generator HandleWhatIsMyAddress(const Hub& hub, Request&& req, const Peer& peer);

// A TLS server context over the relay's certificate. min_tls13 for the
// tunnels, whose clients accept nothing older.
base::Result<std::shared_ptr<asio::ssl::context>> ServerTls(const KeyMaterial& keys, bool min_tls13);

// "1.2.3" with an optional "v" and "+build": the three numbers, or none.
std::optional<std::array<uint64_t, 3>> VersionParts(std::string_view text);

}  // namespace korvel::devrelay

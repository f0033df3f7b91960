#include "tools/devrelay/relay.h"

#include <filesystem>
#include <functional>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/securetls/tls_conn.h"
#include "tools/devrelay/frame_link.h"

namespace korvel::devrelay {

using asio::ip::tcp;
using base::Error;

namespace {

bool IsLoopbackHost(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return false;
  if (hp->host == "localhost") return true;
  auto a = CanonicalAddress(hp->host);
  return a && (a->rfind("127.", 0) == 0 || *a == "::1");
}

// Takes the shared pointer by value so the coroutine frame keeps the acceptor alive while the loop
// uses it. A reference could dangle once the caller returns.
awaitable<void> AcceptTunnels(std::shared_ptr<tcp::acceptor> acc, std::function<void(tcp::socket)> accepted) {
  auto loop = base::AcceptLoop(*acc, std::move(accepted));
  co_await std::move(loop);
}

// The TLS handshake on the executor s belongs to; null when it failed.
awaitable<std::unique_ptr<base::Conn>> Handshake(tcp::socket s, std::shared_ptr<asio::ssl::context> tls,
                                                 Clock::duration limit) {
  auto conn = std::make_unique<securetls::TlsConn>(std::move(s), *tls, tls);
  conn->SetDeadline(Clock::now() + limit);
  if (Error e = co_await conn->Handshake(securetls::TlsConn::Stream::server)) co_return nullptr;
  conn->SetDeadline(Clock::time_point::max());
  co_return conn;
}

// Runs on the hub's executor. With io, the connection's TLS and socket
// work (the handshake, reading and cutting frames, writing them) runs on
// that loop and the hub is handed whole frames.
awaitable<void> ServeTunnel(tcp::socket s, std::shared_ptr<Hub> hub, std::shared_ptr<asio::ssl::context> tls,
                            Clock::duration limit, bool agents, std::optional<Executor> io) {
  if (io) {
    boost::system::error_code ec;
    auto protocol = s.local_endpoint(ec).protocol();
    if (ec) co_return;
    tcp::socket moved(*io, protocol, s.release());
    auto conn = co_await asio::co_spawn(*io, Handshake(std::move(moved), tls, limit), asio::use_awaitable);
    if (!conn) co_return;
    FrameLink::Limits l;
    l.hello = limit;
    auto link = std::make_shared<FrameLink>(std::move(conn), *io, co_await asio::this_coro::executor, l);
    if (agents) co_await hub->ServeAgent(std::move(link));
    else co_await hub->ServeClient(std::move(link));
    co_return;
  }
  auto conn = co_await Handshake(std::move(s), tls, limit);
  if (!conn) co_return;
  if (agents) co_await hub->ServeAgent(std::move(conn));
  else co_await hub->ServeClient(std::move(conn));
}

}  // namespace

Relay::Relay(Executor ex, RelayConfig config, base::LogFunc log)
    : ex_(ex), config_(std::move(config)), log_(std::move(log)) {}

Relay::~Relay() { Stop(); }

// Call once, before using the address getters. On an error, whatever was already started keeps
// running until Stop or the destructor.
Error Relay::Start() {
  auto loc = ParseLocation(config_.default_location);
  if (!loc.ok()) return loc.error();
  geo_ = GeoTable(*loc);
  if (Error e = geo_.AddEntries(config_.geo_entries)) return e;
  if (Error e = geo_.AddDatacenters(config_.datacenters)) return e;
  for (std::string_view item : base::SplitList(config_.exit_locations, ',')) {
    // Splits at the first equals sign: "laptop=DE/Berlin" stores the location DE/Berlin under
    // "laptop". If a key is repeated, the last entry wins.
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return Error::New("invalid exit location \"" + std::string(item) + "\": want KEY=CC/City");
    }
    auto l = ParseLocation(item.substr(eq + 1));
    if (!l.ok()) return l.error();
    exit_locations_[std::string(item.substr(0, eq))] = *l;
  }
  // The checks up to here need only the configuration, so a bad value is reported before anything
  // is created in the state directory.
  if (!config_.admin.empty() && !IsLoopbackHost(config_.admin)) {
    return Error::New("the admin endpoint listens on loopback only, not " + config_.admin);
  }

  auto keys = EnsureKeyMaterial(config_.state_dir, config_.cert_names);
  if (!keys.ok()) return keys.error();
  keys_ = *keys;

  registry_ = std::make_unique<Registry>((std::filesystem::path(config_.state_dir) / "devices.json").string());
  // Stored devices come first because AddFixed compares its tokens with them and numbers its ids
  // from the length of the list.
  if (Error e = registry_->Load()) return e;
  int n = 0;
  for (std::string_view item : base::SplitList(config_.fixed_tokens, ',')) {
    ++n;
    auto parts = base::SplitTrimmed(item, ':');
    if (parts.size() < 2 || parts.size() > 3) {
      return Error::New("invalid fixed tokens \"" + std::string(item) + "\": want consumer:contributor[:name]");
    }
    // The counter includes items that have a name, so an unnamed second item is "fixed-device-2"
    // whatever the first one is called.
    std::string name = parts.size() == 3 && !parts[2].empty() ? std::string(parts[2]) : "fixed-device-" + std::to_string(n);
    if (Error e = registry_->AddFixed(name, std::string(parts[0]), std::string(parts[1]))) return e;
  }

  HubOptions ho;
  ho.limits = config_.limits;
  ho.log = log_;
  ho.verbose = config_.verbose;
  // This is the configured address. Once the listener is up, SetSelfService replaces it with the
  // bound one, which differs when the port is given as 0.
  ho.self_service = config_.ip;
  ho.authorize_client = [this](const protocol::ClientHello& hello) -> base::Result<std::string> {
    const Device* d = registry_->ByConsumerToken(hello.token);
    if (!d) return Error::New("unknown device token");
    return d->id;
  };
  // AuthorizeAgent reads api_, which is created only after the hub. That works because no tunnel
  // listener is open until both exist.
  ho.authorize_agent = [this](const std::string& token, const std::string& ip) {
    return AuthorizeAgent(token, ip);
  };
  hub_ = std::make_shared<Hub>(ex_, std::move(ho));

  ApiSettings as;
  for (std::string_view c : base::SplitList(config_.invite_codes, ',')) as.invite_codes.emplace(c);
  as.require_invite = config_.require_invite;
  // Lower-cased because AuthorizeAgent lower-cases the device name before looking it up, so
  // banning "Laptop" also blocks "laptop".
  for (std::string_view b : base::SplitList(config_.banned, ',')) as.banned.insert(base::ToLower(b));
  as.min_app_version = config_.min_app_version;
  as.force_status = config_.force_status;
  as.update_dir = (std::filesystem::path(config_.state_dir) / "update").string();
  api_ = std::make_unique<Api>(*registry_, *hub_, geo_, keys_, std::move(as), log_);

  auto https = ServerTls(keys_, false);
  if (!https.ok()) return https.error();
  auto tunnel = ServerTls(keys_, true);
  if (!tunnel.ok()) return tunnel.error();
  tunnel_tls_ = *tunnel;

  // Opens one HTTP listener and stores it in the given member. An empty address turns the endpoint
  // off: the member stays null and its getter returns an empty string. The handlers capture this,
  // so the Relay must outlive the servers.
  auto open = [&](const std::string& address, std::shared_ptr<asio::ssl::context> tls, HttpServer::Handler h,
                  std::unique_ptr<HttpServer>& out) -> Error {
    if (address.empty()) return Error();
    auto acc = base::Listen(ex_, address);
    if (!acc.ok()) return acc.error();
    out = std::make_unique<HttpServer>(ex_, std::move(*acc), std::move(tls), std::move(h));
    out->Start();
    return Error();
  };
  if (Error e = open(config_.api, *https, [this](Request&& r, const Peer& p) { return api_->Handle(std::move(r), p); },
                     api_server_)) {
    return e;
  }
  // StartTunnel copies hub_ and tunnel_tls_, so both must be set by now.
  if (Error e = StartTunnel(config_.client, false, &client_bound_)) return e;
  if (Error e = StartTunnel(config_.agent, true, &agent_bound_)) return e;
  if (Error e = open(config_.geo, nullptr,
                     [this](Request&& r, const Peer& p) { return HandleGeolocation(geo_, std::move(r), p); },
                     geo_server_)) {
    return e;
  }
  if (Error e = open(config_.ip, *https,
                     [this](Request&& r, const Peer& p) { return HandleWhatIsMyAddress(*hub_, std::move(r), p); },
                     ip_server_)) {
    return e;
  }
  // The hub joins streams to the address actually bound.
  if (ip_server_) hub_->SetSelfService(ip_server_->address());
  if (Error e = open(config_.admin, nullptr,
                     [this](Request&& r, const Peer& p) { return api_->HandleAdmin(std::move(r), p); },
                     admin_server_)) {
    return e;
  }
  return Error();
}

// Decides whether an agent may share its connection and describes the resulting exit. The token is
// checked first because the ban and consent checks need the device it belongs to.
base::Result<ExitInfo> Relay::AuthorizeAgent(const std::string& token, const std::string& remote_ip) {
  const Device* d = registry_->ByContributorToken(token);
  if (!d) return Error::New("unknown contributor token");
  if (api_->settings().banned.count(base::ToLower(d->name)) || (!d->machine.empty() && api_->settings().banned.count(d->machine))) {
    return Error::New("this device has been blocked from sharing");
  }
  if (!d->consent_accepted) return Error::New("community sharing consent has not been accepted for this device");
  ExitInfo e;
  e.device_id = d->id;
  e.device_name = d->name;
  // If the address cannot be parsed, its original text is kept.
  e.address = CanonicalAddress(remote_ip).value_or(remote_ip);
  // A configured location wins; otherwise where the address is.
  for (const std::string& key : {d->id, d->name, d->contributor_token}) {
    // Keys are tried in the order id, name, contributor token, and the first hit is used. The
    // match is exact, including upper and lower case.
    if (auto it = exit_locations_.find(key); it != exit_locations_.end()) {
      e.location = it->second;
      return e;
    }
  }
  e.location = geo_.Lookup(e.address).location;
  return e;
}

Error Relay::StartTunnel(const std::string& address, bool agents, std::string* bound) {
  if (address.empty()) return Error();
  auto acc = base::Listen(ex_, address);
  if (!acc.ok()) return acc.error();
  std::shared_ptr<tcp::acceptor> acceptor(std::move(*acc));
  *bound = base::EndpointText(acceptor->local_endpoint());
  tunnel_acceptors_.push_back(acceptor);
  auto hub = hub_;
  auto tls = tunnel_tls_;
  auto limit = config_.limits.hello;
  // The task holds the acceptor: Stop closes it, which ends the loop.
  // Connections take the I/O loops in turn.
  Spawn(ex_, AcceptTunnels(acceptor, [this, hub, tls, limit, agents](tcp::socket sock) {
          base::SetKeepAlive(sock, std::chrono::seconds(30));
          std::optional<Executor> io;
          if (!config_.io_loops.empty()) io = config_.io_loops[next_loop_++ % config_.io_loops.size()];
          Spawn(ex_, ServeTunnel(std::move(sock), hub, tls, limit, agents, io));
        }));
  return Error();
}

// Can run after a Start that failed at any step: parts not yet created are null and skipped.
void Relay::Stop() {
  for (auto& a : tunnel_acceptors_) {
    boost::system::error_code ec;
    // The error_code overload does not throw, which matters because the destructor ends up here.
    a->close(ec);
  }
  tunnel_acceptors_.clear();
  for (auto* s : {&api_server_, &geo_server_, &ip_server_, &admin_server_}) {
    if (*s) (*s)->Stop();
  }
  // Comes after the listeners are closed, so no new connections are being accepted while the
  // existing ones are shut down.
  if (hub_) hub_->CloseAll();
}

std::string Relay::api_address() const { return api_server_ ? api_server_->address() : ""; }
// Unlike the HTTP getters, the two tunnel getters return text recorded at bind time, so they need
// no open acceptor.
std::string Relay::client_address() const { return client_bound_; }
std::string Relay::agent_address() const { return agent_bound_; }
std::string Relay::geo_address() const { return geo_server_ ? geo_server_->address() : ""; }
std::string Relay::ip_address() const { return ip_server_ ? ip_server_->address() : ""; }
std::string Relay::admin_address() const { return admin_server_ ? admin_server_->address() : ""; }

}  // namespace korvel::devrelay

// The hub: the sessions it serves and the hello answer they share, the
// choice of exit for a client stream, and what the API reports about exits
// and streams.
#include "tools/devrelay/tunnel.h"

#include <algorithm>

#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "tools/devrelay/tunnel_internal.h"

namespace korvel::devrelay {

awaitable<Error> TunnelSession::answerHello(Error refusal) {
  protocol::HelloResponse resp;
  if (refusal) {
    resp.message = refusal.message();
  } else {
    resp.ok = true;
    resp.flow_control = true;
  }
  if (link_) {
    // Under the hello limit. An acceptance is only queued: the side's next
    // steps (an agent joins the exits) come before the peer can read it.
    if (Error e = co_await link_->WriteLine(protocol::EncodeJSON(resp), bool(refusal))) {
      co_return Wrap("write hello response", e);
    }
  } else if (Error e = co_await protocol::WriteJSONLine(*conn_, resp)) {
    co_return Wrap("write hello response", e);
  }
  if (refusal) co_return Wrap("refused", refusal);
  if (conn_) conn_->SetDeadline(Clock::time_point::max());
  co_return Error();
}

Hub::Hub(Executor ex, HubOptions options) : ex_(ex), options_(std::move(options)) {}

Hub::~Hub() = default;

void Hub::log(std::string_view m) const {
  if (options_.log) options_.log(m);
}

// The session must be owned by a shared_ptr before run() starts, because run() calls
// shared_from_this().
awaitable<void> Hub::ServeClient(std::unique_ptr<base::Conn> conn) {
  auto s = std::make_shared<ClientSession>(*this, std::move(conn));
  co_await s->run();
}

awaitable<void> Hub::ServeAgent(std::unique_ptr<base::Conn> conn) {
  auto s = std::make_shared<AgentSession>(*this, std::move(conn));
  co_await s->run();
}

awaitable<void> Hub::ServeClient(std::shared_ptr<FrameLink> link) {
  auto s = std::make_shared<ClientSession>(*this, link);
  link->Start();
  co_await s->run();
}

awaitable<void> Hub::ServeAgent(std::shared_ptr<FrameLink> link) {
  auto s = std::make_shared<AgentSession>(*this, link);
  link->Start();
  co_await s->run();
}

// An exit_id overrides country and city; otherwise the country must match, and an empty city
// accepts any. Among the fits the one with the fewest streams wins, and a tie goes to the lower
// sequence, the agent that connected first: streams 2, 0, 0 with sequences 1, 5, 3 pick sequence
// 3. Returns null when nothing fits.
std::shared_ptr<AgentSession> Hub::pickExit(const protocol::ClientHello& hello, const std::string& own_device) const {
  std::vector<std::shared_ptr<AgentSession>> fits;
  for (const auto& [id, a] : agents_) {
    if (a->closed()) continue;
    const auto& e = a->exit();
    if (!hello.exit_id.empty()) {
      if (e.device_id != hello.exit_id) continue;
    } else {
      if (!base::EqualFold(e.location.country, hello.country)) continue;
      if (!hello.city.empty() && !base::EqualFold(e.location.city, hello.city)) continue;
    }
    fits.push_back(a);
  }
  // A device browses through somebody else's connection when there is one.
  if (std::any_of(fits.begin(), fits.end(), [&](const auto& a) { return a->exit().device_id != own_device; })) {
    // Guarded by the check above, so a device whose own agent is the only fit still gets it.
    std::erase_if(fits, [&](const auto& a) { return a->exit().device_id == own_device; });
  }
  auto best = std::min_element(fits.begin(), fits.end(), [](const auto& a, const auto& b) {
    if (a->streams() != b->streams()) return a->streams() < b->streams();
    return a->sequence() < b->sequence();
  });
  return best == fits.end() ? nullptr : *best;
}

// The port must match first, compared as text. The host may then match by name, ignoring case, or
// by canonical address when both sides have one.
bool Hub::isSelfService(const std::string& host, uint16_t port) const {
  if (options_.self_service.empty()) return false;
  auto hp = base::SplitHostPort(options_.self_service);
  if (!hp.ok() || hp->port != std::to_string(port)) return false;
  if (base::EqualFold(host, hp->host)) return true;
  auto a = CanonicalAddress(host);
  auto b = CanonicalAddress(hp->host);
  if (a && b) return *a == *b;
  // The loopback service also answers to the loopback name.
  return base::EqualFold(host, "localhost") && b && (*b == "127.0.0.1" || *b == "::1");
}

std::vector<ExitStatus> Hub::Exits() const {
  std::vector<ExitStatus> out;
  for (const auto& [id, a] : agents_) {
    if (a->closed()) continue;
    out.push_back(ExitStatus{a->exit(), a->streams(), a->bytes_to_internet, a->bytes_from_internet});
  }
  // agents_ is ordered by device id alone; this groups the list by country and city, with the
  // device id making the order of equal places stable.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return std::tie(x.info.location.country, x.info.location.city, x.info.device_id) <
           std::tie(y.info.location.country, y.info.location.city, y.info.device_id);
  });
  return out;
}

bool Hub::AgentConnected(const std::string& device_id) const {
  auto it = agents_.find(device_id);
  return it != agents_.end() && !it->second->closed();
}

// Counts on the client side only, since a joined stream is also held by its agent session and
// would be counted twice.
size_t Hub::StreamCount() const {
  size_t n = 0;
  for (const auto& c : clients_) n += c->streams();
  return n;
}

// Works on copies because close() erases the session from clients_ or agents_, which would
// invalidate a loop over the originals.
void Hub::CloseAll() {
  auto clients = clients_;
  for (auto& c : clients) c->close();
  auto agents = agents_;
  for (auto& [id, a] : agents) a->close();
}

void Hub::DisconnectAgent(const std::string& device_id) {
  auto it = agents_.find(device_id);
  // close() removes the map entry itself, so the iterator must not be used after this call.
  if (it != agents_.end()) it->second->close();
}

std::optional<std::string> Hub::JoinedPeer(const std::string& local_endpoint) const {
  auto it = joined_peers_.find(local_endpoint);
  if (it == joined_peers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::devrelay

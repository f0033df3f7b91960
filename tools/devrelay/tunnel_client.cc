// The client side of the hub: the hello (only persistent multiplexed
// clients with a two-letter country are served) and the frames of a client
// connection, whose OPENs start relay streams.
#include "tools/devrelay/tunnel_internal.h"

#include "internal/base/strings.h"

namespace korvel::devrelay {

awaitable<Error> ClientSession::handshake() {
  if (Error e = co_await readHello(hello_, "client")) co_return e;
  Error refusal;
  // Folded before the checks so that the authorizer and, later, pickExit() see "DE" for a client
  // that sent "de".
  hello_.country = base::ToUpper(hello_.country);
  if (!hello_.multiplex) {
    refusal = Error::New("this relay serves only persistent multiplexed clients; upgrade the client");
  } else if (hello_.country.size() != 2) {
    refusal = Error::New("country must be a two-letter code");
  } else {
    auto device = hub_.options_.authorize_client(hello_);
    if (device.ok()) device_ = *device;
    else refusal = device.error();
  }
  // An empty refusal accepts the client; otherwise answerHello() hands the refusal back, and run()
  // treats it as a failed handshake.
  co_return co_await answerHello(std::move(refusal));
}

awaitable<void> ClientSession::run() {
  // close() drops the hub's reference to this session, so the coroutine holds its own until the
  // last log line.
  auto self = shared_from_this();
  if (Error e = co_await handshake()) {
    hub_.logf("client {} not accepted: {}", remote_, e);
    close();
    co_return;
  }
  hub_.clients_.push_back(self);
  std::string city = hello_.city, exit = hello_.exit_id;
  if (city.empty()) city = "any";
  if (exit.empty()) exit = "any";
  hub_.logf("client connected from {}: device={} country={} city={} exit={}", remote_, device_, hello_.country, city,
            exit);
  Error end = co_await runFrames(*this);
  close();
  hub_.logf("client {} ({}) disconnected: {}", remote_, device_, end);
}

awaitable<Error> ClientSession::OnOpen(protocol::Frame& f) {
  // A second OPEN under a live id would displace that stream from the map. The refusal costs only
  // this OPEN: the callback fails only when the answer cannot be written.
  if (f.stream == 0 || streams_.count(f.stream)) {
    co_return co_await refuseOpen(f.stream, "stream id is in use");
  }
  auto s = std::make_shared<RelayStream>(hub_, shared_from_this(), f.stream);
  // Registered before run() starts, so DATA right behind the OPEN finds its stream.
  streams_[f.stream] = s;
  Spawn(hub_.ex_, [](std::shared_ptr<RelayStream> s) -> awaitable<void> { co_await s->run(); }(s));
  co_return Error();
}

void ClientSession::OnData(const StreamRef& s, Bytes payload) { s->fromClient(Inbound{std::move(payload), false}); }
void ClientSession::OnEOF(const StreamRef& s) { s->fromClient(Inbound{{}, true}); }
void ClientSession::OnClose(const StreamRef& s) { s->close(Tell::kAgent, "closed by client"); }
void ClientSession::OnWindow(const StreamRef& s, std::span<const uint8_t> payload) { s->clientWindow(payload); }

void ClientSession::close() {
  if (closed_) return;
  closed_ = true;
  closeConnection();
  auto& list = hub_.clients_;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& c) { return c.get() == this; }), list.end());
  // Closing a stream detaches it from streams_, which would break iteration over the map itself;
  // the copy also keeps the streams alive meanwhile.
  auto snapshot = streams_;
  for (auto& [id, s] : snapshot) s->close(Tell::kAgent, "client connection ended");
}

}  // namespace korvel::devrelay

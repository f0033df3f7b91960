#include "internal/testing/relay_fixture_client.h"

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/protocol/window.h"
#include "internal/testing/tls_server.h"

namespace korvel::testing {

using base::Error;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr Clock::duration kHelloTimeout = std::chrono::seconds(10);
constexpr Clock::duration kDestinationDialTimeout = std::chrono::seconds(5);
// Full frames toward the client, as a relay sends them.
constexpr size_t kCopyBuffer = 64 * 1024;

struct Link;

// The relay's side of one stream, as a Conn so the SOCKS server and the
// copy loops read and write it like a socket.
class RelayStream final : public base::Conn {
 public:
  RelayStream(std::shared_ptr<Link> link, uint32_t id, uint32_t credits, Clock::duration ack_delay);
  awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf) override;
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override;
  awaitable<Error> CloseWrite() override;
  void Close() override;
  Executor executor() override { return ex_; }

  void Deliver(protocol::Bytes b) {
    in_.push_back(std::move(b));
    arrived_.Notify();
  }
  void DeliverEOF() {
    in_eof_ = true;
    arrived_.Notify();
  }
  void Finish() {
    done_.Fire();
    if (on_finish) std::exchange(on_finish, nullptr)();
  }
  // Runs once when the stream ends (the client's CLOSE or ours).
  std::function<void()> on_finish;
  void Grant(uint32_t n) { window_.Add(n); }
  // Received bytes not read yet.
  bool has_unread() const { return !in_.empty(); }
  size_t unacked = 0;

 private:
  std::weak_ptr<Link> link_;
  Executor ex_;
  uint32_t id_;
  Clock::duration ack_delay_;
  std::deque<protocol::Bytes> in_;
  size_t in_pos_ = 0;
  bool in_eof_ = false;
  bool sent_eof_ = false;
  base::Notifier arrived_;
  base::Event done_;
  protocol::SendWindow window_;
};

struct Link {
  explicit Link(Executor ex) : hushed(ex) {}
  std::unique_ptr<securetls::TlsConn> conn;
  std::unique_ptr<base::BufferedReader> reader;
  std::unique_ptr<protocol::Writer> writer;
  std::map<uint32_t, std::shared_ptr<RelayStream>> streams;
  // Silenced: the relay neither reads nor writes any more, and the socket
  // stays open, as over a path that died.
  bool silent = false;
  base::Event hushed;  // fires when the link closes while silent
  // Every frame the relay sends goes through here; a silent link's wait
  // until it closes.
  awaitable<Error> Say(uint8_t type, uint32_t id, std::span<const uint8_t> payload = {}) {
    if (silent) {
      co_await hushed.Wait();
      co_return Error::Closed();
    }
    co_return co_await writer->WriteFrame(type, id, payload);
  }
};

RelayStream::RelayStream(std::shared_ptr<Link> link, uint32_t id, uint32_t credits, Clock::duration ack_delay)
    : link_(link),
      ex_(link->conn->executor()),
      id_(id),
      ack_delay_(ack_delay),
      arrived_(ex_),
      done_(ex_),
      window_(ex_, credits) {}

awaitable<base::Result<size_t>> RelayStream::Read(asio::mutable_buffer buf) {
  while (in_.empty()) {
    if (in_eof_ || done_.fired()) co_return Error::EOFError();
    co_await (arrived_.Wait() || done_.Wait());
  }
  auto& front = in_.front();
  size_t n = std::min(buf.size(), front.size() - in_pos_);
  std::memcpy(buf.data(), front.data() + in_pos_, n);
  in_pos_ += n;
  if (in_pos_ == front.size()) {
    in_.pop_front();
    in_pos_ = 0;
    if (ack_delay_ > Clock::duration::zero()) co_await base::Sleep(ack_delay_);
    if (unacked > 0) --unacked;
    if (auto link = link_.lock()) {
      auto grant = protocol::EncodeWindowUpdate(1);
      Error ignored = co_await link->Say(protocol::kWindow, id_, grant);
      (void)ignored;
    }
  }
  co_return n;
}

awaitable<Error> RelayStream::Write(std::span<const asio::const_buffer> bufs) {
  for (const auto& b : bufs) {
    const auto* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      if (Error e = co_await window_.Acquire(done_)) co_return e;
      auto link = link_.lock();
      if (!link) co_return Error::Closed();
      size_t n = std::min(left, protocol::kMaxPayload);
      if (Error e = co_await link->Say(protocol::kData, id_, std::span<const uint8_t>(p, n))) {
        co_return e;
      }
      p += n;
      left -= n;
    }
  }
  co_return Error();
}

awaitable<Error> RelayStream::CloseWrite() {
  if (sent_eof_ || done_.fired()) co_return Error();
  sent_eof_ = true;
  auto link = link_.lock();
  if (!link) co_return Error::Closed();
  co_return co_await link->Say(protocol::kEOF, id_);
}

void RelayStream::Close() {
  if (done_.fired()) return;
  Finish();
  auto link = link_.lock();
  if (!link) return;
  link->streams.erase(id_);
  asio::co_spawn(
      ex_,
      [link, id = id_]() -> awaitable<void> {
        Error ignored = co_await link->Say(protocol::kClose, id);
        (void)ignored;
      },
      asio::detached);
}

// Copies until a read or a write fails. A read failure is passed on as a half-close, so the
// opposite direction can go on; a plain EOF counts as success.
awaitable<Error> Pump(base::Conn& from, base::Conn& to) {
  auto buf = std::make_unique<uint8_t[]>(kCopyBuffer);
  for (;;) {
    auto n = co_await from.Read(asio::buffer(buf.get(), kCopyBuffer));
    if (!n.ok()) {
      Error ignored = co_await to.CloseWrite();
      (void)ignored;
      co_return n.error().Is(base::ErrorKind::kEOF) ? Error() : n.error();
    }
    if (Error e = co_await to.WriteAll(asio::buffer(buf.get(), *n))) co_return e;
  }
}

}  // namespace

struct ClientRelayFixture::State : std::enable_shared_from_this<State> {
  State(Executor e, Options o) : ex(e), opts(std::move(o)), ctx(base::Context::Background(e)) {}
  Executor ex;
  Options opts;
  std::shared_ptr<base::Context> ctx;
  std::unique_ptr<TlsTestServer> server;
  std::vector<protocol::ClientHello> hellos;
  std::vector<Seen> frames;
  size_t overruns = 0;
  size_t connected = 0;
  // Weak, so the list doesn't keep a finished connection alive, and Newest skips its expired
  // entry.
  std::vector<std::weak_ptr<Link>> links;

  std::shared_ptr<Link> Newest() {
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      if (auto l = it->lock()) return l;
    }
    return nullptr;
  }

  awaitable<void> Handle(std::unique_ptr<securetls::TlsConn> conn);
  awaitable<void> FrameLoop(std::shared_ptr<Link> link);
  awaitable<void> Socks(std::shared_ptr<RelayStream> s);
  std::optional<asio::ip::address> Resolve(const std::string& host) const;
};

awaitable<void> ClientRelayFixture::State::Handle(std::unique_ptr<securetls::TlsConn> conn) {
  auto self = shared_from_this();
  auto link = std::make_shared<Link>(ex);
  link->conn = std::move(conn);
  link->reader = std::make_unique<base::BufferedReader>(*link->conn, protocol::kReaderBufferSize);
  link->writer = std::make_unique<protocol::Writer>(*link->conn);
  links.push_back(link);
  base::ScopedHook stop(ctx, [l = link.get()] {
    l->conn->Close();
    l->hushed.Fire();
  });

  link->conn->SetReadDeadline(Clock::now() + kHelloTimeout);
  protocol::ClientHello hello;
  if (Error e = co_await protocol::ReadJSONLine(*link->reader, hello)) co_return;
  hellos.push_back(hello);
  link->conn->SetReadDeadline(Clock::time_point::max());

  protocol::HelloResponse resp;
  switch (opts.hello) {
    case Hello::kSilent: {
      uint8_t b;
      while ((co_await link->reader->Read(asio::buffer(&b, 1))).ok()) {
      }
      co_return;
    }
    case Hello::kRefuse:
      resp.message = opts.refuse_message;
      break;
    case Hello::kNoFlowControl:
      resp.ok = true;
      break;
    case Hello::kAccept:
      resp.ok = true;
      resp.flow_control = true;
      break;
  }
  if (Error e = co_await protocol::WriteJSONLine(*link->conn, resp)) co_return;
  if (!resp.ok || !resp.flow_control) {
    // Whatever the client does next, this relay runs no session.
    uint8_t b;
    while ((co_await link->reader->Read(asio::buffer(&b, 1))).ok()) {
    }
    co_return;
  }
  co_await FrameLoop(link);
}

awaitable<void> ClientRelayFixture::State::FrameLoop(std::shared_ptr<Link> link) {
  for (;;) {
    auto f = co_await protocol::ReadFrame(*link->reader);
    if (!f.ok()) break;
    if (link->silent) {
      co_await link->hushed.Wait();
      break;
    }
    Seen seen{f->type, f->stream, f->payload.size(), {}};
    size_t keep = f->type == protocol::kData ? std::min(kKeptPayload, f->payload.size()) : f->payload.size();
    seen.payload.assign(reinterpret_cast<const char*>(f->payload.data()), keep);
    frames.push_back(std::move(seen));

    auto it = link->streams.find(f->stream);
    std::shared_ptr<RelayStream> s = it == link->streams.end() ? nullptr : it->second;
    switch (f->type) {
      case protocol::kPing: {
        Error ignored = co_await link->Say(protocol::kPong, 0);
        (void)ignored;
        break;
      }
      case protocol::kOpen: {
        if (s) break;
        auto ns = std::make_shared<RelayStream>(link, f->stream, opts.credits, opts.ack_delay);
        link->streams[f->stream] = ns;
        Error ignored = co_await link->Say(protocol::kOpenOK, f->stream);
        (void)ignored;
        if (opts.serve_socks) asio::co_spawn(ex, Socks(ns), asio::detached);
        break;
      }
      case protocol::kData:
        if (!s) break;
        if (++s->unacked > opts.credits) ++overruns;
        s->Deliver(std::move(f->payload));
        break;
      case protocol::kEOF:
        if (s) s->DeliverEOF();
        break;
      case protocol::kClose:
        if (s) {
          s->Finish();
          link->streams.erase(f->stream);
        }
        break;
      case protocol::kWindow:
        if (s) {
          auto n = protocol::DecodeWindowUpdate(f->payload);
          if (n.ok()) s->Grant(*n);
        }
        break;
      default:
        break;
    }
  }
  link->conn->Close();
  for (auto& [id, s] : link->streams) s->Finish();
  link->streams.clear();
}

// Maps the name through opts.hosts, then accepts an address literal only; no DNS query is made.
// Any other text gives nullopt, which Socks answers with status 4.
std::optional<asio::ip::address> ClientRelayFixture::State::Resolve(const std::string& host) const {
  std::string h = host;
  if (auto it = opts.hosts.find(host); it != opts.hosts.end()) h = it->second;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  if (ec) return std::nullopt;
  return a;
}

awaitable<void> ClientRelayFixture::State::Socks(std::shared_ptr<RelayStream> s) {
  auto self = shared_from_this();
  uint8_t g[2];
  if (co_await base::ReadFull(*s, asio::buffer(g)) || g[0] != 5) co_return s->Close();
  std::vector<uint8_t> methods(g[1]);
  if (!methods.empty() && co_await base::ReadFull(*s, asio::buffer(methods))) co_return s->Close();
  if (s->has_unread() && opts.pipelined != Options::Pipelined::kServe) {
    if (opts.pipelined == Options::Pipelined::kRefuseMethod) {
      static constexpr uint8_t kNoneAcceptable[2] = {5, 0xFF};
      Error ignored = co_await s->WriteAll(asio::buffer(kNoneAcceptable));
      (void)ignored;
    }
    co_return s->Close();
  }
  static constexpr uint8_t kNoAuth[2] = {5, 0};
  if (co_await s->WriteAll(asio::buffer(kNoAuth))) co_return s->Close();
  uint8_t h[4];
  if (co_await base::ReadFull(*s, asio::buffer(h)) || h[0] != 5 || h[1] != 1) co_return s->Close();
  std::string host;
  if (h[3] == 1 || h[3] == 4) {
    std::vector<uint8_t> raw(h[3] == 1 ? 4 : 16);
    if (co_await base::ReadFull(*s, asio::buffer(raw))) co_return s->Close();
    if (h[3] == 1) {
      asio::ip::address_v4::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      host = asio::ip::address_v4(b).to_string();
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy(raw.begin(), raw.end(), b.begin());
      host = asio::ip::address_v6(b).to_string();
    }
  } else if (h[3] == 3) {
    uint8_t len;
    if (co_await base::ReadFull(*s, asio::buffer(&len, 1))) co_return s->Close();
    host.resize(len);
    if (co_await base::ReadFull(*s, asio::buffer(host))) co_return s->Close();
  } else {
    co_return s->Close();
  }
  uint8_t p[2];
  if (co_await base::ReadFull(*s, asio::buffer(p))) co_return s->Close();
  uint16_t port = static_cast<uint16_t>((p[0] << 8) | p[1]);

  auto fail = [&](uint8_t status) -> awaitable<void> {
    const uint8_t reply[10] = {5, status, 0, 1, 0, 0, 0, 0, 0, 0};
    Error ignored = co_await s->WriteAll(asio::buffer(reply));
    (void)ignored;
    s->Close();
  };
  auto addr = Resolve(host);
  if (!addr) co_return co_await fail(4);  // host unreachable
  // Loopback only: tests never reach out.
  bool loopback = addr->is_v4() ? addr->to_v4().is_loopback() : addr->to_v6().is_loopback();
  if (!loopback) co_return co_await fail(2);
  auto dest = co_await base::DialEndpoint(ctx, asio::ip::tcp::endpoint(*addr, port), kDestinationDialTimeout,
                                          std::chrono::seconds(0));
  if (!dest.ok()) co_return co_await fail(5);  // connection refused
  const uint8_t ok[10] = {5, 0, 0, 1, 127, 0, 0, 1, p[0], p[1]};
  if (co_await s->WriteAll(asio::buffer(ok))) co_return s->Close();
  ++connected;
  auto& d = **dest;
  base::ScopedHook stop(ctx, [&d] { d.Close(); });
  s->on_finish = [&d] { d.Close(); };
  auto both = co_await (Pump(*s, d) && Pump(d, *s));
  (void)both;
  s->on_finish = nullptr;
  d.Close();
  s->Close();
}

ClientRelayFixture::ClientRelayFixture(Executor ex, const TestCA& ca, Options opts)
    : state_(std::make_shared<State>(ex, std::move(opts))) {
  auto cert = ca.Issue({"localhost", "127.0.0.1"});
  // The state owns the server and so its handler; a strong pointer here would make a cycle that
  // keeps both alive.
  std::weak_ptr<State> weak = state_;
  state_->server = std::make_unique<TlsTestServer>(
      ex, cert, [weak](std::unique_ptr<securetls::TlsConn> c) -> awaitable<void> {
        if (auto st = weak.lock()) co_await st->Handle(std::move(c));
      });
}

ClientRelayFixture::~ClientRelayFixture() { Stop(); }

// The destructor calls this again after an explicit Stop. Cancelling ctx closes client and
// destination connections through their ScopedHooks.
void ClientRelayFixture::Stop() {
  state_->server->Stop();
  state_->ctx->Cancel();
}

std::string ClientRelayFixture::address() const { return state_->server->address(); }
std::vector<protocol::ClientHello> ClientRelayFixture::hellos() const { return state_->hellos; }
std::vector<ClientRelayFixture::Seen> ClientRelayFixture::frames() const { return state_->frames; }
size_t ClientRelayFixture::overruns() const { return state_->overruns; }
size_t ClientRelayFixture::connected() const { return state_->connected; }

size_t ClientRelayFixture::frames_of(uint8_t type) const {
  size_t n = 0;
  for (const auto& f : state_->frames) n += f.type == type;
  return n;
}

awaitable<Error> ClientRelayFixture::Inject(uint8_t type, uint32_t stream, std::span<const uint8_t> payload) {
  auto link = state_->Newest();
  if (!link) co_return Error::New("no relay connection");
  co_return co_await link->writer->WriteFrame(type, stream, payload);
}

// Goes past the Writer straight to the connection, so the bytes may be a malformed or partial
// frame.
awaitable<Error> ClientRelayFixture::InjectRaw(std::span<const uint8_t> bytes) {
  auto link = state_->Newest();
  if (!link) co_return Error::New("no relay connection");
  co_return co_await link->conn->WriteAll(asio::buffer(bytes.data(), bytes.size()));
}

void ClientRelayFixture::Silence() {
  if (auto link = state_->Newest()) link->silent = true;
}

void ClientRelayFixture::DropConnection() {
  if (auto link = state_->Newest()) link->conn->Close();
}

}  // namespace korvel::testing

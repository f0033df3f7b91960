#include "internal/client/client.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/base/memory.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/client/http_proxy.h"
#include "internal/protocol/protocol.h"
#include "internal/status/status_lines.h"

namespace korvel::client {
namespace {

using asio::ip::tcp;

// Three bytes become four characters: 01 02 03 gives the indexes 0, 16, 8 and 3, so "AQID". One
// byte left over gives two characters and two give three, with no padding.
std::string Base64URL(const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// Waits until every counted task has returned.
class WaitGroup {
 public:
  explicit WaitGroup(Executor ex) : zero_(ex) {}
  // Call this before the task is spawned; otherwise Wait could find a count of zero and return too
  // early. Each Done needs its own Add, as the unsigned count would wrap below zero.
  void Add() { ++n_; }
  void Done() {
    if (--n_ == 0) zero_.Notify();
  }
  // The count is checked again after each wake-up, so a task added in the meantime is waited for
  // too.
  awaitable<void> Wait() {
    while (n_ > 0) co_await zero_.Wait();
  }

 private:
  size_t n_ = 0;
  base::Notifier zero_;
};

// Copies until from ends. EOF is the normal end and is returned as no error, so what comes back is
// a real read or write failure.
awaitable<Error> CopyOneWay(base::Conn& from, base::Conn& to) {
  // A stream hands over whole chunks: no buffer of our own, no copy.
  if (auto* stream = dynamic_cast<streammux::Stream*>(&from)) {
    for (;;) {
      auto chunk = co_await stream->ReadChunk();
      if (!chunk.ok()) {
        if (chunk.error().Is(base::ErrorKind::kEOF)) co_return Error();
        co_return chunk.error();
      }
      auto& c = *chunk;
      if (Error e = co_await to.WriteAll(asio::buffer(c.data.data() + c.offset, c.data.size() - c.offset))) {
        co_return e;
      }
    }
  }
  // The buffer is left uninitialised, which is fine because only the n bytes that Read filled are
  // written.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
  for (;;) {
    auto n = co_await from.Read(asio::buffer(buf.get(), kCopyBufferSize));
    if (!n.ok()) {
      if (n.error().Is(base::ErrorKind::kEOF)) co_return Error();
      co_return n.error();
    }
    if (Error e = co_await to.WriteAll(asio::buffer(buf.get(), *n))) co_return e;
  }
}

constexpr uint8_t kSocksGreeting[3] = {5, 1, 0};

bool NoAuthChosen(const uint8_t (&choice)[2]) { return choice[0] == 5 && choice[1] == 0; }

// One direction of copyBoth: its clean end is passed on as a half-close. A
// failure aborts both connections instead (a reset locally, CLOSE without
// EOF on a stream), so neither peer takes a cut stream for a whole one and
// the other direction ends too; it is kept in first unless the other
// direction failed before.
awaitable<void> Copy(base::Conn& from, base::Conn& to, Error& first) {
  Error e = co_await CopyOneWay(from, to);
  if (!e) {
    Error ignored = co_await to.CloseWrite();  // stream: EOF
    (void)ignored;
    co_return;
  }
  if (!first) first = e;
  from.Abort();
  to.Abort();
}

}  // namespace

Result<std::string> newSessionID() {
  uint8_t raw[kSessionIDBytes];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got until the array is full.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
    }
    got += static_cast<size_t>(n);
  }
  return Base64URL(raw, sizeof raw);
}

awaitable<Result<RelayConn>> authenticateRelay(std::shared_ptr<base::Context> ctx, HelloParams p,
                                               const securetls::Config& tls) {
  auto dialed = co_await securetls::DialTLS(ctx, p.address, tls, p.timeout, kRelayKeepAlive);
  if (!dialed.ok()) co_return Error::Wrap("connect to relay", dialed.error());
  RelayConn rc;
  rc.conn = std::move(*dialed);
  // Without it a dead path holds unacknowledged bytes for TCP's whole
  // retransmission schedule (about 15 minutes); failing to set it leaves the
  // keep-alive deadline as the only bound.
  (void)base::SetUnackedLimit(*rc.conn, protocol::kRelayUnackedLimit);
  rc.reader = std::make_unique<base::BufferedReader>(*rc.conn, protocol::kReaderBufferSize);
  protocol::ClientHello hello{p.token, p.country, p.city, p.exit_id, p.session_id, /*multiplex=*/true};
  auto answer = co_await protocol::ExchangeHello(*rc.conn, *rc.reader, hello, p.timeout);
  Error refusal;
  if (!answer.ok()) {
    refusal = answer.error();
  } else if (!answer->ok) {
    // The relay's words end up in the fatal line: they stay on it.
    refusal = Error::New("relay rejected client: " + base::EscapeControls(answer->message));
  } else if (!answer->flow_control) {
    refusal = Error::New("relay does not support persistent multiplexed clients");
  }
  if (refusal) {
    rc.conn->Close();
    co_return refusal;
  }
  co_return std::move(rc);
}

Result<std::unique_ptr<tcp::acceptor>> listenLoopback(Executor ex, const std::string& address,
                                                      const std::string& label) {
  // Success with a null pointer means the listener is switched off, so callers have to test the
  // pointer as well as ok().
  if (base::TrimSpace(address).empty()) return std::unique_ptr<tcp::acceptor>();
  auto acc = base::Listen(ex, address);
  if (!acc.ok()) return acc.error();
  boost::system::error_code ec;
  // The check uses the address that was really bound, not the text. That lets "localhost" through
  // and stops ":0", which names no host.
  auto ep = (*acc)->local_endpoint(ec);
  if (ec || !IsLoopback(ep.address())) {
    (*acc)->close(ec);
    return Error::New("the local " + label + " must bind to a loopback address");
  }
  return std::move(*acc);
}

awaitable<Error> copyBoth(base::Conn& local, base::Conn& remote) {
  using namespace asio::experimental::awaitable_operators;
  Error first;
  // The && operator waits for both directions. Copy reports failure through first instead of
  // throwing, so one direction's error does not cancel the other; the closes in Copy end it.
  co_await (Copy(local, remote, first) && Copy(remote, local, first));
  co_return first;
}

namespace {

// Bytes a SOCKS5 request starting at buf[at] takes, once its head is
// there; 0 while that cannot be told yet, or for an unknown address type.
size_t socksRequestSize(const std::vector<uint8_t>& buf, size_t at) {
  if (buf.size() < at + 5) return 0;
  switch (buf[at + 3]) {
    case 1:
      return 4 + 4 + 2;
    case 4:
      return 4 + 16 + 2;
    case 3:
      return 4 + 1 + size_t{buf[at + 4]} + 2;
    default:
      return 0;
  }
}

// The local application's SOCKS5 exchange on a new stream, without the
// round trip of the method negotiation: when its greeting offers "no
// authentication", the client answers it, sends the relay the greeting and
// the request together and drops the relay's own answer to the greeting.
// A relay that ends the stream or refuses the method before it answered
// the request gets the exchange once more the negotiated way, which mode
// then keeps for the relay connection. Any other greeting goes to the relay
// as it came. Returns the stream with the exchange under way, or none when
// the application left before it sent its greeting.
awaitable<Result<std::unique_ptr<streammux::Stream>>> openLocalSocks(const std::shared_ptr<base::Context>& ctx,
                                                                     base::Conn& local, streammux::Session& session,
                                                                     RelaySocks& mode) {
  // As long as a relay gives a stream's negotiation: an application that
  // stalls in its exchange does not hold its connection for ever.
  local.SetReadDeadline(Clock::now() + mode.local_timeout);
  base::OnExit clear([&] { local.SetReadDeadline(Clock::time_point::max()); });
  std::vector<uint8_t> in;
  auto more = [&]() -> awaitable<Error> {
    uint8_t buf[512];
    auto n = co_await local.Read(asio::buffer(buf));
    if (!n.ok()) co_return n.error();
    in.insert(in.end(), buf, buf + *n);
    co_return Error();
  };
  while (in.empty() || (in[0] == 5 && (in.size() < 2 || in.size() < 2 + size_t{in[1]}))) {
    if (Error e = co_await more()) {
      // Expected ending: connected and went away without a word.
      if (in.empty() && e.Is(base::ErrorKind::kEOF)) co_return std::unique_ptr<streammux::Stream>();
      co_return e;
    }
  }
  size_t greeting = 0;
  bool no_auth = false;
  if (in[0] == 5) {
    greeting = 2 + size_t{in[1]};
    auto methods = std::span<const uint8_t>(in).subspan(2, greeting - 2);
    no_auth = std::find(methods.begin(), methods.end(), uint8_t{0}) != methods.end();
  }
  if (!no_auth) {
    // Not ours to answer: the relay sees the greeting as it came.
    auto opened = co_await session.OpenStream();
    if (!opened.ok()) co_return opened.error();
    if (Error e = co_await (*opened)->WriteAll(asio::buffer(in))) co_return e;
    co_return std::move(*opened);
  }
  static constexpr uint8_t kNoAuth[2] = {5, 0};
  if (Error e = co_await local.WriteAll(asio::buffer(kNoAuth))) co_return e;
  // The whole request when its form tells its length; else what came.
  while (in.size() < greeting + 5 ||
         (socksRequestSize(in, greeting) != 0 && in.size() < greeting + socksRequestSize(in, greeting))) {
    if (Error e = co_await more()) co_return e;
  }

  auto opened = co_await session.OpenStream();
  if (!opened.ok()) co_return opened.error();
  auto stream = std::move(*opened);
  // Shutdown does not wait for the relay's answers: the stream ends too.
  base::ScopedHook end_stream(ctx, [&stream] {
    if (stream) stream->Close();
  });
  uint8_t choice[2];
  if (!co_await stream->WriteAll(asio::buffer(in)) && !co_await base::ReadFull(*stream, asio::buffer(choice)) &&
      NoAuthChosen(choice)) {
    uint8_t reply[512];
    auto n = co_await stream->Read(asio::buffer(reply));
    if (n.ok()) {
      // The relay answered the request: the application's from here on.
      if (Error e = co_await local.WriteAll(asio::buffer(reply, *n))) co_return e;
      co_return std::move(stream);
    }
  }
  stream->Close();
  // A lost relay connection, or shutdown, is no verdict on pipelining.
  if (session.closed() || ctx->cancelled()) co_return Error::ClosedPipe();
  mode.NegotiateFirst();
  opened = co_await session.OpenStream();
  if (!opened.ok()) co_return opened.error();
  stream = std::move(*opened);
  if (Error e = co_await stream->WriteAll(asio::buffer(in.data(), greeting))) co_return e;
  if (Error e = co_await base::ReadFull(*stream, asio::buffer(choice))) co_return e;
  if (!NoAuthChosen(choice)) {
    // The application heard "no authentication" already: it learns of the
    // refusal as a failed request.
    static constexpr uint8_t kFailure[10] = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    (void)co_await local.WriteAll(asio::buffer(kFailure));
    stream->Close();
    co_return Error::New("relay rejected local SOCKS negotiation");
  }
  if (Error e = co_await stream->WriteAll(asio::buffer(in.data() + greeting, in.size() - greeting))) co_return e;
  co_return std::move(stream);
}

}  // namespace

awaitable<Error> tunnel(std::shared_ptr<base::Context> ctx, base::ConnPtr local,
                        std::shared_ptr<streammux::Session> session, std::shared_ptr<RelaySocks> mode) {
  Result<std::unique_ptr<streammux::Stream>> opened = Error::ClosedPipe();
  if (mode && mode->pipelined()) {
    // Shutdown or a lost relay session ends the exchange from outside.
    base::ScopedHook watch(ctx, [&] { local->Close(); });
    opened = co_await openLocalSocks(ctx, *local, *session, *mode);
  } else {
    opened = co_await session->OpenStream();
  }
  if (!opened.ok() || !*opened) {
    local->Close();
    co_return opened.ok() ? Error() : opened.error();
  }
  auto stream = std::move(*opened);
  Error result;
  {
    // Shutdown or a lost relay session ends the tunnel from outside.
    base::ScopedHook watch(ctx, [&] {
      local->Close();
      stream->Close();
    });
    result = co_await copyBoth(*local, *stream);
  }
  stream->Close();
  local->Close();
  co_return result;
}

// Version 5, command CONNECT and a reserved zero come first, then the address type with the
// address, then the port with its high byte first: 443 is sent as 1, 187. Numeric addresses are
// tried before names, so an IP literal is never sent as a host name.
Result<std::vector<uint8_t>> EncodeSocksRequest(std::string_view host, uint16_t port) {
  std::vector<uint8_t> req = {5, 1, 0};
  std::string h(host);
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&v4);
    req.insert(req.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&v6);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, b)) {
      req.push_back(1);
      req.insert(req.end(), b + 12, b + 16);
    } else {
      req.push_back(4);
      req.insert(req.end(), b, b + 16);
    }
  } else {
    // The length travels in a single byte, so 255 is the longest name that can be encoded.
    if (host.empty() || host.size() > kMaxSocksHostname) return Error::New("invalid destination hostname");
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port));
  return req;
}

namespace {

// The relay's reply to a CONNECT request; its bound address is read and
// dropped. answered tells whether any of it came before an error.
awaitable<Error> readSocksReply(base::Conn& stream, bool& answered) {
  answered = false;
  uint8_t head[4];
  Error e = co_await base::ReadFull(stream, asio::buffer(head));
  answered = !e || e.Is(base::ErrorKind::kUnexpectedEOF);
  if (e) co_return e;
  if (head[0] != 5 || head[1] != 0) {
    co_return Error::New(fmt::format("relay could not open destination (SOCKS status {})", head[1]));
  }
  size_t skip = 0;
  switch (head[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      uint8_t len;
      if (Error e = co_await base::ReadFull(stream, asio::buffer(&len, 1))) co_return e;
      skip = len;
      break;
    }
    default:
      co_return Error::New("invalid SOCKS response address");
  }
  uint8_t bound[255 + 2];
  co_return co_await base::ReadFull(stream, asio::buffer(bound, skip + 2));
}

}  // namespace

awaitable<Error> socksConnect(base::Conn& stream, std::string_view host, uint16_t port) {
  if (Error e = co_await stream.WriteAll(asio::buffer(kSocksGreeting))) co_return e;
  uint8_t choice[2];
  if (Error e = co_await base::ReadFull(stream, asio::buffer(choice))) co_return e;
  if (!NoAuthChosen(choice)) co_return Error::New("relay rejected local SOCKS negotiation");
  auto req = EncodeSocksRequest(host, port);
  if (!req.ok()) co_return req.error();
  if (Error e = co_await stream.WriteAll(asio::buffer(*req))) co_return e;
  bool answered;
  co_return co_await readSocksReply(stream, answered);
}

awaitable<PipelinedSocks> socksConnectPipelined(base::Conn& stream, std::string_view host, uint16_t port) {
  auto req = EncodeSocksRequest(host, port);
  // A name that cannot be sent fails as it does the negotiated way, after
  // the greeting's answer.
  if (!req.ok()) co_return PipelinedSocks{co_await socksConnect(stream, host, port), false};
  // One write: a stream carries both in one DATA frame.
  const std::array<asio::const_buffer, 2> both{asio::buffer(kSocksGreeting), asio::buffer(*req)};
  if (Error e = co_await stream.Write(both)) co_return PipelinedSocks{e, false};
  uint8_t choice[2];
  if (Error e = co_await base::ReadFull(stream, asio::buffer(choice))) co_return PipelinedSocks{e, true};
  if (!NoAuthChosen(choice)) co_return PipelinedSocks{Error::New("relay rejected local SOCKS negotiation"), true};
  bool answered;
  Error e = co_await readSocksReply(stream, answered);
  co_return PipelinedSocks{e, e && !answered};
}

awaitable<Result<base::ConnPtr>> dialRelay(std::shared_ptr<base::Context> ctx,
                                           std::shared_ptr<streammux::Session> session, std::string address,
                                           std::shared_ptr<RelaySocks> mode) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) co_return Error::Wrap("invalid proxy destination " + base::Quote(address), hp.error());
  auto port = base::ParsePort(hp->port);
  if (!port.ok() || *port == 0) co_return Error::New("invalid proxy destination port " + base::Quote(hp->port));
  // No time limit of our own: the negotiation ends with the relay's reply,
  // with the stream, or with shutdown, which ends the stream being opened.
  if (ctx->cancelled()) co_return Error::Canceled();
  streammux::Stream* opening = nullptr;
  base::ScopedHook end_stream(ctx, [&opening] {
    if (opening) opening->Close();
  });
  if (mode && mode->pipelined()) {
    auto opened = co_await session->OpenStream();
    if (!opened.ok()) co_return opened.error();
    auto stream = std::move(*opened);
    opening = stream.get();
    auto r = co_await socksConnectPipelined(*stream, hp->host, *port);
    opening = nullptr;
    if (!r.error && !ctx->cancelled()) co_return base::ConnPtr(std::move(stream));
    stream->Close();
    if (ctx->cancelled()) co_return Error::Canceled();
    // A lost relay connection is no verdict on pipelining.
    if (!r.refused || session->closed()) co_return r.error;
    mode->NegotiateFirst();
  }
  auto opened = co_await session->OpenStream();
  if (!opened.ok()) co_return opened.error();
  auto stream = std::move(*opened);
  opening = stream.get();
  Error e = co_await socksConnect(*stream, hp->host, *port);
  opening = nullptr;
  if (!e && ctx->cancelled()) e = Error::Canceled();
  if (e) {
    stream->Close();
    co_return e;
  }
  co_return base::ConnPtr(std::move(stream));
}

awaitable<Error> Run(std::shared_ptr<base::Context> ctx, Options opts) {
  auto ex = co_await asio::this_coro::executor;
  // Error texts from the network (and the relay's words) must never make
  // lines of their own: every line goes out with control characters escaped.
  base::LogFunc sink = opts.log ? opts.log : base::StderrLog();
  base::LogFunc log = [sink](std::string_view m) { sink(base::EscapeControls(m)); };
  std::string country = base::ToUpper(base::TrimSpace(opts.country));
  if (country.size() != 2) co_return Error::New("country must be a two-letter code, for example IN");
  if (opts.socks_listen.empty() && opts.http_listen.empty()) co_return Error::New("enable the SOCKS5 or HTTP proxy");
  auto sid = newSessionID();
  if (!sid.ok()) co_return Error::Wrap("create connection session", sid.error());

  auto child = ctx->Child();
  struct CancelOnReturn {
    std::shared_ptr<base::Context> c;
    ~CancelOnReturn() { c->Cancel(); }
  } cancel_on_return{child};

  HelloParams hello{opts.relay_address, country, opts.city, opts.exit_id, *sid, opts.token, opts.handshake_timeout};
  auto relay = co_await authenticateRelay(child, hello, opts.tls);
  if (!relay.ok()) co_return relay.error();

  auto writer = std::make_unique<protocol::Writer>(*relay->conn);
  auto session = streammux::Session::NewClient(std::move(relay->conn), std::move(relay->reader), std::move(writer));
  session->SetKeepAlive(opts.keepalive);
  struct CloseOnReturn {
    std::shared_ptr<streammux::Session> s;
    ~CloseOnReturn() { s->Close(); }
  } close_on_return{session};

  // The frame loop's result; a shared slot so the task never blocks on it.
  struct LoopResult {
    bool done = false;
    Error err;
    // The relay stopped answering (rather than closing the connection).
    bool LinkDied() const { return done && err.Is(base::ErrorKind::kTimeout); }
  };
  auto loop_result = std::make_shared<LoopResult>();
  base::Spawn(
      ex,
      [session, child, log, loop_result]() -> awaitable<void> {
        base::OnExit end([&] {
          loop_result->done = true;
          child->Cancel();
        });
        Error e = co_await session->Serve();
        if (!child->cancelled()) log(fmt::format("relay tunnel ended: {}", e));
        loop_result->err = e;
      });
  base::Spawn(
      ex,
      [session, child, log]() -> awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        streammux::Usage last;
        for (;;) {
          co_await (base::Sleep(kUsageInterval) || child->Done());
          if (child->cancelled()) co_return;
          const streammux::Usage& now = session->usage();
          if (now.bytes_sent == last.bytes_sent && now.bytes_received == last.bytes_received) continue;
          last = now;
          log(status::FormatClientUsage({static_cast<uint64_t>(now.bytes_sent), static_cast<uint64_t>(now.bytes_received),
                                         static_cast<uint64_t>(now.streams)}));
        }
      });

  auto socks = listenLoopback(ex, opts.socks_listen, "SOCKS listener");
  if (!socks.ok()) co_return socks.error();
  auto http = listenLoopback(ex, opts.http_listen, "HTTP proxy");
  if (!http.ok()) co_return http.error();
  std::shared_ptr<tcp::acceptor> socks_acc(std::move(*socks));
  std::shared_ptr<tcp::acceptor> http_acc(std::move(*http));
  base::ScopedHook close_listeners(child, [socks_acc, http_acc] {
    boost::system::error_code ec;
    if (socks_acc) socks_acc->close(ec);
    if (http_acc) http_acc->close(ec);
  });

  if (socks_acc) {
    log(fmt::format("local SOCKS5 proxy listening on {} using exit country {}",
                    base::EndpointText(socks_acc->local_endpoint()), country));
  }

  WaitGroup wg(ex);
  // Both front ends' streams learn together how this relay connection
  // takes a pipelined SOCKS5 request.
  auto socks_mode = std::make_shared<RelaySocks>();
  std::shared_ptr<HTTPProxy> proxy;
  std::optional<base::ScopedHook> close_proxy;
  if (http_acc) {
    proxy = HTTPProxy::New(ex, [session, socks_mode](std::shared_ptr<base::Context> c, std::string address) {
      return dialRelay(std::move(c), session, std::move(address), socks_mode);
    });
    wg.Add();
    base::Spawn(
        ex,
        [proxy, http_acc, child, log, loop_result, &wg]() -> awaitable<void> {
          base::OnExit done([&wg] { wg.Done(); });
          log(fmt::format("local HTTP/HTTPS proxy listening on {}", base::EndpointText(http_acc->local_endpoint())));
          Error e = co_await proxy->Serve(*http_acc);
          if (e && !child->cancelled()) log(fmt::format("HTTP proxy stopped: {}", e));
          if (loop_result->LinkDied()) {
            // Requests the dead link failed are writing their 502 right
            // now, and a browser should see that, not a cut.
            co_await base::Sleep(kAnswerGrace);
            proxy->Close();
          }
        });
    // Every other end closes at once; a dead link leaves that to the
    // server task above, after the grace.
    close_proxy.emplace(child, [proxy, loop_result] {
      if (!loop_result->LinkDied()) proxy->Close();
    });
  }

  if (socks_acc) {
    auto trim = base::TrimAfterBurst::New(ex);
    auto serve = [&](tcp::socket sock) {
      wg.Add();
      base::Spawn(ex, [child, session, socks_mode, log, &wg, trim, s = std::move(sock)]() mutable -> awaitable<void> {
        base::OnExit done([&wg, &trim] {
          wg.Done();
          trim->Closed();
        });
        Error e = co_await tunnel(child, std::make_unique<base::TcpConn>(std::move(s)), session, socks_mode);
        if (e) log(fmt::format("SOCKS connection ended: {}", e));
      });
    };
    // A named local: GCC 12 destroys the temporaries of a co_await
    // expression twice, and these callbacks would be such temporaries.
    auto loop = base::AcceptLoop(
        *socks_acc, serve, [child] { return child->cancelled(); },
        [log](const Error& e) { log(fmt::format("accept local connection: {}", e)); });
    co_await std::move(loop);
  } else {
    co_await child->Done();
  }

  co_await wg.Wait();
  if (!loop_result->done) co_return Error();  // cancelled by the caller
  if (!loop_result->err || loop_result->err.Is(base::ErrorKind::kEOF)) co_return Error::New("relay tunnel ended");
  co_return Error::Wrap("relay tunnel ended", loop_result->err);
}

}  // namespace korvel::client

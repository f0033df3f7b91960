#include "internal/client/http_proxy.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/beast_conn.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/client/client.h"
#include "internal/client/http_message.h"
#include "internal/client/http_request.h"
#include "internal/client/http_response.h"
#include "internal/client/origin_pool.h"
#include "internal/securetls/tls_conn.h"

namespace korvel::client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t kClientReadSize = 4096;

// Closes what a wait depends on when a limit passes, so that the wait ends
// (Beast's reads over a Conn end only when the Conn closes). Cancelled when
// it goes out of scope, also when its handler is already queued.
class Watchdog {
 public:
  Watchdog(Executor ex, Clock::duration limit, std::function<void()> fire)
      : timer_(ex, limit), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, fire = std::move(fire)](boost::system::error_code ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      fire();
    });
  }
  ~Watchdog() {
    state_->armed = false;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Waits while the client is silent. True once it ended its sending (with
// no request pending, that is a client that gave up) or its connection
// failed; false as soon as it sent more (a request sent ahead), or when the
// connection was closed here or the wait cancelled. Reads nothing.
template <class Socket>
awaitable<bool> SocketLeaving(base::SocketConn<Socket>& c) {
  for (;;) {
    if (c.closed()) co_return false;
    auto [ec] = co_await c.socket().async_wait(Socket::wait_read, use_nothrow);
    if (ec || c.closed()) co_return false;
    char b;
    ssize_t n = ::recv(c.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return false;
    if (n == 0) co_return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
  }
}

awaitable<bool> ClientLeaving(base::Conn& c) {
  if (auto* tcp = dynamic_cast<base::TcpConn*>(&c)) co_return co_await SocketLeaving(*tcp);
  if (auto* unix = dynamic_cast<base::UnixConn*>(&c)) co_return co_await SocketLeaving(*unix);
  co_return co_await c.WaitPeerEnded();
}

}  // namespace

std::string ConnectDestination(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h + ":443";
  auto hp = base::SplitHostPort(h);
  if (hp.ok()) return h;
  if (h.find(':') != std::string::npos) return "[" + h + "]:443";
  return h + ":443";
}

// One client connection: reads requests and answers them until it closes,
// idles out, or is taken over by CONNECT.
class HTTPProxy::ConnState {
 public:
  ConnState(HTTPProxy& proxy, base::ConnPtr conn)
      : proxy_(proxy), conn_(std::move(conn)), stream_(*conn_), ctx_(proxy.ctx_->Child()) {}

  awaitable<void> Run() {
    for (bool first = true;; first = false) {
      if (!first && buf_.size() == 0) {
        // Idle keep-alive wait for the next request's first byte.
        conn_->SetReadDeadline(Clock::now() + proxy_.timeouts_.client_idle);
        auto n = co_await conn_->Read(buf_.prepare(kClientReadSize));
        if (!n.ok()) co_return;
        buf_.commit(*n);
      }
      conn_->SetReadDeadline(Clock::now() + proxy_.timeouts_.header);
      RequestParser parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser, use_nothrow);
      conn_->SetReadDeadline(Clock::time_point::max());
      if (ec) {
        // Expected endings: the client left, went silent, or we closed it.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::timed_out ||
            ec == asio::error::operation_aborted) {
          co_return;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
          co_await ReplyAndClose(431, "431 Request Header Fields Too Large");
        } else {
          co_await ReplyAndClose(400, "400 Bad Request");
        }
        co_return;
      }
      if (parser.get().method_string() == "CONNECT") {
        co_await Connect(parser);
        co_return;
      }
      if (!co_await Forward(parser)) co_return;
    }
  }

  void Close() { conn_->Close(); }
  base::Conn* conn() { return conn_.get(); }

 private:
  awaitable<void> ReplyAndClose(unsigned code, std::string_view text) {
    std::string msg = StatusLine(code, "") + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    msg += text;
    if (!co_await conn_->WriteAll(asio::buffer(msg))) co_await Linger();
  }

  // After an answer that ends the connection early, the client may still be
  // sending (a header over the limit, a body nobody read). Closing with its
  // bytes unread resets the connection, and the client, still writing,
  // never reads the answer. So our sending ends first and what still comes
  // is read and dropped, within bounds, before the caller closes.
  awaitable<void> Linger() {
    if (co_await conn_->CloseWrite()) co_return;
    buf_.consume(buf_.size());
    conn_->SetReadDeadline(Clock::now() + kLingerTime);
    auto scratch = std::make_unique_for_overwrite<uint8_t[]>(kBodyBufferSize);
    for (size_t taken = 0; taken < kLingerBytes;) {
      auto n = co_await conn_->Read(asio::buffer(scratch.get(), kBodyBufferSize));
      if (!n.ok()) break;
      taken += *n;
    }
  }

  awaitable<void> Connect(RequestParser& parser) {
    std::string_view host = parser.get().target();
    if (host.empty()) host = parser.get()[http::field::host];
    std::string dest = ConnectDestination(host);
    if (auto hp = base::SplitHostPort(dest); hp.ok() && HasZone(hp->host)) {
      co_await ReplyAndClose(400, "400 Bad Request");
      co_return;
    }
    auto dialed = co_await proxy_.DialWithRoom(ctx_, dest);
    if (!dialed.ok()) {
      Error ignored = co_await WriteTextReply(*conn_, 502, kUnreachableText, false);
      (void)ignored;
      co_return;
    }
    base::ConnPtr remote = std::move(*dialed);
    // Taken over: the server no longer manages this connection.
    proxy_.managed_.erase(conn_.get());
    if (co_await conn_->WriteAll(asio::buffer(kConnectEstablished))) {
      remote->Close();
      co_return;
    }
    // Bytes the client sent right behind its header belong to the tunnel.
    if (buf_.size() > 0) {
      if (co_await remote->WriteAll(buf_.data())) {
        remote->Close();
        co_return;
      }
      buf_.consume(buf_.size());
    }
    Error ignored = co_await copyBoth(*conn_, *remote);
    (void)ignored;
    remote->Close();
    conn_->Close();
  }

  // Marks the destination connection a request is using, so that Close
  // reaches it while the request waits on the origin.
  class InUse {
   public:
    explicit InUse(HTTPProxy& proxy) : proxy_(proxy) {}
    ~InUse() { Hold(nullptr); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    void Hold(base::Conn* c) {
      if (held_) proxy_.in_use_.erase(held_);
      held_ = c;
      if (held_) proxy_.in_use_.insert(held_);
    }
    void CloseHeld() {
      if (held_) held_->Close();
    }

   private:
    HTTPProxy& proxy_;
    base::Conn* held_ = nullptr;
  };

  // One forwarded request from the moment it goes to the origin.
  struct Exchange {
    Exchange(HTTPProxy& proxy, const ProxyURL& url, const OriginRequest& out, ForwardedRequest asked)
        : url(url), out(out), asked(asked), held(proxy) {}
    const ProxyURL& url;
    const OriginRequest& out;
    ForwardedRequest asked;
    InUse held;
    base::ConnPtr dest;
    bool sent = false;       // the request went out whole
    bool may_retry = false;  // it may go once more on a new connection
    bool upgrade_asked = false;
    bool client_left = false;
    beast::flat_buffer dbuf{kMaxBufferedBytes};
    std::optional<ResponseParser> rp;
  };
  enum class Outcome { kUnreachable, kUpgraded, kAnswered, kCutShort };

  // Forwards one request; true when the client connection may carry more.
  awaitable<bool> Forward(RequestParser& parser) {
    auto& req = parser.get();
    if (!ForwardableFraming(parser)) {
      co_await ReplyAndClose(501, "501 Not Implemented");
      co_return false;
    }
    ForwardedRequest asked{req.method() == http::verb::head, false, req.version(), req.keep_alive()};
    bool has_body = !parser.is_done();
    auto url = ParseProxyURL(req.target());
    // The client's body is still unread after an early failure: the
    // connection cannot carry another request then.
    auto unreachable = [&]() -> awaitable<bool> {
      bool keep = asked.keep_alive && !has_body;
      Error failed = co_await WriteTextReply(*conn_, 502, kUnreachableText, keep);
      if (!failed && !keep) co_await Linger();
      co_return !failed && keep;
    };
    if (!url) co_return co_await unreachable();
    if (HasZone(url->host)) {
      co_await ReplyAndClose(400, "400 Bad Request");
      co_return false;
    }
    OriginRequest out = BuildOriginRequest(parser, *url);
    asked.requested_gzip = out.requested_gzip;

    Exchange x(proxy_, *url, out, asked);
    x.upgrade_asked = AsksUpgrade(req);
    bool kept = false;
    // A dial and a TLS handshake take a while: a client that gives up
    // meanwhile is seen, unless its body or a next request waits unread.
    co_await Watched(x, !has_body, [&]() -> awaitable<void> {
      x.dest = co_await OpenOrigin(*url, true, kept, x.held);
    });
    if (x.client_left) {
      if (x.dest) x.dest->Close();
      co_return false;
    }
    if (!x.dest) co_return co_await unreachable();
    // A kept connection may have been closed by the origin just as we took
    // it. A request that can safely be sent twice then goes once more on a
    // new connection, as an HTTP client's transport does.
    x.may_retry = kept && !has_body && SafeToRepeat(req.method());
    x.sent = !co_await x.dest->WriteAll(asio::buffer(out.head));
    if (!x.sent && !x.may_retry) {
      x.dest->Close();
      co_return co_await unreachable();
    }
    if (x.sent && has_body) {
      if (out.expect_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await conn_->WriteAll(asio::buffer(kContinue))) co_return false;
      }
      switch (co_await SendRequestBody(stream_, buf_, parser, *x.dest, out.chunked)) {
        case BodySent::kAll:
          break;
        case BodySent::kClientFault:
          x.dest->Close();
          co_await ReplyAndClose(400, "400 Bad Request");
          co_return false;
        case BodySent::kClientGone:
          x.dest->Close();
          co_return false;
        case BodySent::kDestFailed:
          x.dest->Close();
          asked.keep_alive = false;
          co_return co_await unreachable();
      }
    }

    // The client now only waits for the answer; a client that leaves ends
    // the request, however long the origin would take. One that already
    // sent its next request has plainly asked for more: its end is only
    // the end of its sending.
    Outcome outcome = Outcome::kUnreachable;
    bool close_after = true;
    co_await Watched(x, true, [&]() -> awaitable<void> { co_await Answer(x, outcome, close_after); });
    switch (outcome) {
      case Outcome::kUnreachable:
        co_return co_await unreachable();
      case Outcome::kUpgraded:
        co_await Upgraded(x.rp->get(), std::move(x.dest), x.dbuf);
        co_return false;
      case Outcome::kCutShort:
        // A reset, not a FIN: after a body that ends with the connection a
        // FIN would pass for its end.
        conn_->Abort();
        co_return false;
      case Outcome::kAnswered:
        break;
    }
    co_return !close_after;
  }

  // Runs op with the client watched beside it (WatchClient), unless the
  // client already sent more than we read (a request sent ahead) or watch
  // is false.
  template <class Op>
  awaitable<void> Watched(Exchange& x, bool watch, Op op) {
    if (!watch || buf_.size() > 0) {
      co_await op();
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    std::exception_ptr failed;
    // op always completes: the watch beside it ends only when op does, so
    // an escaping exception would leave both waiting.
    auto caught = [&]() -> awaitable<void> {
      try {
        co_await op();
      } catch (...) {
        failed = std::current_exception();
      }
    };
    co_await (caught() || WatchClient(x));
    if (failed) std::rethrow_exception(failed);
  }

  // Reads the origin's answer and passes it on; sets outcome, and
  // close_after when the client connection ends with it. Leaves the
  // outcome unreachable when no answer came.
  awaitable<void> Answer(Exchange& x, Outcome& outcome, bool& close_after) {
    for (;;) {
      if (x.sent) {
        Watchdog limit(proxy_.ex_, proxy_.timeouts_.response_head, [&x] { x.held.CloseHeld(); });
        auto read = co_await ReadResponseHead(*x.dest, x.dbuf, x.rp, x.asked.head_request);
        if (limit.fired()) {
          x.dest->Close();
          co_return;
        }
        if (!read) {
          // An origin that timed out the kept connection says so with a
          // 408; on a new connection a 408 is the answer.
          if (!x.may_retry || x.rp->get().result_int() != 408) break;
        } else if (!x.may_retry || !ClosedBeforeAnswering(read)) {
          x.dest->Close();
          co_return;
        }
      }
      // Once more, on a new connection.
      x.dest->Close();
      x.may_retry = false;
      if (x.client_left) co_return;
      bool kept = false;
      x.dest = co_await OpenOrigin(x.url, false, kept, x.held);
      if (!x.dest) co_return;
      if (x.client_left) {
        x.dest->Close();  // gone while we dialled
        co_return;
      }
      x.dbuf.clear();
      x.sent = !co_await x.dest->WriteAll(asio::buffer(x.out.head));
      if (!x.sent) {
        x.dest->Close();
        co_return;
      }
    }
    unsigned code = x.rp->get().result_int();
    if (code == 101) {
      if (!x.upgrade_asked) {
        x.dest->Close();  // an upgrade nobody asked for
        co_return;
      }
      outcome = Outcome::kUpgraded;
      co_return;
    }
    ClientResponse answer = BuildClientResponse(*x.rp, x.asked);
    bool answered = !co_await conn_->WriteAll(asio::buffer(answer.head));
    if (answered) answered = co_await CopyResponseBody(*x.dest, x.dbuf, *x.rp, answer, *conn_);
    if (!answered) {
      // A cut-short body must not look complete to the client.
      x.dest->Close();
      outcome = Outcome::kCutShort;
      co_return;
    }
    // An interim answer that ended the 1xx wait leaves the exchange
    // unfinished.
    if (x.rp->keep_alive() && code >= 200 && x.dbuf.size() == 0 && x.dest->Reusable()) {
      // The pool owns it from here (and may close it at once).
      x.held.Hold(nullptr);
      proxy_.pool_->Put(x.url.pool_key(), std::move(x.dest));
    } else {
      x.dest->Close();
    }
    outcome = Outcome::kAnswered;
    close_after = answer.close_after;
  }

  // Runs beside the open or the answer until it ends, which cancels it: a
  // client that ends its sending or resets its connection meanwhile, with
  // no request sent ahead, has given up, and takes the origin connection
  // with it.
  awaitable<void> WatchClient(Exchange& x) {
    co_await asio::this_coro::throw_if_cancelled(false);
    bool ended = co_await ClientLeaving(*conn_);
    if (ended) {
      x.client_left = true;
      x.held.CloseHeld();
      conn_->Close();
    }
    // The client's end, or bytes it sent ahead (its next request): either
    // way there is nothing more to watch for.
    co_await base::WaitUntilCancelled();
  }

  // Methods whose repetition changes nothing beyond the first request.
  static bool SafeToRepeat(http::verb m) {
    return m == http::verb::get || m == http::verb::head || m == http::verb::options || m == http::verb::trace ||
           m == http::verb::put || m == http::verb::delete_;
  }

  // The origin closed or reset the connection before any byte of an answer.
  static bool ClosedBeforeAnswering(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
  }

  // A kept connection to the origin when pooled may (kept says so), else a
  // new one (with TLS for https), held as in use from the moment it exists;
  // null when it cannot be reached. A failed handshake (an untrusted or
  // misnamed certificate included) is an origin we could not reach.
  awaitable<base::ConnPtr> OpenOrigin(const ProxyURL& url, bool pooled, bool& kept, InUse& held) {
    kept = false;
    held.Hold(nullptr);
    if (proxy_.closed_) co_return nullptr;
    if (pooled) {
      if (base::ConnPtr c = proxy_.pool_->Take(url.pool_key())) {
        kept = true;
        held.Hold(c.get());
        co_return c;
      }
    }
    auto dialed = co_await proxy_.DialWithRoom(ctx_, url.address);
    if (!dialed.ok() || proxy_.closed_) co_return nullptr;
    held.Hold(dialed->get());
    if (!url.tls) co_return std::move(*dialed);
    auto tls = std::make_unique<securetls::TlsOverConn>(std::move(*dialed), proxy_.tls_);
    held.Hold(tls.get());
    Watchdog limit(proxy_.ex_, proxy_.timeouts_.origin_handshake, [&held] { held.CloseHeld(); });
    if (co_await tls->Handshake(url.host) || limit.fired()) {
      held.Hold(nullptr);
      co_return nullptr;
    }
    co_return base::ConnPtr(std::move(tls));
  }

  // After a 101 the connection speaks another protocol: the answer goes to
  // the client and then bytes flow both ways until either side ends. The
  // destination is never pooled again.
  awaitable<void> Upgraded(const http::response_header<>& res, base::ConnPtr dest, beast::flat_buffer& dbuf) {
    std::string head = StatusLine(101, res.reason());
    for (const auto& f : res) {
      head += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
    }
    head += "\r\n";
    bool ok = !co_await conn_->WriteAll(asio::buffer(head));
    if (ok && dbuf.size() > 0) ok = !co_await conn_->WriteAll(dbuf.data());
    if (ok && buf_.size() > 0) ok = !co_await dest->WriteAll(buf_.data());
    buf_.consume(buf_.size());
    if (ok) {
      Error ignored = co_await copyBoth(*conn_, *dest);
      (void)ignored;
    }
    dest->Close();
    conn_->Close();
  }

  HTTPProxy& proxy_;
  base::ConnPtr conn_;
  base::BeastConn stream_;
  beast::flat_buffer buf_{kMaxBufferedBytes};
  std::shared_ptr<base::Context> ctx_;
};

HTTPProxy::HTTPProxy(Executor ex, DialFunc dial, HTTPProxyTimeouts t, OriginTLS tls)
    : ex_(ex),
      dial_(std::move(dial)),
      timeouts_(t),
      tls_(tls ? std::move(tls) : securetls::PublicClientContext()),
      ctx_(base::Context::Background(ex)),
      trim_(base::TrimAfterBurst::New(ex)),
      pool_(OriginPool::New(ex, t.pool_idle)) {}

HTTPProxy::~HTTPProxy() { Close(); }

awaitable<Result<base::ConnPtr>> HTTPProxy::DialWithRoom(std::shared_ptr<base::Context> ctx,
                                                         const std::string& address) {
  auto self = shared_from_this();
  auto dialed = co_await dial_(ctx, address);
  // The relay does not say why an exit refused (a refusal for capacity is
  // a general failure), so any failure with streams kept gets one retry.
  if (dialed.ok() || closed_ || pool_->CloseIdle() == 0) co_return dialed;
  co_return co_await dial_(ctx, address);
}

std::shared_ptr<HTTPProxy> HTTPProxy::New(Executor ex, DialFunc dial, HTTPProxyTimeouts t, OriginTLS tls) {
  return std::shared_ptr<HTTPProxy>(new HTTPProxy(ex, std::move(dial), t, std::move(tls)));
}

awaitable<Error> HTTPProxy::Serve(asio::ip::tcp::acceptor& acc) {
  auto self = shared_from_this();
  auto loop = base::AcceptLoop(
      acc,
      [this](asio::ip::tcp::socket sock) {
        base::Spawn(ex_, ServeConn(std::make_unique<base::TcpConn>(std::move(sock))));
      },
      [this] { return closed_; });
  co_await std::move(loop);
  co_return Error();
}

awaitable<void> HTTPProxy::ServeConn(base::ConnPtr conn) {
  auto self = shared_from_this();
  auto state = std::make_unique<ConnState>(*this, std::move(conn));
  managed_.insert(state->conn());
  // Also when Run throws: Close must never reach a connection that is gone.
  base::OnExit forget([this, c = state->conn()] {
    managed_.erase(c);
    trim_->Closed();
  });
  co_await state->Run();
  state->Close();
}

void HTTPProxy::Close() {
  if (closed_) return;
  closed_ = true;
  ctx_->Cancel();
  for (auto* c : std::vector<base::Conn*>(managed_.begin(), managed_.end())) c->Close();
  managed_.clear();
  for (auto* c : std::vector<base::Conn*>(in_use_.begin(), in_use_.end())) c->Close();
  pool_->Close();
}

size_t HTTPProxy::idle_destinations() const { return pool_->size(); }

}  // namespace korvel::client

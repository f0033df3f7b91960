#include "internal/client/http_proxy.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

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
    Error ignored = co_await conn_->WriteAll(asio::buffer(msg));
    (void)ignored;
  }

  awaitable<void> Connect(RequestParser& parser) {
    std::string_view host = parser.get().target();
    if (host.empty()) host = parser.get()[http::field::host];
    std::string dest = ConnectDestination(host);
    auto dialed = co_await proxy_.dial_(ctx_, dest);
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
      Error ignored = co_await WriteTextReply(*conn_, 502, kUnreachableText, keep);
      co_return !ignored && keep;
    };
    if (!url) co_return co_await unreachable();
    OriginRequest out = BuildOriginRequest(parser, *url);
    asked.requested_gzip = out.requested_gzip;

    // A kept connection may have been closed by the origin just as we took
    // it. A request that can safely be sent twice then goes once more on a
    // new connection, as an HTTP client's transport does.
    InUse held(proxy_);
    base::ConnPtr dest;
    beast::flat_buffer dbuf(kMaxBufferedBytes);
    std::optional<ResponseParser> rp;
    for (bool first = true;; first = false) {
      bool kept = false;
      dest = co_await OpenOrigin(*url, first, kept, held);
      if (!dest) co_return co_await unreachable();
      dbuf.clear();
      bool may_retry = kept && !has_body && SafeToRepeat(req.method());
      if (co_await dest->WriteAll(asio::buffer(out.head))) {
        dest->Close();
        if (may_retry) continue;
        co_return co_await unreachable();
      }
      if (has_body) {
        if (out.expect_continue) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (co_await conn_->WriteAll(asio::buffer(kContinue))) co_return false;
        }
        switch (co_await SendRequestBody(stream_, buf_, parser, *dest, out.chunked)) {
          case BodySent::kAll:
            break;
          case BodySent::kClientFault:
            dest->Close();
            co_await ReplyAndClose(400, "400 Bad Request");
            co_return false;
          case BodySent::kClientGone:
            dest->Close();
            co_return false;
          case BodySent::kDestFailed:
            dest->Close();
            asked.keep_alive = false;
            co_return co_await unreachable();
        }
      }
      auto read = co_await ReadResponseHead(*dest, dbuf, rp, asked.head_request);
      if (read) {
        dest->Close();
        if (may_retry && ClosedBeforeAnswering(read)) continue;
        co_return co_await unreachable();
      }
      // An origin that timed out the kept connection says so with a 408.
      if (may_retry && rp->get().result_int() == 408) {
        dest->Close();
        continue;
      }
      break;
    }
    unsigned code = rp->get().result_int();
    if (code == 101) {
      if (req.find(http::field::upgrade) == req.end()) {
        dest->Close();  // an upgrade nobody asked for
        co_return co_await unreachable();
      }
      co_await Upgraded(rp->get(), std::move(dest), dbuf);
      co_return false;
    }
    ClientResponse answer = BuildClientResponse(*rp, asked);
    bool answered = !co_await conn_->WriteAll(asio::buffer(answer.head));
    if (answered) answered = co_await CopyResponseBody(*dest, dbuf, *rp, answer, *conn_);
    if (!answered) {
      // A cut-short body must not look complete to the client.
      dest->Close();
      co_return false;
    }
    // An interim answer that ended the 1xx wait leaves the exchange
    // unfinished.
    if (rp->keep_alive() && code >= 200 && dbuf.size() == 0 && dest->Reusable()) {
      proxy_.pool_->Put(url->pool_key(), std::move(dest));
    } else {
      dest->Close();
    }
    co_return !answer.close_after;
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

   private:
    HTTPProxy& proxy_;
    base::Conn* held_ = nullptr;
  };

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
    auto dialed = co_await proxy_.dial_(ctx_, url.address);
    if (!dialed.ok() || proxy_.closed_) co_return nullptr;
    held.Hold(dialed->get());
    if (!url.tls) co_return std::move(*dialed);
    auto tls = std::make_unique<securetls::TlsOverConn>(std::move(*dialed), proxy_.tls_);
    held.Hold(tls.get());
    if (co_await tls->Handshake(url.host)) {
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

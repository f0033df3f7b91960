#include "internal/client/http_proxy.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <ctime>
#include <optional>

#include "internal/base/beast_conn.h"
#include "internal/base/memory.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/client/client.h"
#include "internal/securetls/tls_conn.h"
#include "internal/streammux/session.h"

namespace korvel::client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t kBodyBufferSize = 32 * 1024;
constexpr size_t kClientReadSize = 4096;
constexpr Clock::duration kPoolSweepEvery = std::chrono::seconds(1);
// 1xx answers skipped before the real response, as an HTTP client does.
constexpr int kMaxInformational = 5;

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string StatusLine(unsigned code, std::string_view reason) {
  auto known = http::obsolete_reason(http::int_to_status(code));
  std::string_view text = known == "<unknown-status>" ? reason : std::string_view(known);
  return fmt::format("HTTP/1.1 {:03} {}\r\n", code, text);
}

// A reply the proxy makes itself, framed like a server's standard error.
awaitable<Error> WriteTextReply(base::Conn& c, unsigned code, std::string_view text, bool keep_alive) {
  std::string msg = StatusLine(code, "");
  msg += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  msg += "Date: " + HTTPDate() + "\r\n";
  msg += fmt::format("Content-Length: {}\r\n", text.size());
  if (!keep_alive) msg += "Connection: close\r\n";
  msg += "\r\n";
  msg += text;
  co_return co_await c.WriteAll(asio::buffer(msg));
}

struct ProxyURL {
  bool tls = false;       // https
  std::string authority;  // Host header value
  std::string host;       // the name (or address) the certificate must carry
  std::string address;    // host:port to dial
  std::string request_uri;
  // Pooled connections are kept apart by scheme as well as address.
  std::string pool_key() const { return (tls ? "https://" : "http://") + address; }
};

// Accepts only absolute http and https URLs; anything else cannot be
// forwarded.
std::optional<ProxyURL> ParseProxyURL(std::string_view target) {
  auto url = base::ParseAbsoluteURL(target);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  std::string_view authority = url->authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  ProxyURL u;
  u.tls = url->scheme == "https";
  u.authority = std::string(authority);
  u.request_uri = std::move(url->path);
  std::string host;
  std::string port = u.tls ? "443" : "80";
  auto hp = base::SplitHostPort(authority);
  if (hp.ok()) {
    host = hp->host;
    if (!hp->port.empty()) port = hp->port;
  } else {
    host = std::string(authority);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  u.host = host;
  u.address = base::JoinHostPort(host, port);
  return u;
}

// Decodes a gzip body (concatenated members allowed) as it streams by.
class GzipDecoder {
 public:
  GzipDecoder() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Feeds input; calls out(piece) for each decoded piece. False on bad data.
  template <class Out>
  awaitable<bool> Feed(const uint8_t* p, size_t n, Out out) {
    if (!ok_) co_return false;
    zs_.next_in = const_cast<Bytef*>(p);
    zs_.avail_in = static_cast<uInt>(n);
    while (zs_.avail_in > 0) {
      if (ended_) {
        // Another member follows.
        if (inflateReset(&zs_) != Z_OK) co_return false;
        ended_ = false;
      }
      zs_.next_out = out_;
      zs_.avail_out = sizeof out_;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) co_return false;
      size_t made = sizeof out_ - zs_.avail_out;
      if (made > 0 && !co_await out(out_, made)) co_return false;
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc == Z_BUF_ERROR && made == 0) break;
    }
    co_return true;
  }
  // Whole members only: a body that stops inside one is truncated.
  bool complete() const { return ended_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  uint8_t out_[kBodyBufferSize];
};

// Writes body pieces to the client either as they are or chunked.
struct BodyWriter {
  base::Conn& client;
  bool chunked;
  awaitable<bool> Write(const uint8_t* p, size_t n) {
    if (n == 0) co_return true;
    if (!chunked) co_return !co_await client.WriteAll(asio::buffer(p, n));
    std::string size = fmt::format("{:x}\r\n", n);
    std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(p, n), asio::buffer("\r\n", 2)};
    co_return !co_await client.Write(bufs);
  }
  awaitable<bool> Finish() {
    if (!chunked) co_return true;
    co_return !co_await client.WriteAll(asio::buffer("0\r\n\r\n", 5));
  }
};

// The transfer codings of all Transfer-Encoding fields, in order, each
// trimmed; empty when the message has none.
std::vector<std::string_view> TransferCodings(const http::fields& f) {
  std::vector<std::string_view> out;
  // Fields of one name need not be adjacent: walk them all.
  for (const auto& field : f) {
    if (field.name() != http::field::transfer_encoding) continue;
    for (std::string_view coding : base::SplitList(field.value(), ',')) out.push_back(coding);
  }
  return out;
}

std::string JoinCodings(const std::vector<std::string_view>& codings) {
  std::string out;
  for (auto c : codings) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// A destination connection may carry another request only when nothing of
// an earlier exchange is left to read on it: such bytes would be taken for
// the next response.
bool Usable(base::Conn& c) {
  if (auto* t = dynamic_cast<securetls::TlsOverConn*>(&c)) return !t->has_pending() && Usable(t->inner());
  if (auto* s = dynamic_cast<streammux::Stream*>(&c)) return !s->finished() && !s->remote_ended() && !s->has_unread();
  if (auto* t = dynamic_cast<base::TcpConn*>(&c)) {
    boost::system::error_code ec;
    return !t->closed() && t->socket().available(ec) == 0 && !ec;
  }
  return true;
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
      http::request_parser<http::buffer_body> parser;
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

  awaitable<void> Connect(http::request_parser<http::buffer_body>& parser) {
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
  awaitable<bool> Forward(http::request_parser<http::buffer_body>& parser) {
    auto& req = parser.get();
    // Only a final chunked tells where the body ends; with any other coding
    // last, the body would be read as the next request.
    auto codings = TransferCodings(req);
    if (!codings.empty() && (!base::EqualFold(codings.back(), "chunked") || !parser.chunked())) {
      co_await ReplyAndClose(501, "501 Not Implemented");
      co_return false;
    }
    bool client_keep = req.keep_alive();
    bool has_body = !parser.is_done();
    auto url = ParseProxyURL(req.target());
    // The client's body is still unread after an early failure: the
    // connection cannot carry another request then.
    auto unreachable = [&]() -> awaitable<bool> {
      bool keep = client_keep && !has_body;
      Error ignored = co_await WriteTextReply(*conn_, 502, kUnreachableText, keep);
      co_return !ignored && keep;
    };
    if (!url) co_return co_await unreachable();

    bool head = req.method() == http::verb::head;
    bool requested_gzip = req.find(http::field::accept_encoding) == req.end() &&
                          req.find(http::field::range) == req.end() && !head;
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string_view(req.method_string()),
                                  url->request_uri, url->authority);
    bool expect_continue = false;
    for (const auto& f : req) {
      auto name = f.name();
      if (name == http::field::host || name == http::field::proxy_connection ||
          name == http::field::content_length || name == http::field::transfer_encoding) {
        continue;
      }
      if (name == http::field::expect && base::EqualFold(f.value(), "100-continue")) expect_continue = true;
      out += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
    }
    if (requested_gzip) out += "Accept-Encoding: gzip\r\n";
    bool chunked_up = false;
    if (auto len = parser.content_length()) {
      out += fmt::format("Content-Length: {}\r\n", *len);
    } else if (parser.chunked()) {
      // Codings before the final chunked are the origin's to undo.
      out += "Transfer-Encoding: " + JoinCodings(codings) + "\r\n";
      chunked_up = true;
    }
    out += "\r\n";

    base::ConnPtr dest = proxy_.TakeIdle(url->pool_key());
    if (!dest) {
      auto dialed = co_await proxy_.dial_(ctx_, url->address);
      if (!dialed.ok()) co_return co_await unreachable();
      dest = std::move(*dialed);
      if (url->tls) {
        auto tls = std::make_unique<securetls::TlsOverConn>(std::move(dest), proxy_.tls_);
        // A failed handshake (an untrusted or misnamed certificate included)
        // is a destination we could not reach.
        if (co_await tls->Handshake(url->host)) co_return co_await unreachable();
        dest = std::move(tls);
      }
    }
    if (co_await dest->WriteAll(asio::buffer(out))) {
      dest->Close();
      co_return co_await unreachable();
    }
    if (has_body) {
      if (expect_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await conn_->WriteAll(asio::buffer(kContinue))) co_return false;
      }
      switch (co_await SendBody(parser, *dest, chunked_up)) {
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
          client_keep = false;
          co_return co_await unreachable();
      }
    }

    base::BeastConn ds(*dest);
    beast::flat_buffer dbuf(kMaxBufferedBytes);
    std::optional<http::response_parser<http::buffer_body>> rp;
    for (int i = 0;; ++i) {
      rp.emplace();
      rp->header_limit(kMaxHeaderBytes);
      rp->body_limit(boost::none);
      if (head) rp->skip(true);
      auto [ec, n] = co_await http::async_read_header(ds, dbuf, *rp, use_nothrow);
      if (ec) {
        dest->Close();
        co_return co_await unreachable();
      }
      unsigned code = rp->get().result_int();
      if (code < 100 || code >= 200 || code == 101 || i >= kMaxInformational) break;
    }
    auto& res = rp->get();
    unsigned code = res.result_int();
    if (code == 101) {
      if (req.find(http::field::upgrade) == req.end()) {
        dest->Close();  // an upgrade nobody asked for
        co_return co_await unreachable();
      }
      co_await Upgraded(res, std::move(dest), dbuf);
      co_return false;
    }
    auto res_codings = TransferCodings(res);
    if (!res_codings.empty() && base::EqualFold(res_codings.back(), "chunked")) res_codings.pop_back();
    bool bodiless = head || code == 204 || code == 304 || (code >= 100 && code < 200);
    bool decode = requested_gzip && !bodiless && base::EqualFold(res[http::field::content_encoding], "gzip");
    auto length = rp->content_length();
    bool pass_length = !decode && length.has_value();
    bool chunked_down = false;
    bool close_after = !client_keep;

    std::string head_text = StatusLine(code, res.reason());
    bool has_date = false;
    bool copied_close = false;
    for (const auto& f : res) {
      auto name = f.name();
      if (name == http::field::transfer_encoding) continue;
      if (decode && (name == http::field::content_encoding || name == http::field::content_length)) continue;
      if (name == http::field::date) has_date = true;
      if (name == http::field::connection && base::HasCommaToken(f.value(), "close")) close_after = copied_close = true;
      head_text += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
    }
    if (!has_date) head_text += "Date: " + HTTPDate() + "\r\n";
    if (!bodiless && !pass_length) {
      if (req.version() >= 11) {
        res_codings.push_back("chunked");
        chunked_down = true;
      } else {
        close_after = true;  // the end of the body is the end of the connection
      }
    }
    // The origin's own codings (other than chunked) stay on the body.
    if (!bodiless && !res_codings.empty()) head_text += "Transfer-Encoding: " + JoinCodings(res_codings) + "\r\n";
    if (close_after && !copied_close) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    if (co_await conn_->WriteAll(asio::buffer(head_text))) {
      dest->Close();
      co_return false;
    }

    BodyWriter writer{*conn_, chunked_down};
    // An interim answer that ended the 1xx loop leaves the exchange unfinished.
    bool reusable = rp->keep_alive() && code >= 200;
    if (!bodiless && !rp->is_done()) {
      bool ok = false;
      if (pass_length) {
        ok = co_await CopyExact(*dest, dbuf, *length, writer, reusable);
      } else {
        ok = co_await CopyParsed(ds, dbuf, *rp, writer, decode);
      }
      if (!ok) {
        // A cut-short body must not look complete to the client.
        dest->Close();
        co_return false;
      }
    }
    if (!co_await writer.Finish()) {
      dest->Close();
      co_return false;
    }
    if (reusable && dbuf.size() == 0 && Usable(*dest)) {
      proxy_.PutIdle(url->pool_key(), std::move(dest));
    } else {
      dest->Close();
    }
    co_return !close_after;
  }

  enum class BodySent { kAll, kClientFault, kClientGone, kDestFailed };

  // Streams the client's request body to the destination.
  awaitable<BodySent> SendBody(http::request_parser<http::buffer_body>& parser, base::Conn& dest, bool chunked) {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBodyBufferSize);
    BodyWriter up{dest, chunked};
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = buf.get();
      body.size = kBodyBufferSize;
      auto [ec, n] = co_await http::async_read(stream_, buf_, parser, use_nothrow);
      if (ec && ec != http::error::need_buffer) {
        // Malformed framing (an endless chunk line or trailer included) is
        // the client's fault; anything else means it went away.
        bool fault = ec.category() == boost::system::error_code(http::error::bad_chunk).category() &&
                     ec != http::error::partial_message && ec != http::error::end_of_stream;
        co_return fault ? BodySent::kClientFault : BodySent::kClientGone;
      }
      size_t got = kBodyBufferSize - body.size;
      if (!co_await up.Write(buf.get(), got)) co_return BodySent::kDestFailed;
    }
    co_return co_await up.Finish() ? BodySent::kAll : BodySent::kDestFailed;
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

  // A body of known length passed as it is; a stream hands over its chunks
  // without a copy.
  awaitable<bool> CopyExact(base::Conn& dest, beast::flat_buffer& dbuf, uint64_t left, BodyWriter& out,
                            bool& reusable) {
    if (dbuf.size() > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, dbuf.size()));
      if (!co_await out.Write(static_cast<const uint8_t*>(dbuf.data().data()), n)) co_return false;
      dbuf.consume(n);
      left -= n;
    }
    auto* stream = dynamic_cast<streammux::Stream*>(&dest);
    std::unique_ptr<uint8_t[]> buf;
    while (left > 0) {
      if (stream) {
        auto chunk = co_await stream->ReadChunk();
        if (!chunk.ok()) co_return false;
        size_t have = chunk->data.size() - chunk->offset;
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, have));
        if (n < have) reusable = false;  // bytes beyond the response
        if (!co_await out.Write(chunk->data.data() + chunk->offset, n)) co_return false;
        left -= n;
        continue;
      }
      if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kBodyBufferSize);
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kBodyBufferSize));
      auto n = co_await dest.Read(asio::buffer(buf.get(), want));
      if (!n.ok()) co_return false;
      if (!co_await out.Write(buf.get(), *n)) co_return false;
      left -= *n;
    }
    co_return true;
  }

  // A chunked, close-delimited or gzip body, read through the parser.
  awaitable<bool> CopyParsed(base::BeastConn& ds, beast::flat_buffer& dbuf, http::response_parser<http::buffer_body>& rp,
                             BodyWriter& out, bool decode) {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBodyBufferSize);
    std::unique_ptr<GzipDecoder> gz;
    if (decode) gz = std::make_unique<GzipDecoder>();
    auto emit = [&out](const uint8_t* p, size_t n) { return out.Write(p, n); };
    while (!rp.is_done()) {
      auto& body = rp.get().body();
      body.data = buf.get();
      body.size = kBodyBufferSize;
      auto [ec, n] = co_await http::async_read(ds, dbuf, rp, use_nothrow);
      bool more = !ec || ec == http::error::need_buffer;
      size_t got = kBodyBufferSize - body.size;
      if (got > 0) {
        bool ok = gz ? co_await gz->Feed(buf.get(), got, emit) : co_await out.Write(buf.get(), got);
        if (!ok) co_return false;
      }
      if (!more) co_return false;
    }
    if (gz && !gz->complete()) co_return false;
    co_return true;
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
      trim_(base::TrimAfterBurst::New(ex)) {}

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
  for (auto& [key, list] : idle_) {
    for (auto& i : list) i.conn->Close();
  }
  idle_.clear();
  idle_count_ = 0;
}

size_t HTTPProxy::idle_destinations() const { return idle_count_; }

base::ConnPtr HTTPProxy::TakeIdle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  base::ConnPtr found;
  auto& list = it->second;
  while (!list.empty() && !found) {
    // Most recently used first: the likeliest to be alive.
    base::ConnPtr c = std::move(list.back().conn);
    list.pop_back();
    --idle_count_;
    if (Usable(*c)) {
      found = std::move(c);
    } else {
      c->Close();
    }
  }
  if (list.empty()) idle_.erase(it);
  return found;
}

void HTTPProxy::PutIdle(const std::string& key, base::ConnPtr conn) {
  auto& list = idle_[key];
  if (closed_ || list.size() >= kPoolMaxIdlePerHost || idle_count_ >= kPoolMaxIdle) {
    conn->Close();
    if (list.empty()) idle_.erase(key);
    return;
  }
  list.push_back(Idle{std::move(conn), Clock::now()});
  ++idle_count_;
  if (!sweeping_) {
    sweeping_ = true;
    base::Spawn(ex_, SweepIdle());
  }
}

awaitable<void> HTTPProxy::SweepIdle() {
  auto self = shared_from_this();
  auto every = std::min(kPoolSweepEvery, timeouts_.pool_idle);
  while (idle_count_ > 0 && !closed_) {
    co_await base::Sleep(every);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && (now - list.front().since >= timeouts_.pool_idle || !Usable(*list.front().conn))) {
        list.front().conn->Close();
        list.pop_front();
        --idle_count_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  sweeping_ = false;
}

}  // namespace korvel::client

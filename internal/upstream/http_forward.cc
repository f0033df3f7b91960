#include "internal/upstream/http_forward.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <deque>
#include <optional>

#include "internal/base/async.h"
#include "internal/base/beast_conn.h"
#include "internal/base/netaddr.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace korvel::upstream {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Forwarded request headers may carry large cookies; bodies stream through
// a small buffer taken only while a request has one.
constexpr size_t kMaxRequestHeader = 64 * 1024;
// No more than the header limit: a trailer field near 64 KiB would make
// Beast throw while it stores it.
constexpr size_t kForwardBufferLimit = kMaxRequestHeader;
constexpr size_t kBodyChunk = 16 * 1024;

// ---- what the proxy answers ----

// A response body that is only counted past: the answers are watched, not
// kept.
struct discardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

// Follows the answers as the stream reads them, one per forwarded request,
// so that the forwarding task learns whether an upgrade was accepted: after
// a 101 the connection carries another protocol, whose bytes must pass as
// they are; after any other answer, what follows is another request.
class responseWatch {
 public:
  enum class Verdict { kNone, kUpgraded, kRefused };

  void Sent(bool head, bool upgrade) { outstanding_.push_back({head, upgrade}); }
  Verdict verdict() const { return verdict_; }
  void Reset() { verdict_ = Verdict::kNone; }
  // Set when a verdict comes (or the watch gives up).
  std::function<void()> onVerdict;

  void Feed(const uint8_t* p, size_t n) {
    if (!tracking_ || n == 0) return;
    std::string_view in(reinterpret_cast<const char*>(p), n);
    if (!unparsed_.empty()) {
      unparsed_.append(in);
      in = unparsed_;
    }
    size_t off = Parse(in);
    std::string rest(in.substr(std::min(off, in.size())));
    unparsed_ = tracking_ ? std::move(rest) : std::string();
  }

 private:
  struct pending {
    bool head;
    bool upgrade;
  };

  // The bytes of in taken; the rest wait for more.
  size_t Parse(std::string_view in) {
    size_t off = 0;
    while (tracking_ && off < in.size()) {
      if (!rp_) {
        // An answer nobody asked for: no telling what follows.
        if (outstanding_.empty()) return GiveUp(in.size());
        rp_.emplace();
        rp_->eager(true);
        rp_->header_limit(kMaxRequestHeader);
        rp_->body_limit(boost::none);
        if (outstanding_.front().head) rp_->skip(true);
      }
      boost::system::error_code ec;
      size_t used = rp_->put(asio::buffer(in.data() + off, in.size() - off), ec);
      off += used;
      if (ec == http::error::need_more) break;
      if (ec) return GiveUp(in.size());
      if (!rp_->is_done()) {
        if (used == 0) break;
        continue;
      }
      unsigned code = rp_->get().result_int();
      rp_.reset();
      // An interim answer: the request still waits for its own.
      if (code >= 100 && code < 200 && code != 101) continue;
      bool upgrade = outstanding_.front().upgrade;
      outstanding_.pop_front();
      if (code == 101) {
        tracking_ = false;  // another protocol from here on
        Settle(upgrade ? Verdict::kUpgraded : Verdict::kRefused);
        break;
      }
      if (upgrade) Settle(Verdict::kRefused);
    }
    return off;
  }
  size_t GiveUp(size_t all) {
    tracking_ = false;
    Settle(Verdict::kRefused);
    return all;
  }
  void Settle(Verdict v) {
    verdict_ = v;
    if (onVerdict) onVerdict();
  }

  std::deque<pending> outstanding_;
  std::optional<http::response_parser<discardBody>> rp_;
  std::string unparsed_;
  bool tracking_ = true;
  Verdict verdict_ = Verdict::kNone;
};

// ---- the in-memory pipe between the stream and the forwarding task ----

// Like a synchronous pipe: a write returns once the reader has taken every
// byte, so the proxy's pace reaches the stream and nothing piles up here.
struct pipeState {
  explicit pipeState(Executor ex) : readable(ex), consumed(ex), verdict(ex) {
    responses.onVerdict = [this] { verdict.Notify(); };
  }
  std::vector<asio::const_buffer> pending;
  size_t index = 0;
  bool writing = false;
  bool writerClosed = false;
  bool readerClosed = false;
  base::Notifier readable;
  base::Notifier consumed;
  responseWatch responses;
  base::Notifier verdict;

  void closeWriter() {
    writerClosed = true;
    readable.Notify();
    consumed.Notify();
    verdict.Notify();
  }
  void closeReader() {
    readerClosed = true;
    readable.Notify();
    consumed.Notify();
    verdict.Notify();
  }

  awaitable<Error> write(std::span<const asio::const_buffer> bufs) {
    if (writerClosed || readerClosed || writing) co_return Error::ClosedPipe();
    pending.clear();
    for (const auto& b : bufs) {
      if (b.size() > 0) pending.push_back(b);
    }
    if (pending.empty()) co_return Error();
    index = 0;
    writing = true;
    readable.Notify();
    while (writing && !readerClosed && !writerClosed) co_await consumed.Wait();
    if (writing) {
      writing = false;
      pending.clear();
      co_return Error::ClosedPipe();
    }
    co_return Error();
  }

  awaitable<Result<size_t>> read(asio::mutable_buffer buf) {
    for (;;) {
      if (readerClosed) co_return Error::Closed();
      if (writing) {
        size_t n = 0;
        while (n < buf.size() && index < pending.size()) {
          size_t got = asio::buffer_copy(buf + n, pending[index]);
          n += got;
          pending[index] += got;
          if (pending[index].size() == 0) ++index;
        }
        if (index == pending.size()) {
          writing = false;
          pending.clear();
          consumed.Notify();
        }
        co_return n;
      }
      // Expected ending: the stream closed its side.
      if (writerClosed) co_return Error::EOFError();
      co_await readable.Wait();
    }
  }
};

// The forwarding task's view of the pipe, so Beast can read from it.
class pipeReader final : public base::Conn {
 public:
  pipeReader(std::shared_ptr<pipeState> pipe, Executor ex) : pipe_(std::move(pipe)), ex_(ex) {}
  awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override { return pipe_->read(buf); }
  awaitable<Error> Write(std::span<const asio::const_buffer>) override { co_return Error::ClosedPipe(); }
  awaitable<Error> CloseWrite() override { co_return Error(); }
  void Close() override { pipe_->closeReader(); }
  Executor executor() override { return ex_; }

 private:
  std::shared_ptr<pipeState> pipe_;
  Executor ex_;
};

// A port-80 proxy connection: writes go through the pipe to the forwarding
// task, reads come straight from the proxy.
class httpForwardConn final : public base::Conn {
 public:
  httpForwardConn(std::shared_ptr<base::Conn> proxy, std::shared_ptr<pipeState> requests)
      : proxy_(std::move(proxy)), requests_(std::move(requests)) {}
  ~httpForwardConn() override { Close(); }

  awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    auto n = co_await proxy_->Read(buf);
    if (n.ok()) requests_->responses.Feed(static_cast<const uint8_t*>(buf.data()), *n);
    co_return n;
  }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return requests_->write(bufs); }
  // No more requests: the proxy sees the end once the last one is through;
  // responses still arrive.
  awaitable<Error> CloseWrite() override {
    requests_->closeWriter();
    co_return Error();
  }
  void Close() override {
    requests_->closeWriter();
    proxy_->Close();
  }
  std::string LocalAddress() const override { return proxy_->LocalAddress(); }
  std::string RemoteAddress() const override { return proxy_->RemoteAddress(); }
  Executor executor() override { return proxy_->executor(); }
  // The stream's write deadline bounds the forwarding task's writes to the
  // proxy, not the pipe.
  void SetReadDeadline(Clock::time_point t) override { proxy_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { proxy_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<base::Conn> proxy_;
  std::shared_ptr<pipeState> requests_;
};


// Whether `host` (from a forwarded request) stands for the approved
// destination: the address itself, or a name the agent's policy resolves to
// a list holding it. Anything else would let the proxy reach a destination
// the policy never approved.
awaitable<bool> hostApproved(const policy::Policy& policy, std::shared_ptr<base::Context> ctx,
                             const std::string& host, std::string_view destination) {
  auto dest = base::SplitHostPort(destination);
  if (!dest.ok()) co_return false;
  boost::system::error_code ec;
  auto destIP = asio::ip::make_address(dest->host, ec);
  if (ec) co_return base::EqualFold(host, dest->host);  // destinations are addresses; names only in tests
  auto hostIP = asio::ip::make_address(host, ec);
  if (!ec) co_return hostIP == destIP;
  auto port = base::ParsePort(dest->port);
  if (!port.ok()) co_return false;
  auto resolved = co_await policy.ResolveAllowedAddresses(ctx, host, *port);
  if (!resolved.ok()) co_return false;
  for (const auto& text : *resolved) {
    auto hp = base::SplitHostPort(text);
    if (!hp.ok()) continue;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec && ip == destIP) co_return true;
  }
  co_return false;
}

// Drops the fields that concern only the stream's hop (the consumer's
// connection options and any credentials meant for a proxy, which the
// owner's upstream proxy must never see) and states the connection
// options the proxy needs: close for a client that asked for it (an
// HTTP/1.0 request without keep-alive did, even re-sent as HTTP/1.1), and
// an upgrade with its Upgrade field. True when the request asks for an
// upgrade.
bool dropHopByHop(http::request_header<>& req, unsigned version) {
  bool close = version < 11, upgrade = false;
  std::vector<std::string> named;
  for (auto it = req.find(http::field::connection); it != req.end() && it->name() == http::field::connection; ++it) {
    for (std::string_view token : base::SplitList(it->value(), ',')) {
      if (base::EqualFold(token, "close")) close = true;
      if (base::EqualFold(token, "keep-alive")) close = false;
      if (base::EqualFold(token, "upgrade")) upgrade = true;
      named.emplace_back(token);
    }
  }
  upgrade = upgrade && req.count(http::field::upgrade) > 0;
  for (const auto& name : named) {
    if (!base::EqualFold(name, "upgrade") || !upgrade) req.erase(name);
  }
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                 http::field::proxy_authorization, http::field::proxy_authenticate, http::field::te,
                 http::field::trailer}) {
    req.erase(f);
  }
  if (!upgrade) req.erase(http::field::upgrade);
  if (close || upgrade) req.set(http::field::connection, close && upgrade ? "close, Upgrade" : close ? "close" : "Upgrade");
  return upgrade;
}

// After an accepted upgrade: the rest of the stream's bytes go to the proxy
// as they are (what the parser already holds first), and the stream's end
// becomes the proxy connection's half-close.
awaitable<void> copyRaw(base::Conn& requests, beast::flat_buffer& buffer, base::Conn& proxy) {
  if (buffer.size() > 0) {
    if (co_await proxy.WriteAll(asio::const_buffer(buffer.data()))) {
      proxy.Close();
      co_return;
    }
    buffer.consume(buffer.size());
  }
  auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  for (;;) {
    auto n = co_await requests.Read(asio::buffer(chunk.get(), kBodyChunk));
    if (!n.ok()) {
      if (n.error().Is(base::ErrorKind::kEOF)) {
        (void)co_await proxy.CloseWrite();
      } else {
        proxy.Close();
      }
      co_return;
    }
    if (co_await proxy.WriteAll(asio::buffer(chunk.get(), *n))) {
      proxy.Close();
      co_return;
    }
  }
}

awaitable<void> forwardRequests(std::shared_ptr<pipeState> pipe, std::shared_ptr<base::Conn> proxy,
                                std::string destination, policy::Policy policy) {
  auto ex = proxy->executor();
  pipeReader requests(pipe, ex);
  base::BeastConn in(requests);
  base::BeastConn out(*proxy);
  beast::flat_buffer buffer(kForwardBufferLimit);
  auto ctx = base::Context::Background(ex);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(boost::none);  // bodies stream through
    auto [rec, rn] = co_await http::async_read_header(in, buffer, parser, use_nothrow);
    if (rec) {
      // Expected endings: the stream ended its side between requests (a
      // half-close, passed on), or the pipe was closed under us.
      if (rec == http::error::end_of_stream) {
        (void)co_await proxy->CloseWrite();
      } else if (rec != asio::error::operation_aborted) {
        proxy->Close();
      }
      break;
    }
    auto& req = parser.get();
    bool hasHost = req.count(http::field::host) > 0;
    if (req.count(http::field::host) > 1) {
      proxy->Close();
      break;
    }
    std::string_view hostField;
    if (hasHost) hostField = std::string_view(req[http::field::host].data(), req[http::field::host].size());
    auto target = absoluteTarget(std::string_view(req.method_string().data(), req.method_string().size()),
                                 std::string_view(req.target().data(), req.target().size()), hasHost, hostField,
                                 destination);
    if (!target.ok() || !co_await hostApproved(policy, ctx, target->host, destination)) {
      // Refused like a failed write: the stream sees its connection end.
      proxy->Close();
      break;
    }
    req.target(target->uri);
    bool upgrade = dropHopByHop(req, req.version());
    req.version(11);
    if (target->addHost) req.set(http::field::host, target->authority);
    pipe->responses.Sent(req.method() == http::verb::head, upgrade);

    http::serializer<true, http::buffer_body> sr{req};
    std::unique_ptr<char[]> chunk;
    bool failed = false;
    do {
      if (!parser.is_done()) {
        if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kBodyChunk);
        req.body().data = chunk.get();
        req.body().size = kBodyChunk;
        auto [bec, bn] = co_await http::async_read_some(in, buffer, parser, use_nothrow);
        if (bec == http::error::need_buffer) bec = {};
        if (bec) {
          failed = true;  // the stream ended inside a body
          break;
        }
        req.body().size = kBodyChunk - req.body().size;
        // An empty piece would read as the last chunk of a chunked body.
        req.body().data = req.body().size > 0 ? chunk.get() : nullptr;
        req.body().more = !parser.is_done();
      } else {
        req.body().data = nullptr;
        req.body().size = 0;
        req.body().more = false;
      }
      auto [wec, wn] = co_await http::async_write(out, sr, use_nothrow);
      if (wec == http::error::need_buffer) wec = {};
      if (wec) {
        failed = true;
        break;
      }
    } while (!parser.is_done() || !sr.is_done());
    if (failed) {
      proxy->Close();
      break;
    }
    if (upgrade) {
      // Nothing more is parsed until the answer says what follows.
      using Verdict = responseWatch::Verdict;
      while (pipe->responses.verdict() == Verdict::kNone && !pipe->readerClosed && !pipe->writerClosed) {
        co_await pipe->verdict.Wait();
      }
      if (pipe->responses.verdict() == Verdict::kUpgraded) {
        co_await copyRaw(requests, buffer, *proxy);
        break;
      }
      pipe->responses.Reset();
    }
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  ctx->Cancel();
  // Further writes by the stream now fail.
  pipe->closeReader();
}

}  // namespace

Result<forwardTarget> absoluteTarget(std::string_view method, std::string_view target, bool hasHost,
                                     std::string_view hostField, std::string_view destination) {
  auto refuse = [&](std::string_view why) {
    return Error::New(fmt::format("request target {} not forwarded: {}", base::Quote(target), why));
  };
  // A CONNECT here would make the proxy tunnel anywhere.
  if (base::EqualFold(method, "CONNECT")) return refuse("CONNECT is tunnelled only through the pool");
  std::string authority, path;
  if (target == "*") {
    if (method != "OPTIONS") return refuse("asterisk form outside OPTIONS");
    // The absolute form of "OPTIONS *" carries no path.
  } else if (!target.empty() && target.front() == '/') {
    path = std::string(target);
  } else {
    auto url = base::ParseAbsoluteURL(target);
    if (!url) return refuse("not origin or absolute form");
    if (url->scheme != "http") return refuse("only http is forwarded");
    authority = std::move(url->authority);
    path = std::move(url->path);
  }
  if (authority.empty() && hasHost) authority = std::string(base::TrimSpace(hostField));
  if (authority.empty()) authority = std::string(destination);

  if (authority.find_first_of("@ \t\r\n/\\") != std::string::npos) return refuse("malformed host");
  std::string host, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return refuse("malformed host");
    host = authority.substr(1, close - 1);
    std::string_view rest = std::string_view(authority).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse("malformed host");
      port = std::string(rest.substr(1));
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) {
      return refuse("malformed host");
    }
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return refuse("empty host");
  auto dest = base::SplitHostPort(destination);
  std::string destPort = dest.ok() ? dest->port : "80";
  // The proxy would connect to the named port: it must be the approved one.
  std::string_view named = port.empty() ? std::string_view("80") : std::string_view(port);
  auto namedPort = base::ParsePort(named);
  auto approvedPort = base::ParsePort(destPort);
  if (!base::AllDigits(named) || !namedPort.ok() || !approvedPort.ok() || *namedPort != *approvedPort) {
    return refuse("port differs from the destination's");
  }
  forwardTarget out;
  out.uri = "http://" + std::string(destination) + path;
  out.host = std::move(host);
  out.addHost = !hasHost;
  out.authority = std::move(authority);
  return out;
}

base::ConnPtr newHTTPForwardConn(std::shared_ptr<base::Conn> proxy, std::string destination,
                                 policy::Policy policy) {
  auto ex = proxy->executor();
  auto pipe = std::make_shared<pipeState>(ex);
  base::Spawn(ex, forwardRequests(pipe, proxy, std::move(destination), std::move(policy)));
  return std::make_unique<httpForwardConn>(std::move(proxy), std::move(pipe));
}

}  // namespace korvel::upstream

#include "internal/upstream/http_pool.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "internal/base/beast_conn.h"
#include "internal/base/net.h"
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

constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

// ---- the in-memory pipe between the stream and the forwarding task ----

// Like a synchronous pipe: a write returns once the reader has taken every
// byte, so the proxy's pace reaches the stream and nothing piles up here.
struct pipeState {
  explicit pipeState(Executor ex) : readable(ex), consumed(ex) {}
  std::vector<asio::const_buffer> pending;
  size_t index = 0;
  bool writing = false;
  bool writerClosed = false;
  bool readerClosed = false;
  base::Notifier readable;
  base::Notifier consumed;

  void closeWriter() {
    writerClosed = true;
    readable.Notify();
    consumed.Notify();
  }
  void closeReader() {
    readerClosed = true;
    readable.Notify();
    consumed.Notify();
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

}  // namespace

// A tunnelled proxy connection whose first reads come from the bytes that
// arrived behind the CONNECT reply.
class bufferedConn final : public base::Conn {
 public:
  bufferedConn(base::ConnPtr conn, beast::flat_buffer buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

  awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override {
    if (buffered_.size() > 0) {
      size_t n = asio::buffer_copy(buf, buffered_.data());
      buffered_.consume(n);
      if (buffered_.size() == 0) buffered_ = beast::flat_buffer();  // give the memory back
      co_return n;
    }
    co_return co_await conn_->Read(buf);
  }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return conn_->Write(bufs); }
  awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }
  std::string LocalAddress() const override { return conn_->LocalAddress(); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }
  Executor executor() override { return conn_->executor(); }
  void SetReadDeadline(Clock::time_point t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) override { conn_->SetWriteDeadline(t); }

 private:
  base::ConnPtr conn_;
  beast::flat_buffer buffered_;
};

// A port-80 proxy connection: writes go through the pipe to the forwarding
// task, reads come straight from the proxy.
class httpForwardConn final : public base::Conn {
 public:
  httpForwardConn(std::shared_ptr<base::Conn> proxy, std::shared_ptr<pipeState> requests)
      : proxy_(std::move(proxy)), requests_(std::move(requests)) {}
  ~httpForwardConn() override { Close(); }

  awaitable<Result<size_t>> Read(asio::mutable_buffer buf) override { return proxy_->Read(buf); }
  awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return requests_->write(bufs); }
  // No more requests; responses still arrive.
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

// ---- address lists ----

Result<std::vector<std::string>> expandHost(std::string_view host) {
  size_t dot = host.rfind('.');
  if (dot == std::string_view::npos) return std::vector<std::string>{std::string(host)};
  std::string_view last = host.substr(dot + 1);
  if (last.find('-') == std::string_view::npos) return std::vector<std::string>{std::string(host)};
  size_t hyphen = last.find('-');
  if (last.find('-', hyphen + 1) != std::string_view::npos) return Error::New("IPv4 range must contain one hyphen");
  std::string_view lo = last.substr(0, hyphen), hi = last.substr(hyphen + 1);
  int first = -1, final = -1;
  auto num = [](std::string_view s, int& out) {
    if (!base::AllDigits(s) || s.size() > 3) return false;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return true;
  };
  if (!num(lo, first) || !num(hi, final) || first > final || final > 255) {
    return Error::New("IPv4 range bounds must be between 0 and 255");
  }
  std::string prefix(host.substr(0, dot + 1));
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(final - first + 1));
  for (int n = first; n <= final; ++n) {
    std::string candidate = prefix + std::to_string(n);
    boost::system::error_code ec;
    asio::ip::make_address_v4(candidate, ec);
    if (ec) return Error::New("range is not a valid IPv4 address");
    out.push_back(std::move(candidate));
  }
  return out;
}

Result<std::vector<std::string>> parseAddresses(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view piece : base::SplitList(text, ',')) {
    auto hp = base::SplitHostPort(piece);
    if (!hp.ok()) return Error::Wrap("invalid HTTP proxy " + base::Quote(piece), hp.error());
    // An empty host would quietly mean this machine.
    if (hp->host.empty()) {
      return Error::Wrap("invalid HTTP proxy " + base::Quote(piece), Error::New("missing host"));
    }
    auto port = base::ParsePort(hp->port);
    if (!base::AllDigits(hp->port) || !port.ok() || *port == 0) {
      return Error::New("invalid HTTP proxy port in " + base::Quote(piece));
    }
    auto hosts = expandHost(hp->host);
    if (!hosts.ok()) return Error::Wrap("invalid HTTP proxy " + base::Quote(piece), hosts.error());
    for (const auto& h : *hosts) {
      std::string address = base::JoinHostPort(h, hp->port);
      if (seen.count(address)) continue;
      if (out.size() == kMaxEndpoints) {
        return Error::New(fmt::format("HTTP proxy pool exceeds {} endpoints", kMaxEndpoints));
      }
      seen.insert(address);
      out.push_back(std::move(address));
    }
  }
  if (out.empty()) return Error::New("at least one HTTP proxy endpoint is required");
  return out;
}

uint64_t affinityHash(std::string_view key) {
  uint64_t h = kFNVOffset;
  for (unsigned char c : key) {
    h ^= c;
    h *= kFNVPrime;
  }
  return h;
}

// ---- the pool ----

HTTPPool::HTTPPool(policy::Policy policy)
    : now_([] { return Clock::now(); }),
      wallNanos_([] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      }),
      policy_(std::move(policy)) {}

Result<std::shared_ptr<HTTPPool>> NewHTTPPool(std::string_view text, policy::Policy policy) {
  auto addresses = parseAddresses(text);
  if (!addresses.ok()) return addresses.error();
  auto pool = std::make_shared<HTTPPool>(std::move(policy));
  pool->setEndpoints(std::move(*addresses));
  return pool;
}

void HTTPPool::setEndpoints(std::vector<std::string> addresses) {
  endpoints_.clear();
  positions_.clear();
  endpoints_.reserve(addresses.size());
  for (auto& a : addresses) {
    positions_.emplace(a, endpoints_.size());
    endpoints_.push_back(endpoint{std::move(a), {}});
  }
}

std::vector<std::string> HTTPPool::addresses() const {
  std::vector<std::string> out;
  out.reserve(endpoints_.size());
  for (const auto& e : endpoints_) out.push_back(e.address);
  return out;
}

size_t HTTPPool::Len() const {
  return endpoints_.size();
}

Result<HTTPPool::ReplaceResult> HTTPPool::Replace(std::string_view text) {
  auto parsed = parseAddresses(text);
  if (!parsed.ok()) return parsed.error();
  size_t oldCount = endpoints_.size();
  std::unordered_map<std::string, Clock::time_point> resting;
  for (const auto& e : endpoints_) resting.emplace(e.address, e.unavailableUntil);
  size_t added = 0;
  std::vector<endpoint> fresh;
  std::unordered_map<std::string, size_t> positions;
  fresh.reserve(parsed->size());
  for (auto& a : *parsed) {
    auto it = resting.find(a);
    Clock::time_point until{};
    if (it == resting.end()) {
      ++added;
    } else {
      until = it->second;
    }
    positions.emplace(a, fresh.size());
    fresh.push_back(endpoint{std::move(a), until});
  }
  endpoints_ = std::move(fresh);
  positions_ = std::move(positions);
  return ReplaceResult{added, oldCount + added - endpoints_.size()};
}

std::vector<std::string> HTTPPool::candidates(Clock::time_point now, std::string_view affinity) {
  std::vector<std::string> available, resting;
  for (const auto& e : endpoints_) {
    (e.unavailableUntil > now ? resting : available).push_back(e.address);
  }
  // Resting proxies only when no other is left; the groups never mix.
  std::vector<std::string> out = available.empty() ? std::move(resting) : std::move(available);
  if (out.size() < 2) return out;
  uint64_t start = affinity.empty() ? next_++ : affinityHash(affinity);
  std::rotate(out.begin(), out.begin() + static_cast<ptrdiff_t>(start % out.size()), out.end());
  return out;
}

void HTTPPool::markAvailable(const std::string& address) {
  auto it = positions_.find(address);
  if (it != positions_.end()) endpoints_[it->second].unavailableUntil = Clock::time_point{};
}

void HTTPPool::markUnavailable(const std::string& address) {
  Clock::time_point until = now_() + cooldown_;
  auto it = positions_.find(address);
  if (it != positions_.end()) endpoints_[it->second].unavailableUntil = until;
}

void HTTPPool::logFailure(const std::string& proxy, const std::string& destination, const Error& err) {
  if (!logf_) return;
  int64_t now = wallNanos_();
  if (now - lastFailureLog_ < kFailureLogIntervalNanos) return;
  lastFailureLog_ = now;
  logf_(fmt::format("upstream proxy {} could not open {}: {}", proxy, destination, err));
}

awaitable<size_t> HTTPPool::Probe(std::shared_ptr<base::Context> ctx, int workers) {
  struct probeState {
    explicit probeState(Executor ex) : finished(ex) {}
    std::vector<std::string> addresses;
    size_t next = 0;
    size_t reachable = 0;
    size_t running = 0;
    base::Event finished;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<probeState>(ex);
  state->addresses = addresses();
  if (state->addresses.empty()) co_return 0;
  size_t count = std::min(static_cast<size_t>(std::max(workers, 1)), state->addresses.size());
  Clock::duration limit = std::min(connectTimeout_, kProbeConnectLimit);
  auto worker = [](HTTPPool* pool, std::shared_ptr<base::Context> ctx, std::shared_ptr<probeState> state,
                   Clock::duration limit) -> awaitable<void> {
    // Addresses not taken before the context ends are neither counted nor
    // marked.
    while (!ctx->cancelled() && state->next < state->addresses.size()) {
      std::string address = state->addresses[state->next++];
      auto conn = co_await base::DialTCP(ctx, address, limit, std::chrono::seconds(0));
      if (conn.ok()) {
        ++state->reachable;
        (*conn)->Close();
        pool->markAvailable(address);
      } else if (!ctx->cancelled()) {
        // A dial cut short by the limit says nothing about the proxy.
        pool->markUnavailable(address);
      }
    }
    if (--state->running == 0) state->finished.Fire();
  };
  state->running = count;
  for (size_t i = 0; i < count; ++i) base::Spawn(ex, worker(this, ctx, state, limit));
  co_await state->finished.Wait();
  co_return state->reachable;
}

awaitable<Result<base::ConnPtr>> HTTPPool::DialContext(std::shared_ptr<base::Context> ctx, std::string /*network*/,
                                                       std::string address, std::string affinity) {
  auto order = candidates(now_(), affinity);
  if (order.empty()) co_return Error::New("HTTP proxy pool is empty");
  size_t attempts = std::min(order.size(), static_cast<size_t>(maxAttempts_));
  Error last;
  for (size_t i = 0; i < attempts; ++i) {
    auto conn = co_await connect(ctx, order[i], address);
    if (conn.ok()) {
      markAvailable(order[i]);
      co_return std::move(*conn);
    }
    last = conn.error();
    logFailure(order[i], address, last);
    // A failure toward one destination rests the proxy for all of them.
    markUnavailable(order[i]);
    if (ctx->cancelled()) co_return ctx->Err();
  }
  co_return Error::Wrap(fmt::format("no HTTP proxy opened the destination after {} attempts", attempts), last);
}

awaitable<Result<base::ConnPtr>> HTTPPool::connect(std::shared_ptr<base::Context> ctx, const std::string& proxy,
                                                   const std::string& destination) {
  auto dialled = co_await base::DialTCP(ctx, proxy, connectTimeout_, kProxyKeepAlive);
  if (!dialled.ok()) co_return dialled.error();
  std::unique_ptr<base::TcpConn> conn = std::move(*dialled);

  auto hp = base::SplitHostPort(destination);
  if (hp.ok() && hp->port == "80") {
    conn->SetDeadline(Clock::time_point::max());
    co_return newHTTPForwardConn(std::shared_ptr<base::Conn>(std::move(conn)), destination, policy_);
  }

  // The exchange is bounded by its own limit and by the caller's context
  // (the open request's limit, or a race that was already won).
  conn->SetDeadline(Clock::now() + tunnelTimeout_);
  base::Conn* raw = conn.get();
  base::ScopedHook abort(ctx, [raw] { raw->Close(); });

  std::string request = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination +
                        "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  if (Error e = co_await conn->WriteAll(asio::buffer(request))) {
    conn->Close();
    co_return e;
  }

  beast::flat_buffer buffer(kReplyBufferSize);
  http::response_parser<http::empty_body> parser;
  base::BeastConn stream(*conn);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
  if (ec) {
    conn->Close();
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return Error::UnexpectedEOF();
    co_return Error::FromCode(ec);
  }
  const auto& reply = parser.get();
  if (reply.result_int() != 200) {
    // The reply's body is not read: the connection is closed anyway.
    conn->Close();
    std::string status = std::to_string(reply.result_int());
    if (!reply.reason().empty()) status += " " + std::string(reply.reason());
    co_return Error::New(fmt::format("proxy {} returned {}", proxy, status));
  }
  conn->SetDeadline(Clock::time_point::max());
  co_return std::make_unique<bufferedConn>(std::move(conn), std::move(buffer));
}

// ---- port-80 forwarding ----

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

namespace {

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
      // Expected endings: the stream closed its side between requests, or
      // the pipe was closed under us.
      if (rec != http::error::end_of_stream && rec != asio::error::operation_aborted) proxy->Close();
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
    req.version(11);
    if (target->addHost) req.set(http::field::host, target->authority);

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
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  ctx->Cancel();
  // Further writes by the stream now fail.
  pipe->closeReader();
}

}  // namespace

base::ConnPtr newHTTPForwardConn(std::shared_ptr<base::Conn> proxy, std::string destination,
                                 policy::Policy policy) {
  auto ex = proxy->executor();
  auto pipe = std::make_shared<pipeState>(ex);
  base::Spawn(ex, forwardRequests(pipe, proxy, std::move(destination), std::move(policy)));
  return std::make_unique<httpForwardConn>(std::move(proxy), std::move(pipe));
}

}  // namespace korvel::upstream

/*
 * Turns a proxy list into endpoints and opens destination connections through them. parseAddresses
 * feeds both setEndpoints and Replace, which keep endpoints_ and positions_ in step: each position
 * is an index into the vector. DialContext takes one ordering from candidates, then runs connect
 * on proxy after proxy, and each outcome goes back into the endpoint as a cleared or new rest time
 * that steers later orderings. connect either hands a port-80 connection to the forwarding or
 * sends CONNECT, reads the reply with ReadConnectReply and wraps leftover bytes in bufferedConn.
 * Probe writes the same rest times without sending any HTTP.
 */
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
#include "internal/upstream/http_forward.h"

namespace korvel::upstream {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Offset basis and prime of 64-bit FNV-1a. Another value for either would change the proxy an
// affinity key starts at.
constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

// A tunnelled proxy connection whose first reads come from the bytes that
// arrived behind the CONNECT reply.
class bufferedConn final : public base::Conn {
 public:
  bufferedConn(base::ConnPtr conn, beast::flat_buffer buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

  // Serves the leftover bytes first and touches the connection once they are used up; one call
  // never mixes the two sources. With 26 bytes left and a 10-byte buf, three calls return 10, 10
  // and 6, and the fourth reads from conn_.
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

}  // namespace


// ---- address lists ----

Result<std::vector<std::string>> expandHost(std::string_view host) {
  // Only the part behind the last dot is looked at, so a hyphen earlier in a name, as in
  // "my-proxy.example", is left alone. A last part with a hyphen is taken for a range even in a
  // name: "proxy.my-host" fails on its bounds.
  size_t dot = host.rfind('.');
  if (dot == std::string_view::npos) return std::vector<std::string>{std::string(host)};
  std::string_view last = host.substr(dot + 1);
  if (last.find('-') == std::string_view::npos) return std::vector<std::string>{std::string(host)};
  size_t hyphen = last.find('-');
  if (last.find('-', hyphen + 1) != std::string_view::npos) return Error::New("IPv4 range must contain one hyphen");
  std::string_view lo = last.substr(0, hyphen), hi = last.substr(hyphen + 1);
  int first = -1, final = -1;
  auto num = [](std::string_view s, int& out) {
    // Three digits at most, so from_chars cannot overflow the int.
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
    // The number is printed anew, so "001-003" yields 1, 2 and 3. Parsing the whole candidate is
    // what checks the prefix: "10.0.1-3" has valid bounds but gives "10.0.1", which is not a full
    // address.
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
    // The digits check refuses a sign, as in "+80", whatever ParsePort makes of it. The port text
    // itself goes into the address unchanged.
    if (!base::AllDigits(hp->port) || !port.ok() || *port == 0) {
      return Error::New("invalid HTTP proxy port in " + base::Quote(piece));
    }
    auto hosts = expandHost(hp->host);
    if (!hosts.ok()) return Error::Wrap("invalid HTTP proxy " + base::Quote(piece), hosts.error());
    for (const auto& h : *hosts) {
      std::string address = base::JoinHostPort(h, hp->port);
      // Has to come before the size check: a repeat takes no place, so it must not fail a list
      // that already holds exactly kMaxEndpoints addresses.
      if (seen.count(address)) continue;
      if (out.size() == kMaxEndpoints) {
        return Error::New(fmt::format("HTTP proxy pool exceeds {} endpoints", kMaxEndpoints));
      }
      seen.insert(address);
      out.push_back(std::move(address));
    }
  }
  // Reached with nothing collected when the list holds only separators and blanks, as in " , ,". A
  // pool built from text therefore has at least one endpoint.
  if (out.empty()) return Error::New("at least one HTTP proxy endpoint is required");
  return out;
}

uint64_t affinityHash(std::string_view key) {
  uint64_t h = kFNVOffset;
  // Unsigned bytes matter here: a signed char of 0x80 or more would be sign-extended and flip the
  // upper bits of h. The multiplication wraps modulo 2^64, as the hash requires.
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
        // The cast is needed because the tick of system_clock differs between standard libraries,
        // while the log interval is counted in nanoseconds.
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

// Starts each address without a rest period, unlike Replace. The addresses must be distinct:
// emplace keeps the first index of a repeat, and a second endpoint of that name could not be
// marked.
void HTTPPool::setEndpoints(std::vector<std::string> addresses) {
  endpoints_.clear();
  positions_.clear();
  endpoints_.reserve(addresses.size());
  for (auto& a : addresses) {
    // Copies the address into the map before the next line moves it away.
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
  // Parsed completely before anything is changed; this is what leaves the pool as it was on an
  // error.
  auto parsed = parseAddresses(text);
  if (!parsed.ok()) return parsed.error();
  size_t oldCount = endpoints_.size();
  std::unordered_map<std::string, Clock::time_point> resting;
  // Remembers the rest times by address, since a kept proxy may sit at another index in the new
  // list.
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
  // Addresses are distinct on both sides, so the kept ones number new size minus added, and the
  // rest of the old ones were removed. From a, b, c to b, c, d: added 1, removed 3 + 1 - 3 = 1.
  return ReplaceResult{added, oldCount + added - endpoints_.size()};
}

// Returns a snapshot of addresses, not references, so a Replace during a suspended dial cannot
// invalidate it. A rest period that ends exactly at now counts as over.
std::vector<std::string> HTTPPool::candidates(Clock::time_point now, std::string_view affinity) {
  std::vector<std::string> available, resting;
  for (const auto& e : endpoints_) {
    (e.unavailableUntil > now ? resting : available).push_back(e.address);
  }
  // Resting proxies only when no other is left; the groups never mix.
  std::vector<std::string> out = available.empty() ? std::move(resting) : std::move(available);
  if (out.size() < 2) return out;
  // Only keyless calls advance next_, and only when there is a choice to make. With three proxies
  // available and next_ at 4, the start is 4 % 3 = 1 and the order p1, p2, p0. For a key the start
  // depends on how many proxies are available, so it can move when that number changes.
  uint64_t start = affinity.empty() ? next_++ : affinityHash(affinity);
  std::rotate(out.begin(), out.begin() + static_cast<ptrdiff_t>(start % out.size()), out.end());
  return out;
}

void HTTPPool::markAvailable(const std::string& address) {
  auto it = positions_.find(address);
  if (it != positions_.end()) endpoints_[it->second].unavailableUntil = Clock::time_point{};
}

void HTTPPool::markUnavailable(const std::string& address) {
  Clock::time_point until = now_() + kCooldown;
  auto it = positions_.find(address);
  // The address may be gone: a Replace can run while a dial through the old proxy is suspended.
  if (it != positions_.end()) endpoints_[it->second].unavailableUntil = until;
}

void HTTPPool::logFailure(const std::string& proxy, const std::string& destination, const Error& err) {
  if (!logf_) return;
  int64_t now = wallNanos_();
  // A dropped line does not renew the period, so steady failures still yield a line once the
  // interval has passed since the last one written.
  if (now - lastFailureLog_ < kFailureLogIntervalNanos) return;
  lastFailureLog_ = now;
  logf_(fmt::format("upstream proxy {} could not open {}: {}", proxy, destination, err));
}

// The workers use this pool through a plain pointer, so it has to stay alive until Probe returns.
// Probe itself waits for the last of them.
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
  // With no address there would be no worker to fire the event, and the wait below would never
  // end.
  if (state->addresses.empty()) co_return 0;
  // Zero or negative workers count as one, and there are never more workers than addresses: 32
  // workers for 2 proxies become 2.
  size_t count = std::min(static_cast<size_t>(std::max(workers, 1)), state->addresses.size());
  Clock::duration limit = std::min(kConnectTimeout, kProbeConnectLimit);
  // Takes everything as parameters instead of captures: parameters are copied into the coroutine
  // frame, whereas captures would stay in the lambda object, which is gone before the task ends.
  auto worker = [](HTTPPool* pool, std::shared_ptr<base::Context> ctx, std::shared_ptr<probeState> state,
                   Clock::duration limit) -> awaitable<void> {
    // Addresses not taken before the context ends are neither counted nor
    // marked.
    while (!ctx->cancelled() && state->next < state->addresses.size()) {
      // Nothing suspends between the loop's check and this increment, so on the one event-loop
      // thread two workers cannot take the same address.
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
  // Set before the first Spawn, so a worker that finishes early cannot bring the count to zero
  // while others are yet to start.
  state->running = count;
  for (size_t i = 0; i < count; ++i) base::Spawn(ex, worker(this, ctx, state, limit));
  co_await state->finished.Wait();
  co_return state->reachable;
}

awaitable<Result<base::ConnPtr>> HTTPPool::DialContext(std::shared_ptr<base::Context> ctx, std::string /*network*/,
                                                       std::string address, std::string affinity) {
  // The order is fixed here for the whole dial; marks made meanwhile affect later dials only.
  auto order = candidates(now_(), affinity);
  if (order.empty()) co_return Error::New("HTTP proxy pool is empty");
  size_t attempts = std::min(order.size(), static_cast<size_t>(kMaxAttempts));
  Error last;
  for (size_t i = 0; i < attempts; ++i) {
    auto conn = co_await connect(ctx, order[i], address);
    if (conn.ok()) {
      // Ends the rest at once if the proxy was tried while resting, which happens when no other
      // was available.
      markAvailable(order[i]);
      co_return std::move(*conn);
    }
    last = conn.error();
    logFailure(order[i], address, last);
    // A failure toward one destination rests the proxy for all of them.
    markUnavailable(order[i]);
    // An ended context is reported as its own error rather than as a failure of the proxies, and
    // no further proxy is dialled.
    if (ctx->cancelled()) co_return ctx->Err();
  }
  co_return Error::Wrap(fmt::format("no HTTP proxy opened the destination after {} attempts", attempts), last);
}

awaitable<Result<base::ConnPtr>> HTTPPool::connect(std::shared_ptr<base::Context> ctx, const std::string& proxy,
                                                   const std::string& destination) {
  auto dialled = co_await base::DialTCP(ctx, proxy, kConnectTimeout, kProxyKeepAlive);
  if (!dialled.ok()) co_return dialled.error();
  std::unique_ptr<base::TcpConn> conn = std::move(*dialled);

  auto hp = base::SplitHostPort(destination);
  // For port 80 no CONNECT is sent: success here means only that the proxy accepted TCP. Whether a
  // request is forwarded is decided later, per request, under policy_.
  if (hp.ok() && hp->port == "80") {
    conn->SetDeadline(Clock::time_point::max());
    co_return newHTTPForwardConn(std::shared_ptr<base::Conn>(std::move(conn)), destination, policy_);
  }

  // The exchange is bounded by its own limit and by the caller's context
  // (the open request's limit, or a race that was already won).
  conn->SetDeadline(Clock::now() + kTunnelTimeout);
  base::Conn* raw = conn.get();
  // Closing the connection makes a pending write or read fail, which is how an ended context
  // interrupts the exchange. The hook is declared after conn and so goes first; on success conn
  // moves into bufferedConn, but the object raw points to stays where it is.
  base::ScopedHook abort(ctx, [raw] { raw->Close(); });

  std::string request = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination +
                        "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  if (Error e = co_await conn->WriteAll(asio::buffer(request))) {
    conn->Close();
    co_return e;
  }

  auto rest = co_await ReadConnectReply(*conn, proxy);
  if (!rest.ok()) {
    // A refusal's body is not read: the connection is closed anyway.
    conn->Close();
    co_return rest.error();
  }
  // Without this the tunnel would keep the deadline of the exchange and break ten seconds after it
  // began.
  conn->SetDeadline(Clock::time_point::max());
  beast::flat_buffer buffer(kReplyBufferSize);
  // The leftover always fits: it comes from a buffer with the same kReplyBufferSize limit.
  buffer.commit(asio::buffer_copy(buffer.prepare(rest->size()), asio::buffer(*rest)));
  co_return std::make_unique<bufferedConn>(std::move(conn), std::move(buffer));
}

awaitable<Result<std::string>> ReadConnectReply(base::Conn& c, std::string_view proxy) {
  // The limit covers the header and whatever is read along with it, so a proxy that sends an
  // endless header ends in an error instead of growing memory.
  beast::flat_buffer buffer(kReplyBufferSize);
  http::response_parser<http::empty_body> parser;
  base::BeastConn stream(c);
  // Parses the header only. Whatever arrived behind it stays in buffer, since in a tunnel those
  // bytes are not a body.
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
  if (ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return Error::UnexpectedEOF();
    co_return Error::FromCode(ec);
  }
  const auto& reply = parser.get();
  // Just 200 opens a tunnel; other success codes such as 201 are refusals too.
  if (reply.result_int() != 200) {
    std::string status = std::to_string(reply.result_int());
    // Beast supplies the standard text when the proxy sent no reason, so "403 " is reported as
    // "403 Forbidden".
    if (!reply.reason().empty()) status += " " + std::string(reply.reason());
    co_return Error::New(fmt::format("proxy {} returned {}", proxy, status));
  }
  auto rest = buffer.data();
  co_return std::string(static_cast<const char*>(rest.data()), rest.size());
}

}  // namespace korvel::upstream

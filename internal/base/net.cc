#include "internal/base/net.h"

#include "internal/base/async.h"

#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>

#include <algorithm>
#include <cstring>

#include <boost/asio/connect.hpp>

#include "internal/base/netaddr.h"
#include "internal/status/status_lines.h"

namespace korvel::base {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The reason as text alone: "no such host" for a name without addresses.
Error Reason(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return NoSuchHost();
  // Rebuilt from the text alone, so the error code and cause are not carried along.
  return Error::New(Error::FromCode(ec).message());
}

Error OpError(std::string_view op, const std::string& address, std::string_view step,
              const boost::system::error_code& ec) {
  std::string prefix = std::string(op) + " tcp " + address;
  Error cause = Error::FromCode(ec);
  if (!step.empty()) cause = Error::Wrap(step, Reason(ec));
  // A timeout from the system replaces the step text as well, so it reads like the time limit in
  // Bounded.
  if (ec == asio::error::timed_out) cause = Error::Timeout();
  return Error::Wrap(prefix, cause);
}

awaitable<Result<std::unique_ptr<TcpConn>>> ConnectOnce(tcp::endpoint ep, std::string label,
                                                        std::chrono::seconds keepalive) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(ep, use_nothrow);
  if (ec) co_return OpError("dial", label, "connect", ec);
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  if (keepalive.count() > 0) SetKeepAlive(s, keepalive);
  co_return std::make_unique<TcpConn>(std::move(s));
}

awaitable<Result<std::unique_ptr<TcpConn>>> ResolveAndConnect(std::string address,
                                                              std::chrono::seconds keepalive) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) co_return Error::Wrap("dial tcp", hp.error());
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(hp->host, hp->port, use_nothrow);
  if (ec) {
    co_return Error::Wrap("dial tcp", LookupError(hp->host, Reason(ec)));
  }
  Error last = Error::New("dial tcp " + address + ": no addresses");
  // One at a time, in the resolver's order; the first success wins, and if all fail the caller
  // sees the error of the last one tried.
  for (const auto& entry : results) {
    auto r = co_await ConnectOnce(entry.endpoint(), EndpointText(entry.endpoint()), keepalive);
    if (r.ok()) co_return r;
    last = r.error();
  }
  co_return last;
}

// Races op against the time limit and the context.
template <class Op>
awaitable<Result<std::unique_ptr<TcpConn>>> Bounded(std::shared_ptr<Context> ctx, std::string label,
                                                    Clock::duration timeout, Op op) {
  if (ctx->cancelled()) co_return Error::Wrap("dial tcp " + label, Error::New("operation was canceled"));
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The first to finish cancels the other two. op also finishes by returning an error, so case 0
  // carries failed dials too. For DialTCP the one limit covers the lookup and all addresses
  // together.
  auto r = co_await (op() || timer.async_wait(use_nothrow) || ctx->Done());
  switch (r.index()) {
    case 0:
      co_return std::move(std::get<0>(r));
    case 1:
      co_return Error::Wrap("dial tcp " + label, Error::Timeout());
    default:
      co_return Error::Wrap("dial tcp " + label, Error::New("operation was canceled"));
  }
}

}  // namespace

Error LookupError(std::string_view host, const Error& reason) {
  return Error::Wrap("lookup " + std::string(host), reason);
}

Error NoSuchHost() { return Error::New("no such host"); }

awaitable<Result<std::unique_ptr<TcpConn>>> DialTCP(std::shared_ptr<Context> ctx, std::string address,
                                                     Clock::duration timeout,
                                                     std::chrono::seconds keepalive) {
  // The lambda refers to this coroutine's own parameters, which live until Bounded is done.
  co_return co_await Bounded(ctx, address, timeout,
                             [&] { return ResolveAndConnect(address, keepalive); });
}

awaitable<Result<std::unique_ptr<TcpConn>>> DialEndpoint(std::shared_ptr<Context> ctx,
                                                         tcp::endpoint endpoint,
                                                         Clock::duration timeout,
                                                         std::chrono::seconds keepalive) {
  std::string label = EndpointText(endpoint);
  co_return co_await Bounded(ctx, label, timeout,
                             [&] { return ConnectOnce(endpoint, label, keepalive); });
}

Result<std::unique_ptr<tcp::acceptor>> Listen(Executor ex, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error::Wrap("listen tcp", hp.error());
  auto port = ParsePort(hp->port.empty() ? "0" : hp->port);
  if (!port.ok()) return Error::Wrap("listen tcp " + address, port.error());
  boost::system::error_code ec;
  asio::ip::address ip;
  if (hp->host.empty()) {
    // With v6_only off below, the IPv6 wildcard also takes IPv4 connections.
    ip = asio::ip::address_v6::any();
  } else if (hp->host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(hp->host, ec);
    if (ec) {
      tcp::resolver resolver(ex);
      // A blocking lookup that holds up the calling thread; only the first address found is used.
      auto results = resolver.resolve(hp->host, hp->port, ec);
      if (ec || results.empty()) {
        return Error::Wrap("listen tcp", LookupError(hp->host, Reason(ec)));
      }
      ip = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(ip, *port);
  auto acc = std::make_unique<tcp::acceptor>(ex);
  auto fail = [&](std::string_view step) { return OpError(status::kListenOp, address, step, ec); };
  acc->open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Both options must be set before bind to take effect. Their own errors are overwritten by the
  // next call and not reported.
  if (ip.is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return fail(status::kBindStep);
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acc;
}

awaitable<void> AcceptBackoff::Wait() {
  static constexpr Clock::duration kMin = std::chrono::milliseconds(5);
  static constexpr Clock::duration kMax = std::chrono::seconds(1);
  // Starting from zero, the clamp gives 5 ms, then 10, 20 and so on to 640; the next doubling,
  // 1280, is cut to 1000.
  delay_ = std::clamp(delay_ * 2, kMin, kMax);
  co_await Sleep(delay_);
}

awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acc, std::function<void(asio::ip::tcp::socket)> serve,
                           std::function<bool()> stopped, std::function<void(const Error&)> on_error) {
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(use_nothrow);
    // Checked after every accept, so a socket that arrives once stopped() is true is closed
    // unserved as sock goes out of scope.
    if ((stopped && stopped()) || !acc.is_open() || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      co_return;
    }
    if (ec) {
      if (on_error) on_error(Error::FromCode(ec));
      co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // Runs inline: the next accept starts only after serve returns.
    serve(std::move(sock));
  }
}

namespace {

Error SystemError(std::string_view what) {
  return Error::Wrap(what, Error::FromCode(boost::system::error_code(errno, boost::system::system_category())));
}

}  // namespace

Error SetUnackedLimit(int fd, Clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  unsigned int value = static_cast<unsigned int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) != 0) {
    return SystemError("set TCP_USER_TIMEOUT");
  }
  return Error();
}

Error SetUnackedLimit(Conn& conn, Clock::duration limit) {
  int fd = conn.NativeSocket();
  if (fd < 0) return Error::New("set TCP_USER_TIMEOUT: not a connection over a socket");
  return SetUnackedLimit(fd, limit);
}

Result<Clock::duration> UnackedLimit(int fd) {
  unsigned int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &len) != 0) return SystemError("get TCP_USER_TIMEOUT");
  return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(value));
}

void RaiseOpenFileLimit() {
  rlimit files{};
  // Nothing to do when the soft limit already matches the hard one. Raising it that far needs no
  // privilege, and a refusal is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace korvel::base

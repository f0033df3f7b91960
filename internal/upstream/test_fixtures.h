// Test fixtures for the upstream pool: a scripted proxy for replies a real
// proxy will not give on demand, a real tinyproxy on loopback, and small
// destination servers. The tests run in a private network (netns.h).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/beast_conn.h"
#include "internal/base/conn.h"
#include "internal/base/net.h"
#include "internal/testing/async_test.h"
#include "internal/testing/certs.h"
#include "internal/testing/netns.h"

namespace korvel::upstream::test {

namespace http = boost::beast::http;
using asio::ip::tcp;

inline constexpr const char* kDestinationIP = testing::kTestNetV4;

// RunAsync on an io_context that may have run out of work (and so stopped)
// in an earlier run.
template <class T>
T RunIO(asio::io_context& io, awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
  io.restart();
  return testing::RunAsync<T>(io, std::move(aw), limit);
}
inline void RunIO(asio::io_context& io, awaitable<void> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
  io.restart();
  testing::RunAsync(io, std::move(aw), limit);
}

// Polls cond every 5 ms until it holds or limit passes.
inline awaitable<bool> WaitUntil(std::function<bool()> cond, Clock::duration limit = std::chrono::seconds(3)) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= until) co_return false;
    co_await base::Sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

// Listens on address and serves each accepted connection with serve until
// the object goes away.
class Listener {
 public:
  using Serve = std::function<awaitable<void>(tcp::socket)>;
  Listener(Executor ex, const std::string& address, Serve serve) {
    auto acc = base::Listen(ex, address);
    EXPECT_TRUE(acc.ok()) << acc.error();
    acceptor_ = std::shared_ptr<tcp::acceptor>(std::move(*acc));
    base::Spawn(ex, Accept(acceptor_, std::move(serve)));
  }
  ~Listener() {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  std::string address() const { return base::EndpointText(acceptor_->local_endpoint()); }

 private:
  // Holds the acceptor, so closing it is what ends the loop.
  static awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acc, Serve serve) {
    auto ex = acc->get_executor();
    auto loop = base::AcceptLoop(*acc, [ex, serve](tcp::socket s) { base::Spawn(ex, serve(std::move(s))); });
    co_await std::move(loop);
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// A proxy that follows a script: after the first request header it sends a
// fixed reply (in one write), or stays silent; in record mode it only keeps
// what arrives. Everything received is kept per connection.
class ScriptProxy {
 public:
  enum class Mode { kReply, kSilent, kRecord };

  ScriptProxy(Executor ex, Mode mode, std::string reply = "") : state_(std::make_shared<State>()) {
    state_->mode = mode;
    state_->reply = std::move(reply);
    listener_ = std::make_unique<Listener>(ex, "127.0.0.1:0",
                                           [st = state_](tcp::socket s) { return Serve(st, std::move(s)); });
    address_ = listener_->address();
  }
  ~ScriptProxy() { Stop(); }

  const std::string& address() const { return address_; }
  int accepted() const { return state_->accepted; }
  int ended() const { return state_->ended; }
  // Bytes of every connection, in arrival order.
  std::string received() const {
    std::string all;
    for (const auto& r : state_->received) all += *r;
    return all;
  }
  void Stop() {
    listener_.reset();
    boost::system::error_code ec;
    for (auto& s : state_->sockets) s->close(ec);
  }

 private:
  struct State {
    Mode mode = Mode::kRecord;
    std::string reply;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::shared_ptr<std::string>> received;
    int accepted = 0;
    int ended = 0;
  };

  static awaitable<void> Serve(std::shared_ptr<State> st, tcp::socket s) {
    ++st->accepted;
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    st->sockets.push_back(sock);
    auto got = std::make_shared<std::string>();
    st->received.push_back(got);
    bool replied = false;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      got->append(buf, n);
      if (st->mode == Mode::kReply && !replied && got->find("\r\n\r\n") != std::string::npos) {
        replied = true;
        auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(st->reply), use_nothrow);
        if (wec) break;
      }
    }
    ++st->ended;
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
  std::string address_;
};

// An address on which nothing listens (connections are refused).
inline std::string ClosedAddress(Executor ex) {
  auto acc = base::Listen(ex, "127.0.0.1:0");
  std::string address = base::EndpointText((*acc)->local_endpoint());
  (*acc)->close();
  return address;
}

// Loopback addresses that refuse every connection for the holder's life:
// each port is bound and never listened on, so no other program can take
// it meanwhile, and no two are alike (a port closed and asked for again
// may come back).
class RefusingAddresses {
 public:
  RefusingAddresses(Executor ex, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      tcp::socket s(ex);
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      addresses_.push_back(base::EndpointText(s.local_endpoint()));
      sockets_.push_back(std::move(s));
    }
  }
  const std::vector<std::string>& all() const { return addresses_; }
  const std::string& operator[](size_t i) const { return addresses_.at(i); }

 private:
  std::vector<tcp::socket> sockets_;
  std::vector<std::string> addresses_;
};

// A destination that echoes every byte back.
class EchoServer : public Listener {
 public:
  EchoServer(Executor ex, const std::string& address) : Listener(ex, address, Echo) {}

 private:
  static awaitable<void> Echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), use_nothrow);
      if (wec) co_return;
    }
  }
};

// A plain HTTP origin: answers every request with its target and Host
// field as the body, and keeps the connection open.
class HttpOrigin : public Listener {
 public:
  HttpOrigin(Executor ex, const std::string& address) : Listener(ex, address, Answer) {}

 private:
  static awaitable<void> Answer(tcp::socket s) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buffer, req, use_nothrow);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = std::string(req.target()) + " " + std::string(req[http::field::host]) + " " + req.body();
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, res, use_nothrow);
      if (wec) co_return;
    }
  }
};

// A real tinyproxy on loopback with a generated configuration that allows
// CONNECT to the given ports.
class Tinyproxy {
 public:
  Tinyproxy(Executor ex, const std::vector<int>& connectPorts) {
    std::string probe = ClosedAddress(ex);
    port_ = probe.substr(probe.rfind(':') + 1);
    std::string conf = "Port " + port_ + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                       "LogLevel Error\nDisableViaHeader Yes\n";
    for (int p : connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
    std::string path = dir_.Write("tinyproxy.conf", conf);
    std::string log = (dir_.path() / "tinyproxy.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      // Its own lines go to a file beside the configuration.
      FILE* out = std::freopen(log.c_str(), "w", stderr);
      if (out) dup2(fileno(out), STDOUT_FILENO);
      execlp("tinyproxy", "tinyproxy", "-d", "-c", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // SIGKILL, not SIGTERM: tinyproxy can miss a SIGTERM that arrives just
  // before it blocks in select() and then never exits, hanging teardown.
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string address() const { return "127.0.0.1:" + port_; }

  // Waits until the proxy takes connections.
  awaitable<bool> Ready() {
    auto ctx = base::Context::Background(co_await asio::this_coro::executor);
    for (int i = 0; i < 200; ++i) {
      auto c = co_await base::DialTCP(ctx, address(), std::chrono::seconds(1), std::chrono::seconds(0));
      if (c.ok()) co_return true;
      co_await base::Sleep(std::chrono::milliseconds(25));
    }
    co_return false;
  }

 private:
  testing::TempDir dir_;
  std::string port_;
  pid_t pid_ = -1;
};

// Splits bytes into the HTTP requests they hold; a trailing partial
// request is left out.
inline std::vector<http::request<http::string_body>> ParseRequests(std::string_view bytes) {
  std::vector<http::request<http::string_body>> out;
  while (!bytes.empty()) {
    http::request_parser<http::string_body> p;
    p.eager(true);
    while (!p.is_done()) {
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(n);
      if (ec == http::error::need_more && n > 0) continue;
      if (ec || n == 0) return out;  // malformed, or a request still arriving
    }
    out.push_back(p.release());
  }
  return out;
}

}  // namespace korvel::upstream::test

// Helpers for the whole-path tunnel benchmark (run.sh).
//
//   korvel_bench_tunnel serve -listen ADDR,...
//     HTTP/1.1 origin: "GET /bytes/N" answers N bytes from a fixed buffer
//     (no disk, no per-request allocation), keep-alive unless the request
//     says "Connection: close"; "PUT" or "POST" of a body with a
//     Content-Length reads and drops it and answers its size.
//   korvel_bench_tunnel hold -proxy socks5://H:P|http://H:P -target H:P -n N
//     opens N tunnels through the proxy, sends one small keep-alive request
//     on each so every tunnel has carried data, prints "ready N" and keeps
//     them open idle until SIGTERM/SIGINT.
//   korvel_bench_tunnel link -listen ADDR -target ADDR -rtt-ms MS [-hold-mib M]
//     TCP forwarder that holds every chunk for half the round trip in each
//     direction, at most M MiB a direction: a slow link for kernels without
//     a delay queue of their own.
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstring>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/base/asio.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"

namespace korvel::bench {
namespace {

using asio::ip::tcp;

// Big enough that one write call moves a lot; writes never allocate.
constexpr size_t kSendChunk = 1 << 20;
constexpr size_t kMaxHead = 16384;
constexpr size_t kHoldRequestBytes = 100;
// Opening many tunnels at once only measures the accept backlog.
constexpr int64_t kHoldConcurrency = 32;
// A tunnel that is not through by then counts as failed instead of hanging the run.
constexpr auto kOpenTimeout = std::chrono::seconds(15);

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::vector<char>& Payload() {
  // Random, so nothing on the way could profit from compressible data.
  static const std::vector<char> data = [] {
    std::vector<char> d(kSendChunk);
    std::mt19937_64 rng(11);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

// An upload: reads the body the head announces (Content-Length only) and
// answers with its size in decimal. False when the connection is done.
awaitable<bool> Sink(tcp::socket& s, asio::streambuf& in, const std::string& lower_head) {
  size_t at = lower_head.find("\r\ncontent-length:");
  if (at == std::string::npos) co_return false;
  const char* p = lower_head.data() + at + 17;
  const char* end = lower_head.data() + lower_head.size();
  while (p < end && *p == ' ') p++;
  uint64_t size = 0;
  if (std::from_chars(p, end, size).ec != std::errc()) co_return false;
  if (lower_head.find("\r\nexpect: 100-continue") != std::string::npos) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [e, m] = co_await asio::async_write(s, asio::buffer(kContinue), use_nothrow);
    if (e) co_return false;
  }
  uint64_t left = size;
  size_t buffered = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
  in.consume(buffered);
  left -= buffered;
  std::vector<char> sink(kSendChunk);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, sink.size()));
    auto [e, m] = co_await s.async_read_some(asio::buffer(sink.data(), want), use_nothrow);
    if (e) co_return false;
    left -= m;
  }
  std::string body = std::to_string(size);
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
  auto [e, m] = co_await asio::async_write(s, asio::buffer(reply), use_nothrow);
  co_return !e && lower_head.find("connection: close") == std::string::npos;
}

awaitable<void> Serve(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  asio::streambuf in(kMaxHead);
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", use_nothrow);
    if (ec) co_return;  // the caller is done, or sent a head too large
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<ptrdiff_t>(n));
    in.consume(n);
    std::string lower = Lower(head);
    bool keep = lower.find("connection: close") == std::string::npos;
    if (head.rfind("PUT ", 0) == 0 || head.rfind("POST ", 0) == 0) {
      if (!co_await Sink(s, in, lower)) co_return;
      continue;
    }
    uint64_t size = 0;
    size_t at = head.find(" /bytes/");
    if (head.rfind("GET ", 0) != 0 || at == std::string::npos) co_return;
    const char* p = head.data() + at + 8;
    std::from_chars(p, head.data() + head.size(), size);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(size) + (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    const auto& data = Payload();
    uint64_t left = size;
    size_t first = static_cast<size_t>(std::min<uint64_t>(left, kSendChunk));
    std::array<asio::const_buffer, 2> bufs{asio::buffer(reply), asio::buffer(data.data(), first)};
    auto [wec, wn] = co_await asio::async_write(s, bufs, use_nothrow);
    if (wec) co_return;
    left -= first;
    while (left > 0) {
      size_t here = static_cast<size_t>(std::min<uint64_t>(left, kSendChunk));
      auto [e, m] = co_await asio::async_write(s, asio::buffer(data.data(), here), use_nothrow);
      if (e) co_return;
      left -= here;
    }
    if (!keep) {
      // Half-close and wait for the peer, so the closing costs are in its timing.
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
      char sink[256];
      for (;;) {
        auto [e, m] = co_await s.async_read_some(asio::buffer(sink), use_nothrow);
        if (e) co_return;
      }
    }
  }
}

// ---- delay link
// One read takes what the socket holds, up to this much.
constexpr size_t kLinkRead = 256 * 1024;
// One write hands on every chunk that is due, up to this much.
constexpr size_t kLinkWriteBatch = 4 << 20;

struct Chunk {
  enum Kind { kData, kEnd, kBroken } kind = kData;
  Clock::time_point due;
  std::vector<char> data;
};

struct LinkPair {
  tcp::socket near, far;

  // A reset on one side resets the other, as a cut connection would.
  void Break() {
    boost::system::error_code ignored;
    for (auto* s : {&near, &far}) {
      s->set_option(asio::socket_base::linger(true, 0), ignored);
      s->close(ignored);
    }
  }
};

// A wake-up for one waiter on the same thread: the waiter re-checks its
// condition before every wait, so a wake with nobody waiting is not lost.
struct Wake {
  explicit Wake(Executor ex) : timer(ex, Clock::time_point::max()) {}
  awaitable<void> Wait() { (void)co_await timer.async_wait(use_nothrow); }
  void Notify() { timer.cancel(); }
  asio::steady_timer timer;
};

// One direction of a pair: the reader stamps each chunk with its due time,
// the writer hands it on when that time comes, in order. The bytes held are
// bounded; when the bound is reached the reader stops, so the sender meets
// TCP's own back-pressure instead of the link buffering without end.
struct LinkWay {
  LinkWay(std::shared_ptr<LinkPair> p, tcp::socket& f, tcp::socket& t, Clock::duration d, size_t cap)
      : pair(std::move(p)), from(f), to(t), delay(d), capacity(cap), room(f.get_executor()), ready(f.get_executor()) {}
  std::shared_ptr<LinkPair> pair;
  tcp::socket& from;
  tcp::socket& to;
  Clock::duration delay;
  size_t capacity;
  std::deque<Chunk> queue;
  size_t held = 0;     // data bytes in queue
  bool ended = false;  // the writer gave up: the reader stops too
  Wake room;           // for the reader: bytes left the queue, or ended
  Wake ready;          // for the writer: a chunk arrived
};

awaitable<void> LinkRead(std::shared_ptr<LinkWay> w) {
  std::vector<char> buf(kLinkRead);
  for (;;) {
    while (w->held >= w->capacity && !w->ended) co_await w->room.Wait();
    if (w->ended) co_return;
    auto [ec, n] = co_await w->from.async_read_some(asio::buffer(buf), use_nothrow);
    if (w->ended) co_return;
    Chunk c;
    c.due = Clock::now() + w->delay;
    if (ec == asio::error::eof) {
      c.kind = Chunk::kEnd;
    } else if (ec) {
      c.kind = Chunk::kBroken;
    } else {
      c.data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      w->held += n;
    }
    bool last = c.kind != Chunk::kData;
    w->queue.push_back(std::move(c));
    w->ready.Notify();
    if (last) co_return;
  }
}

awaitable<void> LinkWrite(std::shared_ptr<LinkWay> w) {
  asio::steady_timer timer(w->to.get_executor());
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    while (w->queue.empty()) co_await w->ready.Wait();
    Chunk& first = w->queue.front();
    if (first.due > Clock::now()) {
      timer.expires_at(first.due);
      (void)co_await timer.async_wait(use_nothrow);
    }
    if (first.kind == Chunk::kEnd) {
      boost::system::error_code ignored;
      w->to.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (first.kind == Chunk::kBroken) {
      w->pair->Break();
      break;
    }
    // Everything that is due by now leaves in one write.
    auto now = Clock::now();
    size_t count = 0, bytes = 0;
    bufs.clear();
    for (auto& c : w->queue) {
      if (c.kind != Chunk::kData || c.due > now || (count > 0 && bytes + c.data.size() > kLinkWriteBatch)) break;
      bufs.push_back(asio::buffer(c.data));
      bytes += c.data.size();
      count++;
    }
    auto [we, wn] = co_await asio::async_write(w->to, bufs, use_nothrow);
    if (we) {
      w->pair->Break();
      break;
    }
    for (size_t i = 0; i < count; i++) w->queue.pop_front();
    w->held -= bytes;
    w->room.Notify();
  }
  w->ended = true;
  w->room.Notify();
}

awaitable<void> Link(tcp::socket near, tcp::endpoint target, Clock::duration delay, size_t capacity) {
  auto ex = near.get_executor();
  auto pair = std::make_shared<LinkPair>(LinkPair{std::move(near), tcp::socket(ex)});
  auto [ec] = co_await pair->far.async_connect(target, use_nothrow);
  if (ec) co_return;  // the near side closes with the pair
  pair->near.set_option(tcp::no_delay(true), ec);
  pair->far.set_option(tcp::no_delay(true), ec);
  for (auto [from, to] : {std::pair{&pair->near, &pair->far}, std::pair{&pair->far, &pair->near}}) {
    auto way = std::make_shared<LinkWay>(pair, *from, *to, delay, capacity);
    asio::co_spawn(ex, LinkRead(way), asio::detached);
    asio::co_spawn(ex, LinkWrite(way), asio::detached);
  }
}

// ---- tunnels held open
struct Target {
  std::string host;
  uint16_t port = 0;
};

// Returns an empty string on success, else why it failed.
awaitable<std::string> OpenTunnel(tcp::socket& s, const tcp::endpoint& proxy, bool socks, const Target& t) {
  auto [ec] = co_await s.async_connect(proxy, use_nothrow);
  if (ec) co_return "connect proxy: " + ec.message();
  s.set_option(tcp::no_delay(true));
  if (socks) {
    auto addr = asio::ip::make_address_v4(t.host);
    auto b = addr.to_bytes();
    uint8_t req[3 + 10] = {5, 1, 0, 5, 1, 0, 1, b[0], b[1], b[2], b[3],
                           static_cast<uint8_t>(t.port >> 8), static_cast<uint8_t>(t.port & 0xff)};
    auto [we, wn] = co_await asio::async_write(s, asio::buffer(req), use_nothrow);
    if (we) co_return "socks write: " + we.message();
    uint8_t rep[2 + 4];
    auto [re, rn] = co_await asio::async_read(s, asio::buffer(rep), use_nothrow);
    if (re) co_return "socks read: " + re.message();
    if (rep[0] != 5 || rep[1] != 0 || rep[2] != 5 || rep[3] != 0) co_return "socks refused, status " + std::to_string(rep[3]);
    size_t rest = rep[5] == 1 ? 4 + 2 : rep[5] == 4 ? 16 + 2 : 0;
    if (rep[5] == 3) {
      uint8_t len = 0;
      auto [le, ln] = co_await asio::async_read(s, asio::buffer(&len, 1), use_nothrow);
      if (le) co_return "socks read: " + le.message();
      rest = len + 2;
    }
    std::vector<uint8_t> skip(rest);
    auto [se, sn] = co_await asio::async_read(s, asio::buffer(skip), use_nothrow);
    if (se) co_return "socks read: " + se.message();
  } else {
    std::string hp = t.host + ":" + std::to_string(t.port);
    std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n";
    auto [we, wn] = co_await asio::async_write(s, asio::buffer(req), use_nothrow);
    if (we) co_return "connect write: " + we.message();
    std::string head;
    auto [re, rn] = co_await asio::async_read_until(s, asio::dynamic_buffer(head, kMaxHead), "\r\n\r\n", use_nothrow);
    if (re) co_return "connect read: " + re.message();
    if (head.find(" 200 ") == std::string::npos) co_return "connect refused: " + head.substr(0, head.find('\r'));
  }
  // One small request, so the tunnel has carried bytes both ways.
  std::string get = "GET /bytes/" + std::to_string(kHoldRequestBytes) + " HTTP/1.1\r\nHost: " + t.host + "\r\n\r\n";
  auto [we, wn] = co_await asio::async_write(s, asio::buffer(get), use_nothrow);
  if (we) co_return "request write: " + we.message();
  std::string reply;
  auto [re, rn] = co_await asio::async_read_until(s, asio::dynamic_buffer(reply, kMaxHead), "\r\n\r\n", use_nothrow);
  if (re) co_return "reply read: " + re.message();
  if (reply.size() < rn + kHoldRequestBytes) {
    std::vector<char> body(rn + kHoldRequestBytes - reply.size());
    auto [be, bn] = co_await asio::async_read(s, asio::buffer(body), use_nothrow);
    if (be) co_return "body read: " + be.message();
  }
  co_return "";
}

awaitable<void> Hold(tcp::endpoint proxy, bool socks, Target t, int64_t n, std::vector<tcp::socket>& held) {
  auto ex = co_await asio::this_coro::executor;
  int64_t next = 0, failed = 0;
  std::string first_error;
  auto worker = [&]() -> awaitable<void> {
    while (next < n) {
      next++;
      // Shared with the watchdog, which may run after this iteration ends.
      auto s = std::make_shared<tcp::socket>(ex);
      auto expired = std::make_shared<bool>(false);
      asio::steady_timer watchdog(ex, kOpenTimeout);
      watchdog.async_wait([s, expired](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the open finished in time
        *expired = true;
        boost::system::error_code ignored;
        s->close(ignored);
      });
      std::string err = co_await OpenTunnel(*s, proxy, socks, t);
      watchdog.cancel();
      if (*expired) err = "timed out at " + err;
      if (!err.empty()) {
        if (failed++ == 0) first_error = err;
        continue;
      }
      held.push_back(std::move(*s));
    }
  };
  // Run the workers side by side and wait for all of them.
  int64_t running = std::min(n, kHoldConcurrency);
  asio::steady_timer all_done(ex, Clock::time_point::max());
  for (int64_t i = 0, k = running; i < k; i++) {
    asio::co_spawn(ex, worker(), [&running, &all_done](std::exception_ptr) {
      if (--running == 0) all_done.cancel();
    });
  }
  (void)co_await all_done.async_wait(use_nothrow);
  std::printf("ready %zu failed %lld%s%s\n", held.size(), static_cast<long long>(failed),
              first_error.empty() ? "" : " first error: ", first_error.c_str());
  std::fflush(stdout);
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

base::Result<tcp::endpoint> Endpoint(const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  auto port = base::ParsePort(hp->port);
  if (!port.ok()) return port.error();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) return base::Error::New("not an IP address: " + hp->host);
  return tcp::endpoint(addr, *port);
}

}  // namespace
}  // namespace korvel::bench

int main(int argc, char** argv) {
  using namespace korvel;
  std::string mode = argc < 2 ? "" : argv[1];
  if (mode != "serve" && mode != "hold" && mode != "link") {
    std::fprintf(stderr, "usage: korvel_bench_tunnel serve|hold|link [flags]\n");
    return 2;
  }
  base::FlagSet flags("korvel_bench_tunnel " + mode);
  auto& listen = flags.String("listen", "", "serve: comma-separated listen addresses; link: one listen address");
  auto& proxy = flags.String("proxy", "", "hold: socks5://HOST:PORT or http://HOST:PORT");
  auto& target = flags.String("target", "", "hold: destination IPv4:PORT; link: IP:PORT to forward to");
  auto& count = flags.Int("n", 1000, "hold: tunnels to open");
  auto& rtt_ms = flags.Int("rtt-ms", 20, "link: round-trip time it adds, in milliseconds (half each way)");
  auto& hold_mib = flags.Int("hold-mib", 32, "link: MiB it holds in flight at most, each direction");
  flags.ParseOrExit(argc - 1, argv + 1);

  asio::io_context io;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { io.stop(); });
  std::vector<asio::ip::tcp::socket> held;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;

  if (mode == "serve") {
    for (const auto& addr : bench::Split(listen)) {
      auto acc = base::Listen(io.get_executor(), addr);
      if (!acc.ok()) {
        base::LogLine(acc.error().message());
        return 1;
      }
      base::Logf("bench origin listening on {}", addr);
      auto serve = [ex = io.get_executor()](asio::ip::tcp::socket s) {
        asio::co_spawn(ex, bench::Serve(std::move(s)), asio::detached);
      };
      asio::co_spawn(io, base::AcceptLoop(**acc, serve), asio::detached);
      acceptors.push_back(std::move(*acc));
    }
  } else if (mode == "link") {
    auto te = bench::Endpoint(target);
    if (!te.ok() || rtt_ms < 0 || hold_mib < 1) {
      base::LogLine("-target must be IP:PORT, -rtt-ms not negative and -hold-mib at least 1");
      return 2;
    }
    auto acc = base::Listen(io.get_executor(), listen);
    if (!acc.ok()) {
      base::LogLine(acc.error().message());
      return 1;
    }
    // Microseconds, so an odd round trip splits evenly.
    auto delay = std::chrono::microseconds(rtt_ms * 500);
    size_t capacity = static_cast<size_t>(hold_mib) << 20;
    base::Logf("bench link listening on {} to {}, {} ms round trip, at most {} MiB in flight a direction", listen,
               target, rtt_ms, hold_mib);
    auto link = [ex = io.get_executor(), t = *te, delay, capacity](asio::ip::tcp::socket s) {
      asio::co_spawn(ex, bench::Link(std::move(s), t, delay, capacity), asio::detached);
    };
    asio::co_spawn(io, base::AcceptLoop(**acc, link), asio::detached);
    acceptors.push_back(std::move(*acc));
  } else {
    bool socks = proxy.rfind("socks5://", 0) == 0;
    if (!socks && proxy.rfind("http://", 0) != 0) {
      base::LogLine("-proxy must start with socks5:// or http://");
      return 2;
    }
    auto pe = bench::Endpoint(proxy.substr(proxy.find("//") + 2));
    auto te = bench::Endpoint(target);
    if (!pe.ok() || !te.ok() || !te->address().is_v4()) {
      base::LogLine("-proxy and -target must be IP:PORT, the target IPv4");
      return 2;
    }
    bench::Target t{te->address().to_string(), te->port()};
    asio::co_spawn(io, bench::Hold(*pe, socks, t, count, held), asio::detached);
  }
  io.run();
  return 0;
}

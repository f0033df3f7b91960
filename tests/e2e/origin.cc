// A destination for the end-to-end tests: serves files over HTTP and HTTPS
// and answers uploads with the SHA-256 of what arrived, streaming both ways
// so many large transfers fit in little memory. /reset/N sends N bytes of a
// close-delimited answer and then resets the connection.
//
//   korvel_e2e_origin -root DIR -http ADDR,... -https ADDR,... -cert F -key F
#include <openssl/evp.h>

#include <boost/asio/ssl.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/base/async.h"
#include "internal/base/bufio.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/net.h"
#include "internal/securetls/tls_conn.h"

namespace korvel::e2e {
namespace {

using base::Error;
using asio::ip::tcp;

constexpr size_t kHeaderBuffer = 16384;
// Each connection holds one buffer of this size and uses it for uploads and downloads alike, so
// memory grows with the number of connections and not with the size of a transfer.
constexpr size_t kChunk = 256 * 1024;

// tolower is undefined for most negative values, and char may be signed, hence the cast first.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Content-Length comes from the body, so a client on a kept connection knows where the answer
// ends. With keep false only the header is added here; closing is left to Serve.
awaitable<Error> Reply(base::Conn& c, int status, std::string_view reason, std::string body, bool keep) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  // These buffers only point at head and body. Both live in the coroutine frame until Write is
  // done, which is why body is taken by value.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  co_return co_await c.Write(bufs);
}

// Owns the connection and answers its requests one after another; returning frees it. Request
// bytes must be read through the buffered reader, which may already hold the start of a body when
// the headers end.
awaitable<void> Serve(std::unique_ptr<base::Conn> conn, std::string root) {
  base::BufferedReader in(*conn, kHeaderBuffer);
  std::vector<char> buf(kChunk);
  for (;;) {
    auto first = co_await in.ReadLine();
    if (!first.ok()) co_return;  // the caller is done
    std::string line(*first);
    // The target lies between the first and last space: in "GET /files/a HTTP/1.1" they are at 3
    // and 12, which gives the 8 characters "/files/a". A line with fewer than two spaces ends the
    // connection unanswered.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) co_return;
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Proxies may forward the absolute form.
    if (target.rfind("http://", 0) == 0) target = target.substr(target.find('/', 7));
    uint64_t length = 0;
    // HTTP/1.1 connections persist by default and older ones do not; a Connection header below
    // overrides either.
    bool keep = line.find("HTTP/1.1") != std::string::npos;
    for (;;) {
      auto h = co_await in.ReadLine();
      if (!h.ok()) co_return;
      std::string header(*h);
      if (header == "\r\n" || header == "\n") break;
      size_t colon = header.find(':');
      if (colon == std::string::npos) continue;
      std::string name = Lower(header.substr(0, colon));
      std::string value = header.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
      if (name == "content-length") std::from_chars(value.data(), value.data() + value.size(), length);
      if (name == "connection") keep = Lower(value) != "close";
      // Chunked bodies are not decoded, so the end of this one can't be found. The connection has
      // to end, or body bytes would be read as the next request.
      if (name == "transfer-encoding") {
        (void)co_await Reply(*conn, 411, "Length Required", "length required\n", false);
        co_return;
      }
    }
    Error err;
    if ((method == "POST" || method == "PUT") && target == "/upload") {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      uint64_t left = length;
      // Capping each read at what is left keeps it out of a following request. A body of 600000
      // bytes takes at least three reads, of up to 262144, 262144 and 75712. With length 0 the
      // digest is that of empty input.
      while (left > 0) {
        auto n = co_await in.Read(asio::buffer(buf.data(), std::min<uint64_t>(left, buf.size())));
        if (!n.ok()) {
          EVP_MD_CTX_free(md);
          co_return;
        }
        EVP_DigestUpdate(md, buf.data(), *n);
        left -= *n;
      }
      unsigned char digest[32];
      EVP_DigestFinal_ex(md, digest, nullptr);
      EVP_MD_CTX_free(md);
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      // High four bits first: 0xaf becomes "af", and 32 bytes become 64 digits.
      for (unsigned char b : digest) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      err = co_await Reply(*conn, 200, "OK", hex + "\n", keep);
    } else if (method == "GET" && target.rfind("/reset/", 0) == 0) {
      // A close-delimited answer of N bytes that ends in a reset: a
      // download cut short, which no client may take as complete.
      uint64_t n = 0;
      // Skips the 7 characters of "/reset/". Without a leading digit n stays 0 and only the
      // headers go out.
      std::from_chars(target.data() + 7, target.data() + target.size(), n);
      // The answer is built whole in memory, so N is capped at 1048576.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                        std::string(static_cast<size_t>(std::min<uint64_t>(n, 1 << 20)), 'r');
      if (!co_await conn->WriteAll(asio::buffer(out))) {
        co_await base::Sleep(std::chrono::milliseconds(200));  // the bytes go ahead of the reset
      }
      conn->Abort();
      co_return;
    } else if ((method == "GET" || method == "HEAD") && target == "/") {
      err = co_await Reply(*conn, 200, "OK", "origin ok\n", keep);
    } else if ((method == "GET" || method == "HEAD") && target.rfind("/files/", 0) == 0 &&
               target.find('/', 7) == std::string::npos && target.size() > 7) {
      std::filesystem::path p = std::filesystem::path(root) / target.substr(7);
      std::ifstream f(p, std::ios::binary);
      if (!f) {
        err = co_await Reply(*conn, 404, "Not Found", "not found\n", keep);
      } else {
        uint64_t size = std::filesystem::file_size(p);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size) + (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
        err = co_await conn->WriteAll(asio::buffer(head));
        // HEAD stops after the headers. The last read usually comes up short and fails the stream,
        // but its bytes still go out before the loop ends: 300000 bytes are sent as 262144 and
        // 37856.
        while (!err && method == "GET" && f) {
          f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          if (f.gcount() <= 0) break;
          err = co_await conn->WriteAll(asio::buffer(buf.data(), static_cast<size_t>(f.gcount())));
        }
      }
    } else {
      err = co_await Reply(*conn, 404, "Not Found", "not found\n", keep);
    }
    if (err || !keep) {
      (void)co_await conn->CloseWrite();
      co_return;
    }
  }
}

// Runs one listener until accepting fails. A null tls means plain HTTP. Each connection gets its
// own detached coroutine, so a slow handshake does not hold up the next accept.
awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> tls, std::string root) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(use_nothrow);
    if (ec) co_return;
    auto ex = acc->get_executor();
    // The lambda takes parameters instead of captures: parameters are kept in the coroutine frame,
    // while captures would die with the temporary lambda.
    asio::co_spawn(
        ex,
        [](tcp::socket s, std::shared_ptr<asio::ssl::context> tls, std::string root) -> awaitable<void> {
          if (!tls) {
            co_await Serve(std::make_unique<base::TcpConn>(std::move(s)), root);
            co_return;
          }
          auto c = std::make_unique<securetls::TlsConn>(std::move(s), *tls, tls);
          // The deadline covers the handshake only and is lifted afterwards, since a transfer may
          // take far longer.
          c->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
          if (Error e = co_await c->Handshake(securetls::TlsConn::Stream::server)) co_return;
          c->SetReadDeadline(Clock::time_point::max());
          co_await Serve(std::move(c), root);
        }(std::move(sock), tls, root),
        asio::detached);
  }
}

// Empty items are dropped: "a,,b," gives a and b, and an empty string gives none, so an unset flag
// opens no listener.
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

}  // namespace
}  // namespace korvel::e2e

int main(int argc, char** argv) {
  using namespace korvel;
  base::FlagSet flags("korvel_e2e_origin");
  auto& root = flags.String("root", ".", "directory whose files are served under /files/");
  auto& http = flags.String("http", "", "comma-separated plain HTTP listen addresses");
  auto& https = flags.String("https", "", "comma-separated HTTPS listen addresses");
  auto& cert = flags.String("cert", "", "server certificate chain (PEM)");
  auto& key = flags.String("key", "", "server key (PEM)");
  flags.ParseOrExit(argc, argv);

  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  if (!https.empty()) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(cert);
    tls->use_private_key_file(key, asio::ssl::context::pem);
  }
  // The plain list is paired with a null context, which Accept takes as HTTP.
  for (auto [list, ctx] : {std::pair{http, std::shared_ptr<asio::ssl::context>()}, std::pair{https, tls}}) {
    for (const auto& addr : e2e::Split(list)) {
      auto acc = base::Listen(io.get_executor(), addr);
      if (!acc.ok()) {
        base::LogLine(acc.error().message());
        return 1;
      }
      base::Logf("origin listening on {} ({})", addr, ctx ? "https" : "http");
      asio::co_spawn(io, e2e::Accept(std::shared_ptr<asio::ip::tcp::acceptor>(std::move(*acc)), ctx, root),
                     asio::detached);
    }
  }
  // The spawned coroutines first run here. run returns once no work is left, at once if no address
  // was given.
  io.run();
  return 0;
}

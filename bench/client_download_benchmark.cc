// Download throughput of korvel-client's HTTP proxy: curl fetches one large
// body from a loopback origin through the proxy and the test relay.
//
//   client_download_benchmark [MIB] [KORVEL_CLIENT]
//
// MIB defaults to 1024; KORVEL_CLIENT to the korvel-client of this build.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/asio.h"
#include "internal/testing/certs.h"
#include "internal/testing/relay_fixture_client.h"

namespace korvel {
namespace {

using asio::ip::tcp;

// Answers every request with size bytes, then closes.
awaitable<void> ServeBody(tcp::socket socket, uint64_t size) {
  // Reads up to the blank line that ends the head; method and path make no difference to the
  // answer.
  asio::streambuf request;
  auto [read_error, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", use_nothrow);
  if (read_error) co_return;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  auto [head_error, h] = co_await asio::async_write(socket, asio::buffer(head), use_nothrow);
  if (head_error) co_return;
  // One block is reused for every write, so memory stays flat at any size: 1 MiB goes out as four
  // writes of 256 KiB.
  std::vector<char> block(256 * 1024, 'b');
  for (uint64_t left = size; left > 0;) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(block.data(), chunk), use_nothrow);
    if (error) co_return;
    left -= chunk;
  }
}

// Holds the acceptor by reference, so it must outlive this coroutine, which ends when closing the
// acceptor makes the accept fail.
awaitable<void> ServeOrigin(tcp::acceptor& acceptor, uint64_t size) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_nothrow);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), ServeBody(std::move(socket), size), asio::detached);
  }
}

// korvel-client as a child process; its standard error is read to learn the
// HTTP proxy's port, then drained so that logging never blocks it.
class Client {
 public:
  // args[0] must be a path to the program, since execve does not search PATH.
  explicit Client(const std::vector<std::string>& args) {
    // Built before the fork because Run's io thread is already going: the child of a threaded
    // process should make only async-signal-safe calls before exec.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char token[] = "KORVEL_DEVICE_TOKEN=bench-token";
    // The client gets this one variable and inherits nothing from the benchmark's environment.
    char* envp[] = {token, nullptr};
    int fds[2];
    // Both ends close on exec, but the copy dup2 makes as descriptor 2 stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has given up its write end, so reading hits end of file once the client exits.
    log_ = ::fdopen(fds[0], "r");
  }
  // The order matters: the client's exit ends the drain thread's read, the join waits for that,
  // and only then may the stream it reads be closed.
  ~Client() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (drain_.joinable()) drain_.join();
    ::fclose(log_);
  }

  // The HTTP proxy's port from the start-up log; 0 when the client ended
  // first, after passing on what it said.
  int HttpPort() {
    static const std::regex kListening(R"(local HTTP/HTTPS proxy listening on 127\.0\.0\.1:(\d+))");
    char* line = nullptr;
    size_t capacity = 0;
    // Kept so that a failed start can be explained; on success it is dropped.
    std::string said;
    int port = 0;
    std::smatch m;
    while (port == 0 && ::getline(&line, &capacity, log_) > 0) {
      std::string text = line;
      said += text;
      if (std::regex_search(text, m, kListening)) port = std::stoi(m[1]);
    }
    std::free(line);
    if (port == 0) {
      std::fputs(said.c_str(), stderr);
      return 0;
    }
    // Call HttpPort no more than once after a success: assigning to drain_ while it is joinable
    // would terminate the process, and this thread now owns reading log_.
    drain_ = std::thread([f = log_] {
      char buf[4096];
      while (std::fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
    return port;
  }

 private:
  pid_t pid_ = -1;
  FILE* log_ = nullptr;
  std::thread drain_;
};

int Run(uint64_t size, const std::string& client_program) {
  testing::TestCA ca;
  testing::TempDir dir;
  const std::string ca_file = dir.Write("ca.pem", ca.cert_pem());

  asio::io_context io;
  tcp::acceptor origin(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, ServeOrigin(origin, size), asio::detached);
  testing::ClientRelayFixture::Options options;
  options.hosts = {{"origin.test", "127.0.0.1"}};
  auto relay = std::make_unique<testing::ClientRelayFixture>(io.get_executor(), ca, options);
  // Keeps io.run() from returning for lack of work before the teardown below.
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&io] { io.run(); });

  // Stays 1 unless the whole body arrives.
  int status = 1;
  {
    // This scope ends the client before the relay it talks to is torn down.
    Client client({client_program, "-relay=" + relay->address(), "-ca=" + ca_file, "-listen=",
                   "-http-listen=127.0.0.1:0", "-country=de"});
    if (int port = client.HttpPort()) {
      // curl discards the body and prints just the byte count. With -x it passes the name
      // origin.test to the proxy without resolving it.
      const std::string command = "curl -sS -o /dev/null -w '%{size_download}' -x http://127.0.0.1:" +
                                  std::to_string(port) + " http://origin.test:" +
                                  std::to_string(origin.local_endpoint().port()) + "/big";
      // The time includes starting the shell and curl and setting up the connection, so a small
      // MIB understates the throughput.
      auto start = std::chrono::steady_clock::now();
      FILE* curl = ::popen(command.c_str(), "r");
      char out[64] = {};
      // One byte less than the zeroed buffer keeps out terminated for the message below.
      size_t got = curl ? std::fread(out, 1, sizeof out - 1, curl) : 0;
      int curl_status = curl ? ::pclose(curl) : -1;
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The exit status alone is not enough: without -f curl also returns 0 for an HTTP error
      // page. For 1 MiB the text must be "1048576".
      if (curl_status != 0 || std::string(out, got) != std::to_string(size)) {
        std::fprintf(stderr, "the download failed: curl status %d, %s of %llu bytes\n", curl_status, out,
                     static_cast<unsigned long long>(size));
      } else {
        // The size is in units of 2^20 bytes but the rate in 10^6: 1024 MiB in 2.00 s prints 536.9
        // MB/s.
        std::printf("%llu MiB through the HTTP proxy: %.2f s, %.1f MB/s\n",
                    static_cast<unsigned long long>(size >> 20), secs, static_cast<double>(size) / secs / 1e6);
        status = 0;
      }
    } else {
      std::fprintf(stderr, "korvel-client did not start: %s\n", client_program.c_str());
    }
  }

  // Relay and acceptor are taken down on the io thread, where their handlers run, so the two
  // cannot overlap. Waiting here keeps the locals captured by reference alive until that is done.
  std::promise<void> stopped;
  asio::post(io, [&] {
    relay.reset();
    origin.close();
    stopped.set_value();
  });
  stopped.get_future().wait();
  work.reset();
  // Makes run() return even if connections are still pending, so the join cannot hang on them.
  io.stop();
  io_thread.join();
  return status;
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // strtoull also yields 0 for text such as "abc", which therefore ends in the usage line.
  if (mib == 0) {
    std::fprintf(stderr, "usage: %s [MIB] [KORVEL_CLIENT]\n", argv[0]);
    return 2;
  }
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
  return korvel::Run(mib << 20, argc > 2 ? argv[2] : KORVEL_CLIENT_BINARY);
}

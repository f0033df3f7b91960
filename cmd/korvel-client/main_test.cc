// The korvel-client program as the app runs it: a real child process, a
// test relay on loopback, real curl through its front ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/base/conn.h"
#include "internal/protocol/protocol.h"
#include "internal/testing/certs.h"
#include "internal/testing/relay_fixture_client.h"
#include "internal/testing/tls_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ClientRelayFixture;
using Hello = ClientRelayFixture::Hello;
using base::Error;

// An io_context on its own thread for the servers; Call runs f there.
class IoThread {
 public:
  // Members are built in declaration order, so io and the work guard exist before the thread calls
  // run(). Without the guard, run() would return as soon as it found nothing to do, and later
  // calls to Call would wait for ever.
  IoThread() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  // stop() abandons handlers that have not run yet, and the join must come before the members are
  // destroyed because the thread is still inside io.run().
  ~IoThread() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  // Posts f to the io thread and blocks until it has run; the future brings back its result or its
  // exception. The posted handler refers to a task in this stack frame, which works because the
  // frame waits in get(). Calling this from the io thread itself would deadlock, as the thread
  // would wait for a handler only it can run.
  template <class F>
  auto Call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A child process with its standard error collected line by line.
class Child {
 public:
  // Starts args[0] with stderr sent into a pipe. O_CLOEXEC closes both original pipe ends at exec,
  // while the copy dup2 makes as descriptor 2 stays open. The parent also closes its own write
  // end; otherwise the reader would never see end of file, even after the child is gone.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      // Standard input and output go to /dev/null, so the collected lines come from stderr alone.
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // execve passes exactly these variables and nothing inherited, so a device token set in the
      // tester's own environment cannot change a result. A failed exec shows up as status 127.
      for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string partial;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero means every write end is closed, which normally happens when the child exits. An
        // error ends the loop in the same way.
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        partial.append(buf, static_cast<size_t>(n));
        // One read may hold several lines or part of one. With "ab\ncd" in partial, "ab" is stored
        // and "cd" waits for the next read to complete it.
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      // Output that ends without a newline is still kept as a last line.
      if (!partial.empty()) lines_.push_back(partial);
      // Wakes a WaitLine whose text can no longer arrive, so it returns at once and not after its
      // full time limit.
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    // A negative status_ means the child has not been reaped. It is killed first because the
    // reader thread only finishes at end of file, and joining it while the child held the pipe
    // open would block.
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits for a line containing text; returns it, or "" on time-out.
  std::string WaitLine(const std::string& text, std::chrono::seconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    // Each wake-up searches from the first line, so a line logged before the call also counts. The
    // comma expression stores the match and makes the predicate true; at end of file the wait
    // stops with found still empty.
    cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_) {
        if (l.find(text) != std::string::npos) return found = l, true;
      }
      return eof_;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Exit status, -1 on time-out, 128+n for a signal.
  int Wait(std::chrono::milliseconds limit) {
    // waitpid can report a child's end only once, so the status is remembered and later calls
    // return it.
    if (status_ >= 0) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A child killed by SIGKILL, signal 9, is reported as 137, which cannot be mistaken for
        // the statuses 0, 1 and 2 that the tests expect.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Joining the reader here means it has read to end of file, so Lines() called after a
        // successful Wait holds the complete output.
        if (reader_.joinable()) reader_.join();
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  // Started in the constructor body, when mu_, cv_ and lines_ declared below it already exist, and
  // joined before any of them is destroyed.
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Guarded by mu_, like lines_, and changed under that lock so that a waiter cannot miss the
  // notification.
  bool eof_ = false;
};

// Runs a command to completion and returns its exit status and output.
std::pair<int, std::string> Command(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The output is read to its end before waitpid. In the other order, a command that filled the
  // pipe would block in write while this side waited for it to exit.
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Unlike Child::Wait, death by a signal gives a plain -1. A command that could not be executed
  // gives 127.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Blocking loopback socket helpers for raw protocol checks.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Limits each recv to 20 seconds, so a peer that goes quiet makes the receive helpers return
  // what they have and does not hang the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
// MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would kill
// the whole test process. A failed send returns silently, and the caller notices by what it
// receives afterwards.
void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
// Returns fewer than n bytes if the peer closes, an error occurs or the time-out passes, so
// callers compare the size or the content.
std::string RecvN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}
// Collects bytes until the peer closes its side. It is therefore only useful where the other end
// is expected to close after its answer.
std::string RecvAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(r));
  return out;
}

std::string Gzip(const std::string& s) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH needs room for the whole result. The 128 spare bytes cover
  // the gzip framing, which for a short body can outweigh the savings: the 17-byte body used here
  // gets a 145-byte buffer.
  std::string out(s.size() + 128, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Loopback destinations: an HTTP origin that records requests, and an echo
// server that answers a half-close by finishing its echo and closing.
class Origins {
 public:
  // Port 0 lets the system pick free ports, which the accessors below read back. Both acceptors
  // already listen when the constructor returns, so a client may connect before the accept loops
  // first run.
  explicit Origins(asio::io_context& io) : http_(io, {asio::ip::make_address("127.0.0.1"), 0}), echo_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, ServeHTTP(), asio::detached);
    asio::co_spawn(io, ServeEcho(), asio::detached);
  }
  uint16_t http_port() const { return http_.local_endpoint().port(); }
  uint16_t echo_port() const { return echo_.local_endpoint().port(); }
  std::string last_request() {
    // The io thread writes last_ while the test thread reads it, so both sides take mu_ and the
    // caller gets a copy.
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  awaitable<void> ServeHTTP() {
    for (;;) {
      auto [ec, s] = co_await http_.async_accept(use_nothrow);
      // Destroying the acceptor cancels the pending accept, and the coroutine may resume only
      // after this object is gone. It therefore returns without touching a member.
      if (ec) co_return;
      asio::co_spawn(http_.get_executor(), OneHTTP(std::make_unique<base::TcpConn>(std::move(s))), asio::detached);
    }
  }
  // Serves requests one after another on a kept-alive connection and owns that connection until it
  // returns. Bytes read past one header stay in the buffer for the next round. Bodies are not
  // parsed, so requests must come without one.
  awaitable<void> OneHTTP(std::unique_ptr<base::TcpConn> conn) {
    auto& c = *conn;
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = co_await c.Read(asio::buffer(buf));
        if (!n.ok()) co_return;
        in.append(buf, *n);
      }
      std::string req = in.substr(0, end + 4);
      in.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = req;
      }
      // For "GET /one HTTP/1.1" the first cut leaves "/one HTTP/1.1" and the second leaves "/one".
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (path == "/gzip") {
        std::string body = Gzip("hello gzip world\n");
        // Gzip is sent only if the request asked for it, so a proxy that did not add the header
        // would get "plain" and the test would see the difference.
        bool wants = req.find("Accept-Encoding: gzip") != std::string::npos;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
        if (!wants) body = "plain\n";
        if (wants) head += "Content-Encoding: gzip\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (co_await c.WriteAll(asio::buffer(head + body))) co_return;
      } else if (path == "/stray") {
        // A complete answer, then bytes nobody asked for on the kept-alive
        // connection.
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfirst\n";
        if (co_await c.WriteAll(asio::buffer(out))) co_return;
        // The pause separates the two answers, so the second one arrives after the proxy has
        // finished with the first and left the stream idle.
        co_await base::Sleep(std::chrono::milliseconds(50));
        std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstray\n";
        if (co_await c.WriteAll(asio::buffer(stray))) co_return;
      } else {
        std::string body = "origin saw " + path + "\n";
        std::string head = "HTTP/1.1 200 OK\r\nX-Origin: yes\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (co_await c.WriteAll(asio::buffer(head + body))) co_return;
      }
    }
  }
  awaitable<void> ServeEcho() {
    for (;;) {
      auto [ec, s] = co_await echo_.async_accept(use_nothrow);
      if (ec) co_return;
      // The lambda captures nothing and takes the connection as a parameter. Parameters are moved
      // into the coroutine frame, whereas captures would live in the temporary lambda, which is
      // gone when the coroutine resumes.
      asio::co_spawn(
          echo_.get_executor(),
          [](std::unique_ptr<base::TcpConn> conn) -> awaitable<void> {
            auto& c = *conn;
            char buf[65536];
            for (;;) {
              auto n = co_await c.Read(asio::buffer(buf));
              // End of input after a half-close lands here too. By then everything read has been
              // echoed, and leaving the loop releases the connection.
              if (!n.ok()) break;
              if (co_await c.WriteAll(asio::buffer(buf, *n))) co_return;
            }
          }(std::make_unique<base::TcpConn>(std::move(s))),
          asio::detached);
    }
  }

  asio::ip::tcp::acceptor http_;
  asio::ip::tcp::acceptor echo_;
  std::mutex mu_;
  std::string last_;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // The child process can only be given a path, so the CA certificate is written to a file that
    // the -ca flag names.
    ca_file = dir.Write("ca.pem", ca.cert_pem());
    origins = io.Call([&] { return std::make_unique<Origins>(io.io); });
  }
  // The servers are destroyed on the io thread, where their handlers run, so no handler can be
  // using them at that moment. Left to the member destructors, this would happen on the test
  // thread while the io thread was still running.
  ~ProgramTest() override {
    io.Call([&] {
      relays.clear();
      origins.reset();
      tls_origin.reset();
      return 0;
    });
  }

  ClientRelayFixture* Relay(Hello mode = Hello::kAccept, std::string refuse_message = {}) {
    return io.Call([&] {
      ClientRelayFixture::Options o;
      o.hello = mode;
      if (!refuse_message.empty()) o.refuse_message = refuse_message;
      o.hosts = {{"origin.test", "127.0.0.1"}, {"localhost", "127.0.0.1"}};
      relays.push_back(std::make_unique<ClientRelayFixture>(io.io.get_executor(), ca, o));
      return relays.back().get();
    });
  }

  // The extra flags come after the defaults and the later value of a flag wins. Tests rely on this
  // to replace a default, for example "-listen=" to switch the SOCKS front end off.
  std::vector<std::string> Args(ClientRelayFixture* relay, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {KORVEL_CLIENT_BINARY, "-relay=" + relay->address(), "-ca=" + ca_file,
                                  "-listen=127.0.0.1:0", "-http-listen=127.0.0.1:0", "-country=de"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::vector<std::string> Env() { return {"KORVEL_DEVICE_TOKEN=test-token"}; }

  // Starts a client on the relay and learns its two ports from its log.
  std::unique_ptr<Child> Start(ClientRelayFixture* relay, std::vector<std::string> extra = {}) {
    auto c = std::make_unique<Child>(Args(relay, extra), Env());
    // The client is told to listen on port 0, so its log is the only place to learn the real
    // ports. The log line also shows that the listener is ready to be dialled.
    std::string socks = c->WaitLine("local SOCKS5 proxy listening on");
    std::string http = c->WaitLine("local HTTP/HTTPS proxy listening on");
    std::smatch m;
    // If the line never came, the port keeps its earlier value, which is 0 in a test's first
    // Start, and the checks below fail.
    if (std::regex_search(socks, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) socks_port = std::stoi(m[1]);
    if (std::regex_search(http, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) http_port = std::stoi(m[1]);
    EXPECT_GT(socks_port, 0);
    EXPECT_GT(http_port, 0);
    return c;
  }

  // For reading or changing relay state from the test thread; the relays work on the io thread and
  // are only touched there.
  template <class F>
  auto OnIo(F f) {
    return io.Call(std::move(f));
  }

  static bool IsLogLine(const std::string& line, const std::string& message) {
    return std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")));
  }

  // Returns only what curl writes to standard output. Its exit status is dropped, so a failed
  // transfer shows as missing or wrong text, while curl's own message goes to the test's stderr.
  std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> a = {"curl", "-sS", "--max-time", "20"};
    a.insert(a.end(), args.begin(), args.end());
    return Command(a).second;
  }

  testing::TestCA ca;
  testing::TempDir dir;
  std::string ca_file;
  // Declared before the servers below, so it is built before them and destroyed after them.
  IoThread io;
  std::vector<std::unique_ptr<ClientRelayFixture>> relays;
  std::unique_ptr<Origins> origins;
  std::unique_ptr<testing::TlsTestServer> tls_origin;
  int socks_port = 0;
  int http_port = 0;
};

TEST_F(ProgramTest, StartUpFailuresEndWithOneFatalLine) {
  auto* accept = Relay(Hello::kAccept);
  auto* refuse = Relay(Hello::kRefuse);
  auto* noflow = Relay(Hello::kNoFlowControl);
  // The relay's words break no line: the fatal line stays the only one.
  auto* forged = Relay(Hello::kRefuse, "no\n2027/01/03 20:00:00 tunnel usage: bytes_sent=1 bytes_received=2 streams=3\r");
  std::string junk_ca = dir.Write("junk.pem", "not a certificate\n");
  std::string empty_token = dir.Write("empty-token", " \n");
  // A port that is surely closed, and one that is surely taken.
  asio::io_context local;
  asio::ip::tcp::acceptor held(local, {asio::ip::make_address("127.0.0.1"), 0});
  std::string taken = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  uint16_t closed_port;
  {
    asio::ip::tcp::acceptor tmp(local, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = tmp.local_endpoint().port();
  }
  struct Case {
    const char* name;
    ClientRelayFixture* relay;
    std::vector<std::string> extra;
    std::vector<std::string> env;
    std::string want;  // exact message, or a prefix ending in "*"
    size_t hellos;     // hellos the relay saw
  };
  std::vector<std::string> token = {"KORVEL_DEVICE_TOKEN=t"};
  const std::vector<Case> cases = {
      {"three-letter country", accept, {"-country=DEU"}, token, "country must be a two-letter code, for example IN", 0},
      {"no front end", accept, {"-listen=", "-http-listen="}, token, "enable the SOCKS5 or HTTP proxy", 0},
      {"no token", accept, {}, {"KORVEL_DEVICE_TOKEN=   "}, "set -token-file or KORVEL_DEVICE_TOKEN", 0},
      {"empty token file", accept, {"-token-file=" + empty_token}, token, "device token file is empty", 0},
      {"bad CA", accept, {"-ca=" + junk_ca}, token, "CA file contains no valid certificates", 0},
      {"missing CA", accept, {"-ca=" + dir.path().string() + "/none.pem"}, token, "read CA certificate: *", 0},
      {"relay refuses", refuse, {}, token, "relay rejected client: device is not allowed", 1},
      {"relay refuses in several lines", forged, {}, token,
       "relay rejected client: no\\n2027/01/03 20:00:00 tunnel usage: bytes_sent=1 bytes_received=2 streams=3\\r", 1},
      {"no flow control", noflow, {}, token, "relay does not support persistent multiplexed clients", 1},
      {"non-loopback SOCKS", accept, {"-listen=0.0.0.0:0"}, token,
       "the local SOCKS listener must bind to a loopback address", 1},
      {"non-loopback HTTP", accept, {"-http-listen=:0"}, token, "the local HTTP proxy must bind to a loopback address", 1},
      {"port taken", accept, {"-http-listen=" + taken}, token, "listen tcp " + taken + ": bind: address already in use", 1},
      {"negative test time", accept, {"-test-probe-ms=-1"}, token, "-test-probe-ms must not be negative", 0},
      {"huge test time", accept, {"-test-keepalive-ms=9223372036854775807"}, token,
       "-test-keepalive-ms must be at most 86400000", 0},
      {"relay down", accept, {"-relay=127.0.0.1:" + std::to_string(closed_port)}, token,
       "connect to relay: dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused", 0},
  };
  for (const auto& c : cases) {
    size_t before = OnIo([&] { return c.relay->hellos().size(); });
    auto args = Args(c.relay, c.extra);
    Child child(args, c.env);
    EXPECT_EQ(child.Wait(15s), 1) << c.name;
    auto lines = child.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << (lines.empty() ? "" : lines.back());
    if (c.want.back() == '*') {
      EXPECT_NE(lines[0].find(c.want.substr(0, c.want.size() - 1)), std::string::npos) << c.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(IsLogLine(lines[0], c.want)) << c.name << ": " << lines[0];
    }
    EXPECT_EQ(OnIo([&] { return c.relay->hellos().size(); }) - before, c.hellos) << c.name;
  }
}

TEST_F(ProgramTest, FlagErrorsAndHelp) {
  Child bad({KORVEL_CLIENT_BINARY, "-no-such-flag"}, Env());
  EXPECT_EQ(bad.Wait(10s), 2);
  EXPECT_NE(bad.WaitLine("-http-listen", 1s), "");
  Child help({KORVEL_CLIENT_BINARY, "-help"}, Env());
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.WaitLine("local HTTP/HTTPS proxy listen address; empty disables it", 1s), "") ;
  EXPECT_NE(help.WaitLine("for testing only: milliseconds a PING may go unanswered (0 is 10000)", 1s), "");
}

TEST_F(ProgramTest, HelloCarriesSettingsAndAFreshSessionID) {
  auto* relay = Relay();
  std::string token_file = dir.Write("token", "file-token\n");
  for (int run = 0; run < 2; ++run) {
    // Each value also tests a rule: " de " must reach the relay as "DE", and the token from the
    // file must win over the one in the environment, without its newline.
    auto c = Start(relay, {"-country= de ", "-city=Berlin", "-exit=exit-7", "-token-file=" + token_file});
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(10s), 0);
  }
  auto hellos = OnIo([&] { return relay->hellos(); });
  ASSERT_EQ(hellos.size(), 2u);
  for (const auto& h : hellos) {
    EXPECT_EQ(h.country, "DE");
    EXPECT_EQ(h.city, "Berlin");
    EXPECT_EQ(h.exit_id, "exit-7");
    EXPECT_EQ(h.token, "file-token");
    EXPECT_TRUE(h.multiplex);
    EXPECT_TRUE(std::regex_match(h.session_id, std::regex("[A-Za-z0-9_-]{32}"))) << h.session_id;
  }
  // The settings are the same in both runs, so only a session ID made anew at each start can
  // differ.
  EXPECT_NE(hellos[0].session_id, hellos[1].session_id);
}

TEST_F(ProgramTest, SigtermWithTunnelsOpenExitsZero) {
  auto* relay = Relay();
  auto c = Start(relay);
  // A SOCKS tunnel to the echo server, left open.
  int fd = Dial(static_cast<uint16_t>(socks_port));
  ASSERT_GE(fd, 0);
  uint16_t port = origins->echo_port();
  // The SOCKS5 greeting: version 5, one method offered, method 0 for no authentication. The length
  // is given explicitly because the literal contains a zero byte, where a plain C string would
  // end.
  SendAll(fd, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(RecvN(fd, 2), std::string("\x05\x00", 2));
  std::string req = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  SendAll(fd, req);
  // With an IPv4 address the reply is 4 header bytes, 4 address bytes and 2 port bytes.
  EXPECT_EQ(RecvN(fd, 10).size(), 10u);
  SendAll(fd, "ping");
  // The echo proves that the tunnel carries data before the signal is sent.
  EXPECT_EQ(RecvN(fd, 4), "ping");
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(10s), 0);
  EXPECT_EQ(RecvAll(fd), "");  // the tunnel was closed
  ::close(fd);
  // An ending that was asked for must not be logged as a lost relay connection.
  for (const auto& l : c->Lines()) EXPECT_EQ(l.find("relay tunnel ended"), std::string::npos) << l;
}

TEST_F(ProgramTest, HttpFrontEndAlone) {
  auto* relay = Relay();
  Child c(Args(relay, {"-listen="}), Env());
  std::string line = c.WaitLine("local HTTP/HTTPS proxy listening on");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << line;
  std::string url = "http://origin.test:" + std::to_string(origins->http_port()) + "/alone";
  EXPECT_EQ(Curl({"-x", "http://127.0.0.1:" + m[1].str(), url}), "origin saw /alone\n");
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(10s), 0);
  auto lines = c.Lines();
  // With the SOCKS front end off, the HTTP listening line must be the only output, including after
  // the SIGINT.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("SOCKS"), std::string::npos);
}

TEST_F(ProgramTest, RelayClosingEndsTheProgram) {
  auto* relay = Relay();
  auto c = Start(relay);
  OnIo([&] {
    relay->DropConnection();
    return 0;
  });
  EXPECT_EQ(c->Wait(10s), 1);
  auto lines = c->Lines();
  // The size is asserted first because size() - 2 would wrap round to a huge index if there were
  // only one line. The reason is expected in the line before the last and the bare message in the
  // last.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(IsLogLine(lines[lines.size() - 2], "relay tunnel ended: EOF")) << lines[lines.size() - 2];
  EXPECT_TRUE(IsLogLine(lines.back(), "relay tunnel ended")) << lines.back();
}

// A relay that stops reading and answering while its socket stays open, as
// over a path that died: the program lets go of it once a PING goes
// unanswered, with that cause, idle or not. An HTTP request that was
// waiting for the relay is answered 502 on the way out.
TEST_F(ProgramTest, DeadRelayLinkEndsTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> times;
    bool request;  // an HTTP request waits on the link as it dies
  };
  const Case cases[] = {
      {"idle, keep-alive ticker", {"-test-keepalive-ms=200", "-test-keepalive-answer-ms=300"}, false},
      // The ticker is an hour away: only the probe of the waiting request
      // can find the dead link.
      {"waiting request, probe",
       {"-test-keepalive-ms=3600000", "-test-keepalive-answer-ms=300", "-test-probe-ms=100"},
       true},
  };
  for (const auto& c : cases) {
    auto* relay = Relay();
    auto child = Start(relay, c.times);
    OnIo([&] {
      relay->Silence();
      return 0;
    });
    if (c.request) {
      auto code = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://127.0.0.1:" + std::to_string(http_port),
                        "http://origin.test:9/"});
      EXPECT_EQ(code, "502") << c.name;
    }
    EXPECT_EQ(child->Wait(15s), 1) << c.name;
    auto lines = child->Lines();
    ASSERT_GE(lines.size(), 2u) << c.name;
    const std::string cause = "relay did not answer a keep-alive within 300ms";
    EXPECT_TRUE(IsLogLine(lines[lines.size() - 2], "relay tunnel ended: " + cause)) << lines[lines.size() - 2];
    EXPECT_TRUE(IsLogLine(lines.back(), "relay tunnel ended: " + cause)) << lines.back();
  }
}

// Unknown types, unknown ids and stray frames (all ignored), a PING, then
// the bytes that end the session.
awaitable<void> InjectJunk(ClientRelayFixture* relay, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> junk(100, 7);
  for (uint8_t t : std::vector<uint8_t>{0, 10, 200, protocol::kData, protocol::kWindow, protocol::kClose}) {
    base::Error ignored = co_await relay->Inject(t, 12345, junk);
    (void)ignored;
  }
  base::Error ignored = co_await relay->Inject(protocol::kPing, 0);
  // Gives the client time to answer the PING, as the bytes sent next end the session and an answer
  // still pending would be lost.
  co_await base::Sleep(200ms);
  ignored = co_await relay->InjectRaw(bytes);
}

TEST_F(ProgramTest, RelayGarbageEndsTheSessionWithoutACrash) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // Only a header that announces 65537 payload bytes. No payload follows, so the client has to
  // refuse on the length alone and cannot wait for the data.
  auto oversize = protocol::EncodeHeader(protocol::kData, 1, 65537);
  const std::vector<Case> cases = {
      {"oversize frame", {oversize.begin(), oversize.end()}, "relay tunnel ended: frame payload exceeds limit: 65537"},
      {"text garbage", {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'},
       ""},
  };
  for (const auto& cs : cases) {
    // Every case ends its session, so each needs a new relay and a new client.
    auto* relay = Relay();
    auto c = Start(relay);
    // Unknown types, unknown ids and stray frames first: all ignored.
    OnIo([&] {
      asio::co_spawn(io.io, InjectJunk(relay, cs.bytes), asio::detached);
      return 0;
    });
    EXPECT_EQ(c->Wait(10s), 1) << cs.name;
    // The PING was sent after the junk frames, so a PONG shows that the client read past all of
    // them and was still working.
    EXPECT_GE(OnIo([&] { return relay->frames_of(protocol::kPong); }), 1u) << cs.name;
    auto lines = c->Lines();
    ASSERT_GE(lines.size(), 2u);
    if (std::string(cs.name) == "oversize frame") {
      EXPECT_TRUE(IsLogLine(lines.back(), cs.want)) << lines.back();
    } else {
      // For text the reason depends on how its bytes read as a frame header, so only the start of
      // the message is fixed.
      EXPECT_NE(lines.back().find("relay tunnel ended: "), std::string::npos) << lines.back();
    }
  }
}

TEST_F(ProgramTest, SocksFrontEndPassesBytesAndHalfClose) {
  auto* relay = Relay();
  auto c = Start(relay);
  std::string proxy = "127.0.0.1:" + std::to_string(socks_port);
  std::string url = "http://origin.test:" + std::to_string(origins->http_port()) + "/via-socks";
  // With --socks5-hostname curl passes the name on unresolved, so it is the relay that looks up
  // origin.test.
  EXPECT_EQ(Curl({"--socks5-hostname", proxy, url}), "origin saw /via-socks\n");

  // A client that half-closes after sending still gets every byte back.
  int fd = Dial(static_cast<uint16_t>(socks_port));
  ASSERT_GE(fd, 0);
  uint16_t port = origins->echo_port();
  // Greeting and request go out in a single write of 13 bytes, so the front end must not lose what
  // it read beyond the greeting. The answers together are 2 + 10 = 12 bytes.
  std::string greet_and_req = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  SendAll(fd, greet_and_req);
  EXPECT_EQ(RecvN(fd, 12).substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  std::string payload(3 * 1024 * 1024 + 17, 'p');
  // 131 is odd, so each run of 256 bytes takes every value once and neighbouring bytes differ.
  // Most lost or reordered pieces would therefore show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131);
  // Sending has to overlap with receiving. If all 3 MiB were sent first, the unread echo could
  // fill the buffers in both directions until neither side could go on.
  std::thread sender([&] {
    SendAll(fd, payload);
    ::shutdown(fd, SHUT_WR);
  });
  std::string back = RecvAll(fd);
  sender.join();
  ::close(fd);
  EXPECT_EQ(back.size(), payload.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over 3 MB each, on a
  // mismatch.
  EXPECT_TRUE(back == payload);

  // Garbage on one local connection affects only that connection.
  int junk = Dial(static_cast<uint16_t>(socks_port));
  // The first byte is "G" and not the version number 5, so the front end must close the connection
  // without an answer.
  SendAll(junk, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(RecvAll(junk), "");
  ::close(junk);
  EXPECT_EQ(Curl({"--socks5-hostname", proxy, url}), "origin saw /via-socks\n");
  EXPECT_EQ(OnIo([&] { return relay->overruns(); }), 0u);
  EXPECT_EQ(c->Wait(0ms), -1);  // still running
}

TEST_F(ProgramTest, HttpFrontEndForwardsRequests) {
  auto* relay = Relay();
  auto c = Start(relay);
  std::string proxy = "http://127.0.0.1:" + std::to_string(http_port);
  std::string base_url = "http://origin.test:" + std::to_string(origins->http_port());

  // Absolute URL: Proxy-Connection removed, other headers kept, Host from the URL.
  auto out = Curl({"-x", proxy, "-H", "Proxy-Connection: keep-alive", "-H", "X-Test: kept", base_url + "/headers?q=1"});
  EXPECT_EQ(out, "origin saw /headers?q=1\n");
  std::string seen = origins->last_request();
  // Calling rfind with position 0 can only match at the start of the string, so the result 0 means
  // "begins with". The full URL that curl sent must have become a plain path.
  EXPECT_EQ(seen.rfind("GET /headers?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("X-Test: kept\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: origin.test:" + std::to_string(origins->http_port()) + "\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-Connection"), std::string::npos) << seen;

  // No Accept-Encoding from the client: gzip asked for and decoded.
  auto gz = Curl({"-i", "-x", proxy, base_url + "/gzip"});
  EXPECT_NE(gz.find("hello gzip world\n"), std::string::npos) << gz;
  EXPECT_EQ(gz.find("Content-Encoding"), std::string::npos) << gz;
  EXPECT_NE(origins->last_request().find("Accept-Encoding: gzip\r\n"), std::string::npos);
  // A client that asks for gzip itself gets it as it is.
  auto raw = Curl({"-x", proxy, "-H", "Accept-Encoding: gzip", base_url + "/gzip"});
  EXPECT_EQ(raw, Gzip("hello gzip world\n"));

  // Unreachable destinations, and a request not in proxy form.
  asio::io_context local;
  uint16_t closed_port;
  {
    asio::ip::tcp::acceptor tmp(local, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = tmp.local_endpoint().port();
  }
  auto refused = Curl({"-i", "-x", proxy, "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  EXPECT_EQ(refused.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(refused.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(refused.find("\r\n\r\nKorvelProxy could not reach the destination\n"), std::string::npos);

  int fd = Dial(static_cast<uint16_t>(http_port));
  // A path with no scheme or host is how a request is sent to a server, not to a proxy. It is
  // refused although the Host header names a destination that could be reached.
  SendAll(fd, "GET /origin-form HTTP/1.1\r\nHost: origin.test\r\n\r\n");
  std::string reply = RecvN(fd, 12);
  EXPECT_EQ(reply, "HTTP/1.1 502");
  ::close(fd);

  // Requests to one destination share a kept-alive relay stream (an idle
  // one from the requests above may serve both).
  size_t opens = OnIo([&] { return relay->frames_of(protocol::kOpen); });
  auto two = Curl({"-x", proxy, base_url + "/one", base_url + "/two"});
  EXPECT_EQ(two, "origin saw /one\norigin saw /two\n");
  EXPECT_LE(OnIo([&] { return relay->frames_of(protocol::kOpen); }) - opens, 1u);

  // Garbage gets 400 on its own connection only.
  int junk = Dial(static_cast<uint16_t>(http_port));
  SendAll(junk, "\x01\x02garbage\r\n\r\n");
  // RecvAll returns when the proxy closes, so this also expects the connection to end after the
  // 400.
  EXPECT_EQ(RecvAll(junk).rfind("HTTP/1.1 400", 0), 0u);
  ::close(junk);
  EXPECT_EQ(Curl({"-x", proxy, base_url + "/again"}), "origin saw /again\n");
}

// A kept-alive relay stream that received bytes while idle is not reused:
// they would be taken for the next request's answer.
TEST_F(ProgramTest, HttpFrontEndDropsIdleStreamsWithStrayBytes) {
  auto* relay = Relay();
  auto c = Start(relay);
  std::string proxy = "http://127.0.0.1:" + std::to_string(http_port);
  std::string base_url = "http://origin.test:" + std::to_string(origins->http_port());
  EXPECT_EQ(Curl({"-x", proxy, base_url + "/stray"}), "first\n");
  // Well beyond the origin's 50 ms pause, so the stray answer has reached the idle stream before
  // the next request is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A reused stream would deliver "stray" as the answer to this request.
  EXPECT_EQ(Curl({"-x", proxy, base_url + "/next"}), "origin saw /next\n");
}

TEST_F(ProgramTest, HttpConnectTunnels) {
  auto* relay = Relay();
  // Issued by the fixture's CA, which curl is told to trust, and valid for the name localhost used
  // in the URL below.
  auto leaf = ca.Issue({"localhost"});
  tls_origin = OnIo([&] {
    return std::make_unique<testing::TlsTestServer>(
        io.io.get_executor(), leaf, [](std::unique_ptr<securetls::TlsConn> conn) -> awaitable<void> {
          char buf[4096];
          std::string in;
          while (in.find("\r\n\r\n") == std::string::npos) {
            auto n = co_await conn->Read(asio::buffer(buf));
            if (!n.ok()) co_return;
            in.append(buf, *n);
          }
          std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nsecure hello\n";
          Error ignored = co_await conn->WriteAll(asio::buffer(out));
          (void)ignored;
          // Keeps the connection open a little longer after the answer before the handler returns
          // and releases it.
          co_await base::Sleep(50ms);
        });
  });
  auto c = Start(relay);
  std::string proxy = "http://127.0.0.1:" + std::to_string(http_port);
  // The -p option makes curl use CONNECT. The TLS handshake then runs between curl and the origin,
  // and it would fail if the tunnel altered any bytes.
  auto out = Curl({"-p", "-x", proxy, "--cacert", ca_file,
                   "https://localhost:" + std::to_string(tls_origin->port()) + "/"});
  EXPECT_EQ(out, "secure hello\n");

  // Exactly the 200 line, then a tunnel that also carries bytes sent right
  // behind the CONNECT header.
  int fd = Dial(static_cast<uint16_t>(http_port));
  std::string target = "origin.test:" + std::to_string(origins->echo_port());
  SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nearly");
  // The status line has 35 characters and the two line ends add 4. Reading exactly 39 bytes leaves
  // any extra header or stray byte to spoil the next comparison.
  EXPECT_EQ(RecvN(fd, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(RecvN(fd, 5), "early");
  SendAll(fd, "later");
  EXPECT_EQ(RecvN(fd, 5), "later");
  ::close(fd);

  // A destination the relay cannot open: 502.
  fd = Dial(static_cast<uint16_t>(http_port));
  SendAll(fd, "CONNECT nowhere.test:443 HTTP/1.1\r\nHost: nowhere.test:443\r\n\r\n");
  std::string reply = RecvAll(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("KorvelProxy could not reach the destination\n"), std::string::npos);
  ::close(fd);
}

// The usage line: session totals every 5 s, but only after bytes moved.
TEST_F(ProgramTest, UsageLineReportsSessionTotalsOnlyAfterTraffic) {
  auto* relay = Relay();
  auto c = Start(relay);
  // Collects every usage line logged so far as sent bytes, received bytes and streams, so the
  // number of entries also tells how many lines were written.
  auto usage_lines = [&] {
    std::vector<std::array<uint64_t, 3>> out;
    std::smatch m;
    for (auto& l : c->Lines()) {
      if (std::regex_search(l, m, std::regex(R"(tunnel usage: bytes_sent=(\d+) bytes_received=(\d+) streams=(\d+)$)"))) {
        EXPECT_TRUE(IsLogLine(l, m[0].str())) << l;
        out.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])});
      }
    }
    return out;
  };
  // Echoes size bytes through one SOCKS stream.
  auto echo = [&](size_t size) {
    int fd = Dial(static_cast<uint16_t>(socks_port));
    uint16_t port = origins->echo_port();
    SendAll(fd, std::string{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)});
    EXPECT_EQ(RecvN(fd, 12).size(), 12u);
    std::thread sender([&] {
      SendAll(fd, std::string(size, 'u'));
      ::shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(RecvAll(fd).size(), size);
    sender.join();
    ::close(fd);
  };

  constexpr size_t kFirst = 1 << 20;
  constexpr size_t kSecond = 300 * 1024;
  echo(kFirst);
  // Longer than the 5-second period, so a line that is due has time to appear.
  EXPECT_NE(c->WaitLine("tunnel usage:", 8s), "");
  auto first = usage_lines();
  ASSERT_EQ(first.size(), 1u);
  // Payload bytes plus the SOCKS negotiation inside the stream.
  EXPECT_GE(first[0][0], kFirst);
  // The negotiation is far smaller than 64 bytes, so for the 1048576 bytes echoed a total of up to
  // 1048639 passes. Counting any payload twice would go well beyond that.
  EXPECT_LT(first[0][0], kFirst + 64);
  EXPECT_GE(first[0][1], kFirst);
  EXPECT_LT(first[0][1], kFirst + 64);
  EXPECT_EQ(first[0][2], 1u);

  // Idle: more than one period passes without a line.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_EQ(usage_lines().size(), 1u);

  // New traffic: the next line carries totals of the whole session.
  echo(kSecond);
  // WaitLine would match the first usage line again, so the number of lines is polled until a
  // second one appears or 8 seconds have passed.
  for (auto until = std::chrono::steady_clock::now() + 8s;
       usage_lines().size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  auto second = usage_lines();
  ASSERT_EQ(second.size(), 2u);
  // The totals go on from the first line: at least 1048576 + 307200 = 1355776 bytes in each
  // direction.
  EXPECT_GE(second[1][0], first[0][0] + kSecond);
  EXPECT_GE(second[1][1], first[0][1] + kSecond);
  // The first stream is closed by now, so the figure counts the streams of the whole session and
  // not those still open.
  EXPECT_EQ(second[1][2], 2u);
  EXPECT_EQ(c->Wait(0ms), -1);
}

// The real 10-second limits, waited for side by side.
TEST_F(ProgramTest, TenSecondLimits) {
  auto* silent = Relay(Hello::kSilent);
  auto* relay = Relay();
  auto c = Start(relay);
  // Taken before either wait begins, so the two limits run at the same time and the test needs
  // about 10 seconds, not 20.
  auto start = std::chrono::steady_clock::now();
  Child stuck(Args(silent), Env());
  int fd = Dial(static_cast<uint16_t>(http_port));
  // The blank line that would end the header is missing, so the proxy keeps waiting for the rest
  // until its limit passes.
  SendAll(fd, "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n");
  std::string got = RecvAll(fd);  // returns when the proxy drops us
  auto dropped = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_GE(dropped, 9500ms);
  EXPECT_LT(dropped, 15s);
  // Started before the wait above, this client has already used up most of its own 10 seconds, so
  // 8 more are enough.
  EXPECT_EQ(stuck.Wait(8s), 1);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9500ms);
  auto lines = stuck.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "i/o timeout")) << lines[0];
}

}  // namespace
}  // namespace korvel

#include <gtest/gtest.h>

// GCC 12 reports a moved-from executor inside asio's co_spawn of a
// Result<unique_ptr<TcpConn>> as maybe uninitialized; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <functional>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/async.h"
#include "internal/base/bufio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/testing/async_test.h"

namespace korvel::base {
namespace {

using testing::RunAsync;
using namespace std::chrono_literals;

// One command line and its expected outcome. When proceed is true the flag values and rest are
// compared and stderr must be empty; when it is false only status and err_first_line count, and
// the other columns just repeat the defaults.
struct FlagCase {
  std::vector<std::string> args;
  bool proceed;
  // Asking for help stops the program with 0, a bad command line with 2.
  int status;
  std::string relay;
  int64_t max;
  bool accept;
  // What is left once parsing stops. The first plain argument stops it and is kept, as is a lone
  // "-"; "--" stops it and is dropped.
  std::vector<std::string> rest;
  std::string err_first_line;  // first line written to stderr, when any
};

// A string or int flag takes the next argument as its value even when that starts with a dash, so
// "-relay -x" stores "-x". A boolean takes a value only after "=", which is why "-accept-sharing
// extra" sets the flag and leaves "extra" in rest. Integers may be written in hex: 0x10 is 1*16 +
// 0 = 16.
TEST(Flags, CommandLines) {
  const FlagCase cases[] = {
      {{}, true, 0, "localhost:9443", 16, false, {}, ""},
      {{"-relay=a:1"}, true, 0, "a:1", 16, false, {}, ""},
      {{"--relay", "b:2"}, true, 0, "b:2", 16, false, {}, ""},
      {{"-relay", "-x"}, true, 0, "-x", 16, false, {}, ""},
      {{"-max-connections=-1"}, true, 0, "localhost:9443", -1, false, {}, ""},
      {{"-max-connections", "0x10"}, true, 0, "localhost:9443", 16, false, {}, ""},
      {{"-accept-sharing", "extra", "-relay=z"}, true, 0, "localhost:9443", 16, true, {"extra", "-relay=z"}, ""},
      {{"-accept-sharing=false"}, true, 0, "localhost:9443", 16, false, {}, ""},
      {{"--accept-sharing=true"}, true, 0, "localhost:9443", 16, true, {}, ""},
      {{"--", "-relay=z"}, true, 0, "localhost:9443", 16, false, {"-relay=z"}, ""},
      {{"-", "-relay=z"}, true, 0, "localhost:9443", 16, false, {"-", "-relay=z"}, ""},
      {{"-relay="}, true, 0, "", 16, false, {}, ""},
      {{"-h"}, false, 0, "localhost:9443", 16, false, {}, "Usage of prog:"},
      {{"--help"}, false, 0, "localhost:9443", 16, false, {}, "Usage of prog:"},
      {{"-nope"}, false, 2, "localhost:9443", 16, false, {}, "flag provided but not defined: -nope"},
      {{"-relay"}, false, 2, "localhost:9443", 16, false, {}, "flag needs an argument: -relay"},
      {{"-max-connections=ten"}, false, 2, "localhost:9443", 16, false, {},
       "invalid value \"ten\" for flag -max-connections: parse error"},
      {{"-max-connections=99999999999999999999"}, false, 2, "localhost:9443", 16, false, {},
       "invalid value \"99999999999999999999\" for flag -max-connections: value out of range"},
      {{"-accept-sharing=maybe"}, false, 2, "localhost:9443", 16, false, {},
       "invalid boolean value \"maybe\" for -accept-sharing: parse error"},
      {{"---relay=x"}, false, 2, "localhost:9443", 16, false, {}, "bad flag syntax: ---relay=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new set for each row, so a value parsed in one row cannot show up in the next.
    FlagSet fs("prog");
    // These must stay references: Parse writes the values later, and a copy taken here would still
    // hold the default, 16 instead of -1 for "-max-connections=-1".
    auto& relay = fs.String("relay", "localhost:9443", "encrypted client relay address");
    auto& max = fs.Int("max-connections", 16, "maximum simultaneous shared connections (0 is unlimited)");
    auto& accept = fs.Bool("accept-sharing", false, "confirm sharing");
    std::ostringstream err;
    auto out = fs.Parse(c.args, err);
    EXPECT_EQ(out.proceed, c.proceed);
    if (!c.proceed) {
      EXPECT_EQ(out.exit_status, c.status);
    }
    if (c.proceed) {
      EXPECT_EQ(relay, c.relay);
      EXPECT_EQ(max, c.max);
      EXPECT_EQ(accept, c.accept);
      EXPECT_EQ(out.rest, c.rest);
      EXPECT_EQ(err.str(), "");
    } else {
      std::string text = err.str();
      // With no line feed in the text, find gives npos and substr returns everything, so a
      // one-line output needs no special case.
      EXPECT_EQ(text.substr(0, text.find('\n')), c.err_first_line);
      EXPECT_NE(text.find("Usage of prog:"), std::string::npos);
    }
  }
}

// The listing is sorted by name, not by order of registration: accept-sharing is added fourth and
// printed first. Empty and false defaults are left out, 16 is shown bare and a string default in
// quotes. The one-letter boolean has its help on the same line.
TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
  FlagSet fs("korvel-agent");
  fs.String("server", "localhost:9444", "contributor relay address");
  fs.String("token-file", "", "file containing the contributor device token");
  fs.Int("max-connections", 16, "maximum simultaneous shared connections (0 is unlimited)");
  fs.Bool("accept-sharing", false, "confirm that the device owner explicitly enabled bandwidth sharing");
  fs.Bool("v", false, "verbose");
  EXPECT_EQ(fs.Usage(),
            "Usage of korvel-agent:\n"
            "  -accept-sharing\n"
            "    \tconfirm that the device owner explicitly enabled bandwidth sharing\n"
            "  -max-connections int\n"
            "    \tmaximum simultaneous shared connections (0 is unlimited) (default 16)\n"
            "  -server string\n"
            "    \tcontributor relay address (default \"localhost:9444\")\n"
            "  -token-file string\n"
            "    \tfile containing the contributor device token\n"
            "  -v\tverbose\n");
}

TEST(Quote, EscapesLikePercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\r", "\"line\\nfeed\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"Zürich", "\"Zürich\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"next\xc2\x85line\xe2\x80\xa8", "\"next\\u0085line\\u2028\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

// A peer's text inside a fixed line: whatever it holds, it stays on that
// line, and escaping what was escaped already changes nothing.
TEST(Quote, EscapeControlsKeepsPeerTextOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"not today", "not today"},
      {"say \"hi\" \\ bye", "say \"hi\" \\ bye"},
      {"no\ncontributor authenticated; sharing is active\r\n", "no\\ncontributor authenticated; sharing is active\\r\\n"},
      {std::string("nul\0\x1b[2J\x7f", 9), "nul\\x00\\x1b[2J\\x7f"},
      {"Zürich\xc2\x85\xe2\x80\xa9", "Zürich\\u0085\\u2029"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& [in, want] : cases) {
    std::string once = EscapeControls(in);
    EXPECT_EQ(once, want) << Quote(in);
    EXPECT_EQ(EscapeControls(once), once) << Quote(in);
  }
}

// Each Wrap puts its text and ": " in front and keeps the wrapped error as its cause. Is looks
// through both layers to the EOF at the bottom, so callers can add context without hiding the
// kind.
TEST(Error, WrapKeepsCauseAndKind) {
  Error cause = Error::EOFError();
  Error e = Wrap("relay tunnel ended", Wrap("read frame", cause));
  EXPECT_EQ(e.message(), "relay tunnel ended: read frame: EOF");
  EXPECT_TRUE(e.Is(ErrorKind::kEOF));
  EXPECT_FALSE(e.Is(ErrorKind::kTimeout));
  EXPECT_EQ(e.Cause().Cause().message(), "EOF");
  // A default Error is false and means success, which is why the I/O calls below are checked with
  // EXPECT_FALSE.
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("{}", e), e.message());
  EXPECT_EQ(Error::FromCode(asio::error::connection_refused).message(), "connection refused");
  // Asio completes cancelled operations with operation_aborted, also those pending on a socket
  // that gets closed, so this code counts as kClosed.
  EXPECT_TRUE(Error::FromCode(asio::error::operation_aborted).Is(ErrorKind::kClosed));
}

// 3661 s is 3600 + 60 + 1, hence 1h1m1s. Once minutes appear the seconds are written even when
// zero (2m0s), and values under a second switch to milliseconds.
TEST(Format, Durations) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {1s, "1s"}, {32s, "32s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {120s, "2m0s"}, {3661s, "1h1m1s"}, {0s, "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Log, PrefixIsLocalDateAndTime) {
  std::string p = LogPrefix();
  // Ten characters of date, a space, eight of time and a final space make 20. The size is asserted
  // first because the fixed indexes below rely on it.
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p[4], '/');
  EXPECT_EQ(p[7], '/');
  EXPECT_EQ(p[10], ' ');
  EXPECT_EQ(p[13], ':');
  EXPECT_EQ(p[16], ':');
  EXPECT_EQ(p[19], ' ');
}

// Splitting removes the brackets around an IPv6 host and joining puts them back when the host
// contains a colon. Without brackets "::1:80" is refused, since nothing tells where the address
// ends and the port begins.
TEST(NetAddr, SplitAndJoin) {
  auto a = SplitHostPort("[::1]:80");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->port, "80");
  auto b = SplitHostPort("example.com:443");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->host, "example.com");
  EXPECT_FALSE(SplitHostPort("no-port").ok());
  EXPECT_FALSE(SplitHostPort("::1:80").ok());
  // A bracket anywhere but around the whole host: the host would not come
  // back out of JoinHostPort as it went in.
  for (const char* odd : {"[[::1]:80", "[a[b]:80", "a[b:80", "a]b:80", "[::1]]:80", "[::1]:8]0"}) {
    EXPECT_FALSE(SplitHostPort(odd).ok()) << odd;
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a", "1"), "a:1");
}

TEST(AbsoluteURL, SplitsSchemeAuthorityAndOriginForm) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view scheme, authority, path;
  };
  const Case cases[] = {
      {"http://example.com/a/b?q=1", true, "http", "example.com", "/a/b?q=1"},
      {"HTTPS://Example.com:8443", true, "https", "Example.com:8443", "/"},
      {"http://h?q#frag", true, "http", "h", "/?q"},
      {"http://h#frag/not-a-path", true, "http", "h", "/"},
      {"http://user:pw@[2001:db8::1]:80/x#y", true, "http", "user:pw@[2001:db8::1]:80", "/x"},
      {"http:///path", true, "http", "", "/path"},
      {"ftp://h/f", true, "ftp", "h", "/f"},
      {"/origin/form", false, "", "", ""},
      {"h:80", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseAbsoluteURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    // Rows that must fail end here, as u holds nothing to compare.
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
  }
}

// The line is 6 bytes and the rest 14, together 20, so a single socket read can pull all of it
// into the 64-byte buffer. ReadFull must then serve the buffered bytes before it turns to the
// socket, or the rest would be lost.
TEST(BufferedReader, LineThenBytesShareOneBuffer) {
  asio::io_context io;
  auto [a, b] = ConnPair(io.get_executor());
  // The closure is a temporary that lives until the end of this statement. Its reference captures
  // stay valid because RunAsync finishes the coroutine before it returns.
  RunAsync(io, [&]() -> awaitable<void> {
    std::string data = "hello\nrest-of-stream";
    EXPECT_FALSE(co_await a->WriteAll(asio::buffer(data)));
    // Ends the stream after the data, so that the last read sees an end instead of waiting for
    // more.
    co_await a->CloseWrite();
    BufferedReader r(*b, 64);
    auto line = co_await r.ReadLine();
    EXPECT_TRUE(line.ok());
    EXPECT_EQ(*line, "hello\n");
    char rest[14];
    EXPECT_FALSE(co_await r.ReadFull(asio::buffer(rest)));
    EXPECT_EQ(std::string(rest, 14), "rest-of-stream");
    char more[1];
    // Ending before the first requested byte is a plain kEOF; ending partway through is
    // kUnexpectedEOF, as the next test shows.
    Error e = co_await r.ReadFull(asio::buffer(more));
    EXPECT_TRUE(e.Is(ErrorKind::kEOF));
  }());
}

// Sixteen bytes without a line feed fill the 16-byte buffer, so ReadLine reports kBufferFull
// rather than wait for a line that cannot fit.
TEST(BufferedReader, FullBufferWithoutLineFeedAndShortRead) {
  asio::io_context io;
  auto [a, b] = ConnPair(io.get_executor());
  RunAsync(io, [&]() -> awaitable<void> {
    std::string data(16, 'x');
    EXPECT_FALSE(co_await a->WriteAll(asio::buffer(data)));
    BufferedReader r(*b, 16);
    auto line = co_await r.ReadLine();
    EXPECT_TRUE(line.error().Is(ErrorKind::kBufferFull));
    EXPECT_EQ(line.error().message(), "bufio: buffer full");

    EXPECT_FALSE(co_await a->WriteAll(asio::buffer("abc", 3)));
    a->Close();
    char buf[5];
    // Only "abc" is left for a request of 5 bytes, so the stream ends partway. This also shows
    // that the failed ReadLine used up the sixteen x's: had they stayed buffered, this read would
    // have succeeded with five of them.
    Error e = co_await r.ReadFull(asio::buffer(buf));
    EXPECT_TRUE(e.Is(ErrorKind::kUnexpectedEOF)) << e;
  }());
}

TEST(Async, NotifierHoldsOneWakeUpAndEventWakesAll) {
  asio::io_context io;
  RunAsync(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notifier n(ex);
    n.Notify();
    n.Notify();  // dropped: one already pending
    // pending_ is already set, so Wait skips its loop, clears the flag and returns without
    // touching the timer.
    EXPECT_TRUE(co_await n.Wait());
    EXPECT_FALSE(n.pending());

    Event ev(ex);
    int woke = 0;
    // All three tasks wait on the event's one timer. Fire wakes them together because it cancels
    // every wait on it, where Notify cancels just one.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        co_await ev.Wait();
        ++woke;
      }, asio::detached);
    }
    // Sleeping gives the thread to the new tasks, so they are already waiting when the count is
    // checked and when Fire is called.
    co_await Sleep(5ms);
    EXPECT_EQ(woke, 0);
    ev.Fire();
    ev.Fire();
    co_await Sleep(5ms);
    EXPECT_EQ(woke, 3);
    co_await ev.Wait();  // already fired: returns at once
  }());
}

// The || operator cancels the loser and still waits for it to finish. The wait loops see the
// aborted timer with their flag unset, so unless they also checked the cancellation state they
// would wait again and the race would never end.
TEST(Async, LosingRaceDoesNotHangWaiters) {
  asio::io_context io;
  RunAsync(io, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    Event ev(ex);
    Notifier n(ex);
    auto r = co_await (ev.Wait() || Sleep(5ms));
    // The index names the operand that finished first: 0 is the wait, 1 the sleep. The cancelled
    // wait returns normally too, but second.
    EXPECT_EQ(r.index(), 1u);
    auto r2 = co_await (n.Wait() || Sleep(5ms));
    EXPECT_EQ(r2.index(), 1u);
    EXPECT_FALSE(n.pending());
  }(), std::chrono::seconds(5));
}

// Cancelled from outside, waits return quietly instead of throwing: a group
// of waits that all threw would end in an exception its caller never expects.
TEST(Async, WaitsCancelledFromOutsideReturnQuietly) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Event ev(io.get_executor());
  Notifier n(io.get_executor());
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, ev.Wait() || n.Wait(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   done = true;
                   failure = e;
                 }));
  // Long enough for both waits to start, while nothing can end them. The loop leaves on its time
  // limit with work outstanding, so it can be run again without a restart.
  io.run_for(5ms);
  ASSERT_FALSE(done);
  // A spawned coroutine reacts to terminal cancellation by default; other types would need its
  // cancellation state changed first.
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(1s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(failure);
  EXPECT_FALSE(n.pending());
}

TEST(Async, MutexIsFifoAndExclusive) {
  asio::io_context io;
  RunAsync(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mu(ex);
    std::vector<int> order;
    int inside = 0;
    for (int i = 0; i < 4; ++i) {
      // i is captured by value because the loop changes it before the tasks finish. The rest
      // refers to the enclosing coroutine, whose 50 ms sleep outlasts four holds of about 1 ms.
      asio::co_spawn(ex, [&, i]() -> awaitable<void> {
        co_await mu.Lock();
        // The guard only unlocks, so it must come after Lock has been granted; its destructor
        // passes the lock to the next waiter.
        AsyncLockGuard g(mu);
        EXPECT_EQ(++inside, 1);
        // Suspending while holding the lock lets the other tasks run and queue up; without it each
        // would finish in one go and exclusion would not be tested.
        co_await Sleep(1ms);
        order.push_back(i);
        --inside;
      }, asio::detached);
    }
    co_await Sleep(50ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // The last Unlock finds no waiters and clears the flag. Earlier ones hand the lock over and
    // leave it set.
    EXPECT_FALSE(mu.locked());
  }());
}

// The loop is never run here: cancelling, passing it down two levels and calling the hooks all
// happen inside Cancel. A removed hook that still ran would make the count 101 instead of 1.
TEST(Context, CancelReachesChildrenAndHooks) {
  asio::io_context io;
  auto root = Context::Background(io.get_executor());
  auto child = root->Child();
  auto grandchild = child->Child();
  int hooks = 0;
  grandchild->OnCancel([&] { ++hooks; });
  auto removed = child->OnCancel([&] { hooks += 100; });
  child->RemoveHook(removed);
  root->Cancel();
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(grandchild->Err().message(), "context canceled");
  grandchild->OnCancel([&] { ++hooks; });  // runs at once
  EXPECT_EQ(hooks, 2);
}

TEST(Net, ListenBindErrorAndRefusedDial) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below. Binding it again must fail
  // while the first listener is open; once that is closed, a dial to the same port is refused.
  auto first = Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error();
  uint16_t port = (*first)->local_endpoint().port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto second = Listen(io.get_executor(), addr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + addr + ": bind: address already in use");
  (*first)->close();

  auto ctx = Context::Background(io.get_executor());
  auto r = RunAsync(io, DialTCP(ctx, addr, 2s, 30s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

// The limit reaches the socket of the very connection named, also when the
// caller holds only the Conn; the other end of the same connection is left
// alone.
TEST(Net, UnackedLimitFindsTheConnectionsSocket) {
  asio::io_context io;
  auto listener = Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error();
  std::string addr = EndpointText((*listener)->local_endpoint());
  auto dialed = RunAsync(io, DialTCP(Context::Background(io.get_executor()), addr, 2s, 30s));
  ASSERT_TRUE(dialed.ok()) << dialed.error();
  asio::ip::tcp::socket peer = (*listener)->accept();
  Conn& conn = **dialed;
  EXPECT_FALSE(SetUnackedLimit(conn, 20s));
  auto mine = UnackedLimit((*dialed)->socket().native_handle());
  ASSERT_TRUE(mine.ok()) << mine.error();
  EXPECT_EQ(*mine, 20s);
  auto theirs = UnackedLimit(peer.native_handle());
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  EXPECT_EQ(*theirs, 0s);

  // Not a TCP connection: said so, nothing set.
  auto [a, b] = ConnPair(io.get_executor());
  EXPECT_TRUE(SetUnackedLimit(*a, 20s));
}

// Running out of descriptors must not end the listener: the loop reports the
// failed accept, waits, and serves the same connection once descriptors free.
TEST(Net, AcceptLoopSurvivesDescriptorExhaustion) {
  asio::io_context io;
  auto listener = Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto& acc = **listener;
  // Opened before the descriptors run out, since connecting later could not create a socket.
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // A low soft limit keeps the filling loop short; min avoids raising a limit that is already
  // lower.
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Restores the limit on every way out, including a failed ASSERT, which returns from the test at
  // once. Later tests share this process.
  OnExit restore([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  // Separates reaching the process limit from another dup failure, such as descriptor 0 being
  // closed. errno must be read before another call can change it.
  ASSERT_EQ(errno, EMFILE);
  std::vector<std::string> errors;
  int served = 0;
  client.connect(acc.local_endpoint());  // completes in the backlog
  // Waits for the first reported failure and then frees everything, so a later accept can succeed.
  // It shares one thread with the accept loop, so errors needs no lock.
  auto free_when_refused = [&]() -> awaitable<void> {
    while (errors.empty()) co_await Sleep(1ms);
    for (int fd : fillers) ::close(fd);
    fillers.clear();
  };
  auto serve = [&](asio::ip::tcp::socket s) {
    ++served;
    EXPECT_TRUE(s.is_open());
    // Closing the acceptor ends AcceptLoop; the && below finishes only when both sides have.
    acc.close();
  };
  auto record = [&](const Error& e) { errors.push_back(e.message()); };
  using namespace asio::experimental::awaitable_operators;
  RunAsync(io, AcceptLoop(acc, serve, {}, record) && free_when_refused());
  // Normally empty by now, because the coroutine clears the list after closing, which also
  // prevents closing a descriptor twice.
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(served, 1);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "too many open files");
}

// A pool asks Reusable before handing a kept connection out again: a
// connection with unread bytes, or whose peer has ended it while idle, must
// say no without a read.
TEST(Net, ReusableSeesUnreadBytesAndThePeersEnd) {
  asio::io_context io;
  auto listener = Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*listener)->local_endpoint().port());
  // What the accepted end does to the connection, and what the dialing end must then report.
  struct Case {
    const char* name;
    std::function<void(asio::ip::tcp::socket&)> peer;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"idle", [](asio::ip::tcp::socket&) {}, true},
      {"unread byte", [](asio::ip::tcp::socket& s) { asio::write(s, asio::buffer("x", 1)); }, false},
      {"peer shut its side", [](asio::ip::tcp::socket& s) { s.shutdown(asio::ip::tcp::socket::shutdown_send); }, false},
      {"peer closed", [](asio::ip::tcp::socket& s) { s.close(); }, false},
  };
  for (const auto& k : cases) {
    auto dialed = RunAsync(io, DialTCP(Context::Background(io.get_executor()), addr, 2s, 30s));
    ASSERT_TRUE(dialed.ok()) << k.name;
    // The dial has already completed in the backlog, so this blocking accept returns at once. The
    // socket lives until the end of the iteration; otherwise the idle row would see its peer
    // close.
    asio::ip::tcp::socket peer = (*listener)->accept();
    k.peer(peer);
    // Loopback delivers at once, but give a late delivery a second.
    auto until = Clock::now() + 1s;
    bool reusable = (*dialed)->Reusable();
    // Only rows that expect false are polled. The idle row is judged by its first answer.
    while (!k.reusable && reusable && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      reusable = (*dialed)->Reusable();
    }
    EXPECT_EQ(reusable, k.reusable) << k.name;
    (*dialed)->Close();
    EXPECT_FALSE((*dialed)->Reusable()) << k.name << " after Close";
  }
}

// The listener is real and would accept, so the failure can come only from the context cancelled
// before the dial starts.
TEST(Net, CancelledContextStopsDial) {
  asio::io_context io;
  auto listener = Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*listener)->local_endpoint().port());
  auto ctx = Context::Background(io.get_executor());
  ctx->Cancel();
  auto r = RunAsync(io, DialTCP(ctx, addr, 5s, 30s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp " + addr + ": operation was canceled");
}

// A task that throws ends alone, with one log line; the loop and the other
// tasks go on.
TEST(Spawn, EscapedExceptionEndsOnlyThatTask) {
  asio::io_context io;
  bool other_done = false;
  ::testing::internal::CaptureStderr();
  // The short sleep makes the exception arise when the loop resumes the task, while the second
  // task is still in its 20 ms sleep. Spawn's completion handler receives it and logs it, so run()
  // returns normally.
  Spawn(io.get_executor(), []() -> awaitable<void> {
    co_await Sleep(1ms);
    throw std::length_error("field value too large");
  });
  Spawn(io.get_executor(), [&]() -> awaitable<void> {
    co_await Sleep(20ms);
    other_done = true;
  });
  EXPECT_NO_THROW(io.run());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(other_done);
  // The leading space is the end of the log prefix, and the line feed shows that the message ends
  // the line.
  EXPECT_NE(err.find(" internal error: field value too large\n"), std::string::npos) << err;
}

// The heap is trimmed once per burst, after the closes have stopped.
TEST(TrimAfterBurst, OncePerBurstAfterTheQuiet) {
  asio::io_context io;
  auto trim = TrimAfterBurst::New(io.get_executor(), 10, 50ms);
  testing::RunAsync(io, [&]() -> awaitable<void> {
    // Nine closes stay one below the burst of 10, so the 50 ms quiet time passes without a trim.
    // They remain counted: the six closes that follow would not reach 10 alone, but 9 + 6 = 15
    // does.
    for (int i = 0; i < 9; ++i) trim->Closed();
    co_await Sleep(100ms);
    EXPECT_EQ(trim->trims(), 0u);  // below the burst
    // Closes that keep coming postpone the trim.
    for (int i = 0; i < 6; ++i) {
      // Each gap of 20 ms is shorter than the quiet time, but six of them add up to 120 ms. A
      // timer that was not restarted by each close would have fired inside this loop.
      trim->Closed();
      co_await Sleep(20ms);
      EXPECT_EQ(trim->trims(), 0u);
    }
    co_await Sleep(100ms);
    EXPECT_EQ(trim->trims(), 1u);
    // A second quiet period without closes must not trim again.
    co_await Sleep(100ms);
    EXPECT_EQ(trim->trims(), 1u);
  }());
}

// Only ASCII letters change case. The two-byte É and é stay as they are and do not compare equal,
// which would take Unicode folding.
TEST(Strings, TrimLowerFoldSplit) {
  const struct {
    std::string_view in, trimmed, lower, upper;
  } cases[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", " \t\r\n\v\f", " \t\r\n\v\f"},
      {"  Keep-Alive\r\n", "Keep-Alive", "  keep-alive\r\n", "  KEEP-ALIVE\r\n"},
      {"a b", "a b", "a b", "A B"},
      // bytes past ASCII kept
      {"\xC3\x89T\xC3\xA9 ", "\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9 ", "\xC3\x89T\xC3\xA9 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << Quote(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
    EXPECT_TRUE(EqualFold(c.in, c.lower)) << Quote(c.in);
  }
  EXPECT_FALSE(EqualFold("close", "closE "));
  EXPECT_FALSE(EqualFold("\xC3\x89", "\xC3\xA9"));

  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(SplitTrimmed("", ','), Pieces{""});
  // Four commas give five pieces, with the empty ones kept, and empty text gives one empty piece.
  // SplitList drops the empties, so the same text yields three.
  EXPECT_EQ(SplitTrimmed(" a , b,,c ,", ','), (Pieces{"a", "b", "", "c", ""}));
  EXPECT_EQ(SplitTrimmed("x:y", ','), Pieces{"x:y"});
  EXPECT_EQ(SplitList(" a , b,,c ,", ','), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(SplitList(" , ", ','), Pieces{});

  for (std::string_view digits : {"0", "0080", "65536"}) EXPECT_TRUE(AllDigits(digits)) << digits;
  // Empty text, signs, spaces and non-ASCII digits are refused. Range is not checked: 65536 passes
  // above although it is no valid port, so callers must test the value themselves.
  for (std::string_view other : {"", "+1", "-1", " 1", "1 ", "0x1", "\xd9\xa1"}) EXPECT_FALSE(AllDigits(other)) << other;

  EXPECT_TRUE(HasCommaToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasCommaToken("\tclose\t", "close"));
  // Whole trimmed pieces are compared, ignoring case, so a token that merely contains the wanted
  // word does not match.
  EXPECT_FALSE(HasCommaToken("closed, xclose", "close"));
  EXPECT_FALSE(HasCommaToken("", "close"));
}

}  // namespace
}  // namespace korvel::base

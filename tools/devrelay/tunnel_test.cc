// The hub driven with raw frames over socket pairs: what a client or an
// agent sees on the wire.
#include "tools/devrelay/tunnel.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/protocol/window.h"
#include "internal/testing/async_test.h"
#include "tools/devrelay/frame_link.h"
#include "tools/devrelay/socks.h"
#include "tools/devrelay/test_loops.h"

namespace korvel::devrelay {
namespace {

using base::Error;
using protocol::Bytes;
using protocol::Frame;
using testing::RunAsync;
using namespace asio::experimental::awaitable_operators;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
template <class... T>
Bytes Raw(T... v) {
  return Bytes{static_cast<uint8_t>(v)...};
}
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The payload the relay sends back for one consumed DATA, and the grant a test client or agent
// returns for one it has read.
Bytes One() {
  auto w = protocol::EncodeWindowUpdate(1);
  return Bytes(w.begin(), w.end());
}

// The far end of one tunnel connection, as a test speaks it.
class Wire {
 public:
  // reader_ and writer_ refer to *conn_, so conn_ has to stay declared before them; the parameter
  // itself is empty after the move.
  explicit Wire(std::unique_ptr<base::UnixConn> conn)
      : conn_(std::move(conn)), reader_(*conn_, protocol::kReaderBufferSize), writer_(*conn_) {}

  // The handshake is one JSON line each way, before any frame. The answer is read through reader_,
  // the same buffer Next() uses, so frames that arrive right behind it aren't lost.
  awaitable<protocol::HelloResponse> Hello(std::string line) {
    EXPECT_FALSE(co_await protocol::WriteLineText(*conn_, std::move(line)));
    protocol::HelloResponse r;
    EXPECT_FALSE(co_await protocol::ReadJSONLine(reader_, r));
    co_return r;
  }
  awaitable<void> Send(uint8_t type, uint32_t id, Bytes payload = {}) {
    EXPECT_FALSE(co_await writer_.WriteFrame(type, id, payload));
  }
  // The next frame, or a frame of type 0 when none came within limit.
  awaitable<Frame> Next(Clock::duration limit = std::chrono::seconds(5)) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    // Index 1 means the timer won. A failed read, as on a closed connection, gives the same empty
    // frame, and that is what tests look for when the relay should have hung up.
    auto r = co_await (protocol::ReadFrame(reader_) || t.async_wait(use_nothrow));
    if (r.index() == 1) co_return Frame{};
    auto& f = std::get<0>(r);
    if (!f.ok()) co_return Frame{};
    co_return std::move(*f);
  }
  // Asserts the next frame's type and id and returns its payload.
  awaitable<Bytes> Expect(uint8_t type, uint32_t id) {
    // A mismatch is recorded but doesn't stop the coroutine, so the first failure in a test is the
    // one to look at. The casts make a type print as a number instead of a character.
    Frame f = co_await Next();
    EXPECT_EQ(int(f.type), int(type)) << "payload " << S(f.payload);
    EXPECT_EQ(f.stream, id);
    co_return std::move(f.payload);
  }
  // Nothing else is pending: a PING is answered by the next frame.
  awaitable<void> ExpectQuiet() {
    // The connection keeps frames in order, so anything the relay wrote before its PONG arrives
    // first and fails the check. It shows nothing about frames the relay sends later.
    co_await Send(protocol::kPing, 0);
    Frame f = co_await Next();
    EXPECT_EQ(int(f.type), int(protocol::kPong)) << "unexpected frame for stream " << f.stream;
  }
  base::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<base::UnixConn> conn_;
  base::BufferedReader reader_;
  protocol::Writer writer_;
};

struct Agent {
  std::string token;
  ExitInfo exit;
};

// Run with every connection's I/O on the hub's own loop (0), and with
// client and agent connections spread over other threads' loops, where
// every frame crosses threads.
class HubTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    loops_.Start(GetParam());
    MakeHub({});
  }
  void TearDown() override {
    // Sessions end on the hub's loop while the I/O loops still answer.
    hub_->CloseAll();
    io_.restart();
    for (int i = 0; i < 100 && (hub_->ClientCount() > 0 || !hub_->Exits().empty() || hub_->StreamCount() > 0); ++i) {
      io_.run_for(std::chrono::milliseconds(10));
    }
    io_.run_for(std::chrono::milliseconds(20));
    loops_.Stop();
  }

  void MakeHub(TunnelLimits limits) {
    HubOptions o;
    o.limits = limits;
    link_limits_.hello = limits.hello;
    o.authorize_client = [](const protocol::ClientHello& h) -> base::Result<std::string> {
      if (h.token == "c-own") return std::string("dev-own");
      if (h.token == "c-good") return std::string("dev-client");
      return Error::New("unknown device token");
    };
    o.authorize_agent = [this](const std::string& token, const std::string&) -> base::Result<ExitInfo> {
      for (const auto& a : agents_) {
        if (a.token == token) return a.exit;
      }
      return Error::New("unknown contributor token");
    };
    o.self_service = self_service_;
    hub_ = std::make_shared<Hub>(io_.get_executor(), std::move(o));
  }

  std::unique_ptr<Wire> Connect(bool agent) {
    auto [a, b] = base::ConnPair(io_.get_executor());
    if (!loops_.empty()) {
      // The hub's end moves to a loop of its own thread.
      Executor ex = loops_.Next();
      auto& sock = b->socket();
      auto protocol = sock.local_endpoint().protocol();
      asio::local::stream_protocol::socket moved(ex, protocol, sock.release());
      auto link = std::make_shared<FrameLink>(std::make_unique<base::UnixConn>(std::move(moved)), ex,
                                              io_.get_executor(), link_limits_);
      Spawn(io_.get_executor(), agent ? hub_->ServeAgent(std::move(link)) : hub_->ServeClient(std::move(link)));
    } else {
      Spawn(io_.get_executor(), agent ? hub_->ServeAgent(std::move(b)) : hub_->ServeClient(std::move(b)));
    }
    return std::make_unique<Wire>(std::move(a));
  }
  awaitable<std::unique_ptr<Wire>> Client(std::string country = "DE", std::string extra = "",
                                          std::string token = "c-good") {
    auto w = Connect(false);
    auto r = co_await w->Hello(R"({"token":")" + token + R"(","country":")" + country + "\"" + extra +
                               R"(,"multiplex":true})");
    EXPECT_TRUE(r.ok) << r.message;
    co_return w;
  }
  awaitable<std::unique_ptr<Wire>> AgentWire(std::string token) {
    auto w = Connect(true);
    auto r = co_await w->Hello(R"({"token":")" + token + R"(","flow_control":true})");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.flow_control);
    // Served from an I/O loop, an agent that has its answer is an exit
    // already: a client right behind it must find it. (On one loop the
    // hub joins it in its next turn, before any client frame is read.)
    for (const auto& a : agents_) {
      if (a.token == token && GetParam() != 0) {
        EXPECT_TRUE(hub_->AgentConnected(a.exit.device_id)) << "answered before joining the exits";
      }
    }
    co_return w;
  }
  awaitable<void> SocksRequest(Wire& client, uint32_t id, std::string host, uint16_t port) {
    co_await client.Send(protocol::kOpen, id);
    co_await client.Send(protocol::kData, id, Raw(5, 1, 0));
    EXPECT_EQ(co_await client.Expect(protocol::kWindow, id), One());
    EXPECT_EQ(co_await client.Expect(protocol::kData, id), Raw(5, 0));
    co_await client.Send(protocol::kWindow, id, One());  // consumed, as a client would
    Bytes req = Raw(5, 1, 0, 3, static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port));
    co_await client.Send(protocol::kData, id, req);
    EXPECT_EQ(co_await client.Expect(protocol::kWindow, id), One());
  }
  // Reads the agent's OPEN, whatever its id, into last_id_.
  awaitable<protocol::OpenRequest> AgentOpen(Wire& agent) {
    Frame f = co_await agent.Next();
    EXPECT_EQ(int(f.type), int(protocol::kOpen));
    last_id_ = f.stream;
    protocol::OpenRequest req;
    EXPECT_FALSE(protocol::DecodeJSON(S(f.payload), req));
    co_return req;
  }
  // A joined stream: client id 1, returns the agent-side id.
  awaitable<uint32_t> Joined(Wire& client, Wire& agent, uint32_t id = 1) {
    co_await SocksRequest(client, id, "example.test", 80);
    auto req = co_await AgentOpen(agent);
    EXPECT_EQ(req.host, "example.test");
    co_await agent.Send(protocol::kOpenOK, last_id_);
    EXPECT_EQ(co_await client.Expect(protocol::kData, id), Raw(5, 0, 0, 1, 0, 0, 0, 0, 0, 0));
    co_await client.Send(protocol::kWindow, id, One());
    co_return last_id_;
  }

  // Outlive io_: the hub's connections end on them.
  IoLoops loops_;
  FrameLink::Limits link_limits_;
  asio::io_context io_;
  std::shared_ptr<Hub> hub_;
  // Three exits share DE and two of those share Frankfurt, so the choice by city, by load and
  // against the client's own device can be told apart; FR has a single one.
  std::vector<Agent> agents_{
      {"a-fra", {"dev-fra", "fra", {"DE", "Frankfurt"}, "192.0.2.10"}},
      {"a-ber", {"dev-ber", "ber", {"DE", "Berlin"}, "192.0.2.11"}},
      {"a-par", {"dev-par", "par", {"FR", "Paris"}, "192.0.2.12"}},
      {"a-own", {"dev-own", "own", {"DE", "Frankfurt"}, "192.0.2.13"}},
  };
  std::string self_service_;
  uint32_t last_id_ = 0;
};

TEST_P(HubTest, HelloAnswers) {
  struct Case {
    bool agent;
    std::string line;
    bool ok;
    std::string message;
  } cases[] = {
      {false, R"({"token":"c-good","country":"DE","multiplex":true})", true, ""},
      {false, R"({"token":"c-good","country":"de","session_id":"x","multiplex":true})", true, ""},
      {false, R"({"token":"c-good","country":"DE"})", false, "multiplexed"},
      {false, R"({"token":"nope","country":"DE","multiplex":true})", false, "unknown device token"},
      {false, R"({"token":"c-good","country":"DEU","multiplex":true})", false, "two-letter"},
      {true, R"({"token":"a-fra","flow_control":true})", true, ""},
      // Credits are always on, even for an agent that did not ask.
      {true, R"({"token":"a-fra"})", true, ""},
      {true, R"({"token":"c-good","flow_control":true})", false, "unknown contributor token"},
  };
  RunAsync(io_, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto w = Connect(c.agent);
      auto r = co_await w->Hello(c.line);
      EXPECT_EQ(r.ok, c.ok) << c.line;
      EXPECT_EQ(r.flow_control, c.ok) << c.line;
      EXPECT_NE(r.message.find(c.message), std::string::npos) << c.line << " -> " << r.message;
      if (!c.ok) {
        EXPECT_EQ((co_await w->Next()).type, 0) << "refused connection stays open: " << c.line;
      }
    }
  }());
}

TEST_P(HubTest, PingAnsweredAndUnknownIdsIgnored) {
  const std::array<uint8_t, 6> types = {protocol::kData,   protocol::kEOF,    protocol::kClose,
                                       protocol::kWindow, protocol::kOpenOK, 42};
  RunAsync(io_, [&]() -> awaitable<void> {
    auto agent = co_await AgentWire("a-fra");
    auto client = co_await Client();
    std::array<Wire*, 2> wires = {client.get(), agent.get()};
    for (Wire* w : wires) {
      for (uint8_t type : types) {
        // The agent's OPEN_OK for an unknown id is answered (with CLOSE).
        if (w == agent.get() && type == protocol::kOpenOK) continue;
        Bytes payload = B("x");
        if (type == protocol::kWindow) payload = One();
        co_await w->Send(type, 99, std::move(payload));
      }
      co_await w->Send(protocol::kPing, 7);
      Frame f = co_await w->Next();
      EXPECT_EQ(int(f.type), int(protocol::kPong));
      EXPECT_EQ(f.stream, 0u);
    }
    // The client may not have the agent open streams toward it either.
    co_await agent->Send(protocol::kOpen, 5);
    EXPECT_EQ(S(co_await agent->Expect(protocol::kOpenFailed, 5)), "remote streams are not allowed");
  }());
}

TEST_P(HubTest, StreamCarriesBytesBothWaysWithHalfCloseAndClose) {
  RunAsync(io_, [&]() -> awaitable<void> {
    auto agent = co_await AgentWire("a-fra");
    auto client = co_await Client();
    uint32_t aid = co_await Joined(*client, *agent);
    co_await client->Send(protocol::kData, 1, B("request"));
    EXPECT_EQ(S(co_await agent->Expect(protocol::kData, aid)), "request");
    EXPECT_EQ(co_await client->Expect(protocol::kWindow, 1), One());
    co_await agent->Send(protocol::kData, aid, B("response"));
    EXPECT_EQ(S(co_await client->Expect(protocol::kData, 1)), "response");
    EXPECT_EQ(co_await agent->Expect(protocol::kWindow, aid), One());
    // Half-closes pass through and leave the other direction open.
    co_await client->Send(protocol::kEOF, 1);
    co_await agent->Expect(protocol::kEOF, aid);
    co_await agent->Send(protocol::kData, aid, B("more"));
    EXPECT_EQ(S(co_await client->Expect(protocol::kData, 1)), "more");
    co_await agent->Expect(protocol::kWindow, aid);
    co_await agent->Send(protocol::kEOF, aid);
    co_await client->Expect(protocol::kEOF, 1);
    // After both EOFs only CLOSE ends the stream, on both sides.
    co_await client->ExpectQuiet();
    co_await agent->ExpectQuiet();
    co_await client->Send(protocol::kClose, 1);
    co_await agent->Expect(protocol::kClose, aid);
    co_await client->ExpectQuiet();
    EXPECT_EQ(hub_->StreamCount(), 0u);
  }());
}

TEST_P(HubTest, AgentCloseAndBytesPipelinedBehindTheRequest) {
  RunAsync(io_, [&]() -> awaitable<void> {
    auto agent = co_await AgentWire("a-fra");
    auto client = co_await Client();
    // Greeting, request and the first bytes in one DATA frame.
    co_await client->Send(protocol::kOpen, 3);
    Bytes all = Raw(5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 7, 0, 80);
    for (char c : std::string("GET / HTTP/1.0\r\n\r\n")) all.push_back(static_cast<uint8_t>(c));
    co_await client->Send(protocol::kData, 3, all);
    EXPECT_EQ(co_await client->Expect(protocol::kWindow, 3), One());
    EXPECT_EQ(co_await client->Expect(protocol::kData, 3), Raw(5, 0));
    auto req = co_await AgentOpen(*agent);
    EXPECT_EQ(req.host, "192.0.2.7");
    EXPECT_EQ(req.port, 80);
    co_await agent->Send(protocol::kOpenOK, last_id_);
    EXPECT_EQ((co_await client->Expect(protocol::kData, 3))[1], socks::kSucceeded);
    EXPECT_EQ(S(co_await agent->Expect(protocol::kData, last_id_)), "GET / HTTP/1.0\r\n\r\n");
    co_await agent->Send(protocol::kClose, last_id_);
    co_await client->Expect(protocol::kClose, 3);
    co_await agent->ExpectQuiet();
  }());
}

TEST_P(HubTest, CreditsTowardClientAndAgent) {
  RunAsync(io_, [&]() -> awaitable<void> {
    auto agent = co_await AgentWire("a-fra");
    auto client = co_await Client();
    uint32_t aid = co_await Joined(*client, *agent);

    // Toward the client: 16 DATA, then nothing until it grants more. Each
    // frame passed on is acknowledged to the agent.
    for (int i = 0; i < 20; ++i) co_await agent->Send(protocol::kData, aid, B(std::to_string(i)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(S(co_await client->Expect(protocol::kData, 1)), std::to_string(i));
    co_await client->ExpectQuiet();
    for (int i = 0; i < 16; ++i) co_await agent->Expect(protocol::kWindow, aid);
    co_await agent->ExpectQuiet();
    for (int i = 0; i < 4; ++i) co_await client->Send(protocol::kWindow, 1, One());
    for (int i = 16; i < 20; ++i) EXPECT_EQ(S(co_await client->Expect(protocol::kData, 1)), std::to_string(i));
    for (int i = 0; i < 4; ++i) co_await agent->Expect(protocol::kWindow, aid);

    // Toward the agent: 16 unacknowledged frames at most.
    for (int i = 0; i < 16; ++i) co_await client->Send(protocol::kData, 1, B("u" + std::to_string(i)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(S(co_await agent->Expect(protocol::kData, aid)), "u" + std::to_string(i));
    for (int i = 0; i < 16; ++i) co_await client->Expect(protocol::kWindow, 1);
    co_await client->Send(protocol::kData, 1, B("held"));
    co_await agent->ExpectQuiet();
    co_await client->ExpectQuiet();  // not consumed yet: no credit back
    // A grant of several credits at once counts fully.
    auto three = protocol::EncodeWindowUpdate(3);
    co_await agent->Send(protocol::kWindow, aid, Bytes(three.begin(), three.end()));
    EXPECT_EQ(S(co_await agent->Expect(protocol::kData, aid)), "held");
    co_await client->Expect(protocol::kWindow, 1);
  }());
}

TEST_P(HubTest, OverrunAndMalformedWindowCloseTheStream) {
  struct Case {
    const char* name;
    int frames;       // DATA the client sends while the agent grants nothing
    Bytes window;     // then a WINDOW from the client, when not empty
  };
  const std::vector<Case> cases = {
      // 16 pass to the agent and earn 16 credits back; 17 more may queue.
      {"overrun", 16 + 16 + 17 + 1, {}},
      {"short window", 0, Raw(0, 0, 1)},
      {"zero window", 0, Raw(0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync(io_, [&]() -> awaitable<void> {
      auto agent = co_await AgentWire("a-fra");
      auto client = co_await Client();
      uint32_t aid = co_await Joined(*client, *agent);
      for (int i = 0; i < c.frames; ++i) co_await client->Send(protocol::kData, 1, B("x"));
      if (!c.window.empty()) co_await client->Send(protocol::kWindow, 1, c.window);
      // Whatever was forwarded first, both sides end with CLOSE.
      for (;;) {
        Frame f = co_await agent->Next();
        if (f.type != protocol::kData) {
          EXPECT_EQ(int(f.type), int(protocol::kClose));
          EXPECT_EQ(f.stream, aid);
          break;
        }
      }
      for (;;) {
        Frame f = co_await client->Next();
        if (f.type != protocol::kWindow) {
          EXPECT_EQ(int(f.type), int(protocol::kClose));
          break;
        }
      }
      EXPECT_EQ(hub_->StreamCount(), 0u);
    }());
  }
}

TEST_P(HubTest, SocksFailuresAnswerWithTheRightCode) {
  const std::vector<std::pair<std::string, socks::Reply>> refusals = {
      {"destination port 22 is not allowed", socks::kNotAllowed},
      {"destination connection failed", socks::kConnectionRefused},
      {"resolve destination: no such host", socks::kHostUnreachable},
  };
  const std::vector<std::pair<Bytes, socks::Reply>> unsupported = {
      {Raw(5, 2, 0, 1, 192, 0, 2, 1, 0, 80), socks::kCommandNotSupported},
      {Raw(5, 1, 0, 9, 1, 2), socks::kAddressTypeNotSupported},
  };
  RunAsync(io_, [&]() -> awaitable<void> {
    auto agent = co_await AgentWire("a-fra");
    auto client = co_await Client();
    uint32_t id = 1;
    // Refusals by the agent.
    for (const auto& [reason, code] : refusals) {
      co_await SocksRequest(*client, id, "example.test", 22);
      co_await AgentOpen(*agent);
      co_await agent->Send(protocol::kOpenFailed, last_id_, B(reason));
      EXPECT_EQ((co_await client->Expect(protocol::kData, id))[1], code) << reason;
      co_await client->Expect(protocol::kClose, id);
      ++id;
    }
    // No exit in the country.
    auto fr = co_await Client("JP");
    co_await SocksRequest(*fr, 1, "example.test", 80);
    EXPECT_EQ((co_await fr->Expect(protocol::kData, 1))[1], socks::kNetworkUnreachable);
    co_await fr->Expect(protocol::kClose, 1);
    // No acceptable method: 0xFF, then CLOSE.
    co_await client->Send(protocol::kOpen, 50);
    co_await client->Send(protocol::kData, 50, Raw(5, 1, 2));
    co_await client->Expect(protocol::kWindow, 50);
    EXPECT_EQ(co_await client->Expect(protocol::kData, 50), Raw(5, 0xFF));
    co_await client->Expect(protocol::kClose, 50);
    // BIND is not supported; an unknown address type is refused.
    for (const auto& [request, code] : unsupported) {
      co_await client->Send(protocol::kOpen, 60);
      co_await client->Send(protocol::kData, 60, Raw(5, 1, 0));
      co_await client->Expect(protocol::kWindow, 60);
      co_await client->Expect(protocol::kData, 60);
      co_await client->Send(protocol::kData, 60, request);
      co_await client->Expect(protocol::kWindow, 60);
      EXPECT_EQ(co_await client->Expect(protocol::kData, 60), Raw(5, code, 0, 1, 0, 0, 0, 0, 0, 0));
      co_await client->Expect(protocol::kClose, 60);
    }
    // Ending the stream mid-negotiation closes it.
    co_await client->Send(protocol::kOpen, 70);
    co_await client->Send(protocol::kEOF, 70);
    co_await client->Expect(protocol::kClose, 70);
    co_await agent->ExpectQuiet();
  }());
}

TEST_P(HubTest, PicksExitByCountryCityIdAndLoad) {
  struct Case {
    std::string country, extra, token, want;
  };
  const std::vector<Case> cases = {
      {"FR", "", "c-good", "a-par"},
      {"DE", R"(,"city":"berlin")", "c-good", "a-ber"},
      {"FR", R"(,"exit_id":"dev-ber")", "c-good", "a-ber"},
      // Its own agent is used only when nothing else fits.
      {"DE", R"(,"city":"Frankfurt")", "c-own", "a-fra"},
  };
  const std::vector<std::string> names = {"a-fra", "a-ber", "a-par", "a-own"};
  RunAsync(io_, [&]() -> awaitable<void> {
    std::map<std::string, std::unique_ptr<Wire>> agents;
    for (const auto& t : names) agents[t] = co_await AgentWire(t);
    for (const auto& c : cases) {
      auto client = co_await Client(c.country, c.extra, c.token);
      co_await SocksRequest(*client, 1, "example.test", 80);
      auto req = co_await AgentOpen(*agents[c.want]);
      EXPECT_EQ(req.host, "example.test") << c.want;
      co_await agents[c.want]->Send(protocol::kOpenFailed, last_id_, B("no"));
      co_await client->Expect(protocol::kData, 1);
    }
    // Least loaded: with a stream held open on Frankfurt, the next DE
    // stream goes to Berlin, and the one after that to Frankfurt again.
    auto client = co_await Client("DE");
    co_await SocksRequest(*client, 1, "example.test", 80);
    std::string first;
    for (int i = 0; i < 2; ++i) {
      if ((co_await agents[names[i]]->Next(std::chrono::milliseconds(300))).type == protocol::kOpen) first = names[i];
    }
    EXPECT_FALSE(first.empty());
    if (first.empty()) co_return;
    std::string second = first == "a-fra" ? "a-ber" : "a-fra";
    co_await SocksRequest(*client, 2, "example.test", 80);
    co_await AgentOpen(*agents[second]);
    co_await agents["a-par"]->ExpectQuiet();
    co_await agents["a-own"]->ExpectQuiet();
  }());
}

TEST_P(HubTest, AgentLossEndsOnlyItsStreams) {
  RunAsync(io_, [&]() -> awaitable<void> {
    auto fra = co_await AgentWire("a-fra");
    auto par = co_await AgentWire("a-par");
    auto de = co_await Client("DE");
    auto fr = co_await Client("FR");
    co_await Joined(*de, *fra);
    uint32_t par_id = co_await Joined(*fr, *par);
    fra->conn().Close();
    co_await de->Expect(protocol::kClose, 1);
    co_await fr->Send(protocol::kData, 1, B("still here"));
    EXPECT_EQ(S(co_await par->Expect(protocol::kData, par_id)), "still here");
    co_await de->ExpectQuiet();
    EXPECT_EQ(hub_->Exits().size(), 1u);
    // Losing a client ends its streams toward the agent.
    fr->conn().Close();
    for (;;) {
      Frame f = co_await par->Next();
      if (f.type == protocol::kWindow) continue;
      EXPECT_EQ(int(f.type), int(protocol::kClose));
      break;
    }
  }());
}

TEST_P(HubTest, ManySessionsWhileAnAgentIsLost) {
  // Clients and agents land on different loops; one agent goes while its
  // clients' streams are open and the other agent's streams carry data.
  static constexpr int kClients = 4, kStreams = 2, kFrames = 40;
  static constexpr size_t kSize = 8192;
  auto payload = [](int stream, int i) { return Bytes(kSize, static_cast<uint8_t>((stream * kFrames + i) % 251)); };
  RunAsync(io_, [&]() -> awaitable<void> {
    auto fra = co_await AgentWire("a-fra");
    std::shared_ptr<Wire> par = co_await AgentWire("a-par");
    std::vector<std::unique_ptr<Wire>> de, fr;
    std::vector<uint32_t> par_ids;
    for (int c = 0; c < kClients; ++c) {
      de.push_back(co_await Client("DE"));
      fr.push_back(co_await Client("FR"));
      for (uint32_t id = 1; id <= kStreams; ++id) {
        co_await Joined(*de.back(), *fra, id);
        par_ids.push_back(co_await Joined(*fr.back(), *par, id));
      }
    }
    EXPECT_EQ(hub_->StreamCount(), size_t(2 * kClients * kStreams));

    // Each FR client reads its streams' frames and grants credit for each.
    int done = 0;
    std::vector<std::string> faults;
    for (int c = 0; c < kClients; ++c) {
      // Arguments, not captures: the lambda is gone once the task starts.
      Spawn(io_.get_executor(), [](Wire& w, int c, auto payload, int& done,
                                   std::vector<std::string>& faults) -> awaitable<void> {
        std::vector<int> next(kStreams + 1, 0);
        for (int n = 0; n < kStreams * kFrames; ++n) {
          Frame f = co_await w.Next();
          int stream = c * kStreams + int(f.stream) - 1;
          if (f.type != protocol::kData || f.stream < 1 || f.stream > kStreams ||
              f.payload != payload(stream, next[f.stream])) {
            faults.push_back(fmt::format("client {}: frame {} type {} stream {}", c, n, int(f.type), f.stream));
            break;
          }
          ++next[f.stream];
          co_await w.Send(protocol::kWindow, f.stream, One());
        }
        ++done;
      }(*fr[c], c, payload, done, faults));
    }
    // Like a real agent, it reads the credit coming back.
    Spawn(io_.get_executor(), [](std::shared_ptr<Wire> w) -> awaitable<void> {
      while ((co_await w->Next()).type != 0) {
      }
    }(par));
    // The agent sends every stream's frames interleaved; halfway, the other
    // agent is lost.
    for (int i = 0; i < kFrames; ++i) {
      for (size_t k = 0; k < par_ids.size(); ++k) co_await par->Send(protocol::kData, par_ids[k], payload(int(k), i));
      if (i == kFrames / 2) fra->conn().Close();
    }
    for (auto& d : de) {
      std::set<uint32_t> closed;
      for (int n = 0; n < kStreams; ++n) {
        Frame f = co_await d->Next();
        EXPECT_EQ(int(f.type), int(protocol::kClose));
        closed.insert(f.stream);
      }
      EXPECT_EQ(closed.size(), size_t(kStreams));
    }
    for (int i = 0; i < 1000 && done < kClients; ++i) co_await base::Sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(done, kClients);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(hub_->Exits().size(), 1u);
    EXPECT_EQ(hub_->StreamCount(), size_t(kClients * kStreams));
  }());
}

TEST_P(HubTest, OneWriteOfFramesForManyStreams) {
  // Every stream's frames interleaved in one write, so that they are read
  // and handed over together; with the connection closed right behind
  // them, what was read still goes out in order before each stream ends.
  static constexpr int kStreams = 8, kFrames = 16;
  for (bool then_close : {false, true}) {
    SCOPED_TRACE(then_close ? "connection closed behind the frames" : "connection stays");
    RunAsync(io_, [&]() -> awaitable<void> {
      auto agent = co_await AgentWire("a-fra");
      auto client = co_await Client();
      std::map<uint32_t, int> stream_of;  // agent id -> client id
      for (int id = 1; id <= kStreams; ++id) stream_of[co_await Joined(*client, *agent, id)] = id;
      std::vector<uint8_t> wire;
      auto add = [&](uint8_t type, uint32_t id, std::string payload) {
        auto h = protocol::EncodeHeader(type, id, static_cast<uint32_t>(payload.size()));
        wire.insert(wire.end(), h.begin(), h.end());
        wire.insert(wire.end(), payload.begin(), payload.end());
      };
      for (int i = 0; i < kFrames; ++i) {
        for (int id = 1; id <= kStreams; ++id) add(protocol::kData, id, fmt::format("{}:{}", id, i));
      }
      for (int id = 1; id <= kStreams; ++id) add(protocol::kEOF, id, "");
      EXPECT_FALSE(co_await client->conn().WriteAll(asio::buffer(wire)));
      if (then_close) client->conn().Close();

      std::map<uint32_t, int> next;
      std::set<uint32_t> ended;
      while (ended.size() < size_t(kStreams)) {
        Frame f = co_await agent->Next();
        if (f.type == 0) break;
        int id = stream_of[f.stream];
        if (f.type == protocol::kData) {
          EXPECT_EQ(S(f.payload), fmt::format("{}:{}", id, next[f.stream]));
          EXPECT_FALSE(ended.count(f.stream));
          ++next[f.stream];
        } else if (f.type == protocol::kEOF) {
          EXPECT_EQ(next[f.stream], kFrames) << "EOF before all data of stream " << id;
          if (!then_close) ended.insert(f.stream);
        } else if (f.type == protocol::kClose && then_close) {
          ended.insert(f.stream);
        } else {
          ADD_FAILURE() << "frame type " << int(f.type) << " for stream " << id;
        }
      }
      EXPECT_EQ(ended.size(), size_t(kStreams));
      if (!then_close) {
        for (auto& [aid, n] : next) EXPECT_EQ(n, kFrames) << "stream " << stream_of[aid];
      }
      for (int i = 0; i < 200 && then_close && hub_->StreamCount() > 0; ++i) {
        co_await base::Sleep(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(hub_->StreamCount(), then_close ? 0u : size_t(kStreams));
      hub_->CloseAll();
    }());
  }
}

TEST_P(HubTest, NewerAgentSessionReplacesOlder) {
  RunAsync(io_, [&]() -> awaitable<void> {
    auto old = co_await AgentWire("a-fra");
    auto fresh = co_await AgentWire("a-fra");
    EXPECT_EQ((co_await old->Next()).type, 0);  // closed
    EXPECT_EQ(hub_->Exits().size(), 1u);
    auto client = co_await Client();
    co_await SocksRequest(*client, 1, "example.test", 80);
    co_await AgentOpen(*fresh);
  }());
}

TEST_P(HubTest, TimeLimits) {
  TunnelLimits l;
  l.negotiate = std::chrono::milliseconds(200);
  l.open = std::chrono::milliseconds(200);
  l.hello = std::chrono::milliseconds(300);
  MakeHub(l);
  RunAsync(io_, [&]() -> awaitable<void> {
    // A connection that never says hello is dropped.
    auto silent = Connect(false);
    std::array<uint8_t, 1> byte;
    asio::steady_timer limit(io_.get_executor(), std::chrono::seconds(5));
    auto r = co_await (silent->conn().Read(asio::buffer(byte)) || limit.async_wait(use_nothrow));
    EXPECT_EQ(r.index(), 0u) << "still open";
    if (r.index() == 0) {
      EXPECT_TRUE(std::get<0>(r).error().Is(base::ErrorKind::kEOF));
    }
    auto agent = co_await AgentWire("a-fra");
    auto client = co_await Client();
    // A stream that never negotiates is closed.
    co_await client->Send(protocol::kOpen, 1);
    co_await client->Expect(protocol::kClose, 1);
    // An agent that answers too late: the client hears "unreachable", the
    // late OPEN_OK is answered with CLOSE.
    co_await SocksRequest(*client, 2, "slow.test", 80);
    co_await AgentOpen(*agent);
    EXPECT_EQ((co_await client->Expect(protocol::kData, 2))[1], socks::kHostUnreachable);
    co_await client->Expect(protocol::kClose, 2);
    co_await agent->Expect(protocol::kClose, last_id_);
    co_await agent->Send(protocol::kOpenOK, last_id_);
    co_await agent->Expect(protocol::kClose, last_id_);
  }());
}

TEST_P(HubTest, ServesItsOwnServiceWithTheExitAddress) {
  // A stand-in service that answers each connection with the address the
  // hub says it carries.
  auto acc = base::Listen(io_.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acc.ok());
  self_service_ = base::EndpointText((*acc)->local_endpoint());
  MakeHub({});
  auto service = [](asio::ip::tcp::acceptor& a, Hub& hub) -> awaitable<void> {
    auto [ec, s] = co_await a.async_accept(use_nothrow);
    if (ec) co_return;
    base::TcpConn conn(std::move(s));
    // Like the real service, answer once the request has come.
    char req[16];
    (void)co_await conn.Read(asio::buffer(req));
    auto exit = hub.JoinedPeer(conn.RemoteAddress());
    std::string answer = exit.value_or("unknown");
    (void)co_await conn.WriteAll(asio::buffer(answer));
    (void)co_await conn.CloseWrite();
    char buf[16];
    (void)co_await conn.Read(asio::buffer(buf));  // until the relay closes
  };
  Spawn(io_.get_executor(), service(**acc, *hub_));
  uint16_t port = (*acc)->local_endpoint().port();
  RunAsync(io_, [&]() -> awaitable<void> {
    auto agent = co_await AgentWire("a-par");
    auto client = co_await Client("FR");
    co_await SocksRequest(*client, 1, "localhost", port);
    EXPECT_EQ((co_await client->Expect(protocol::kData, 1))[1], socks::kSucceeded);
    co_await client->Send(protocol::kData, 1, B("?"));
    EXPECT_EQ(co_await client->Expect(protocol::kWindow, 1), One());
    EXPECT_EQ(S(co_await client->Expect(protocol::kData, 1)), "192.0.2.12");
    co_await client->Expect(protocol::kEOF, 1);
    co_await agent->ExpectQuiet();  // the agent never saw it
    co_await client->Send(protocol::kClose, 1);
    co_await client->ExpectQuiet();
  }());
}

INSTANTIATE_TEST_SUITE_P(Loops, HubTest, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param ? "IoLoops" : "OneLoop"; });

}  // namespace
}  // namespace korvel::devrelay

// The whole relay on ephemeral loopback ports: its HTTPS API, geolocation,
// what-is-my-address, admin, state directory and TLS tunnel endpoints.
#include "tools/devrelay/relay.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>

#include "internal/base/file.h"
#include "internal/base/net.h"
#include "internal/protocol/protocol.h"
#include "internal/securetls/client.h"
#include "internal/testing/async_test.h"
#include "internal/testing/certs.h"
#include "tools/devrelay/test_loops.h"

namespace korvel::devrelay {
namespace {

namespace beast = boost::beast;
using testing::RunAsync;
using Json = nlohmann::json;

// A default Reply has status 0, which no real HTTP answer carries, so a failed dial also fails the
// status comparisons in the tests.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Headers are applied with set, so a repeated name replaces the earlier value, and an explicit
// host entry would replace the one Fetch fills in.
struct Call {
  http::verb method = http::verb::get;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request on a fresh connection, plain or TLS (trusting ca_pem only).
awaitable<Reply> Fetch(std::string address, const std::string* ca_pem, Call call) {
  // Fetch takes address and call by value so the coroutine frame owns them across suspensions.
  // ca_pem is a bare pointer and must outlive the request; the fixture passes its ca_ member.
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await base::DialTCP(base::Context::Background(ex), address, std::chrono::seconds(5),
                                     std::chrono::seconds(0));
  EXPECT_TRUE(conn.ok()) << address;
  // The ASSERT macros leave with a plain return, which a coroutine does not allow, hence EXPECT
  // above and an explicit co_return here before conn is dereferenced.
  if (!conn.ok()) co_return Reply{};
  // 11 is how Beast writes HTTP/1.1.
  http::request<http::string_body> req{call.method, call.target, 11};
  req.set(http::field::host, address);
  for (auto& [k, v] : call.headers) req.set(k, v);
  req.body() = call.body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::flat_buffer buf;
  // A reference into conn, and the TLS stream below wraps that reference in turn, so conn must
  // stay alive until the answer is read.
  auto& sock = (*conn)->socket();
  if (ca_pem) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.add_certificate_authority(asio::buffer(*ca_pem));
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket&> tls(sock, ctx);
    // The dialled address is an IP, so the server name is given separately. SNI merely tells the
    // server which name is wanted; the callback on the next line is what checks the certificate
    // against it.
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    // A client that prefers another suite still gets the relay's first choice.
    SSL_set_ciphersuites(tls.native_handle(), "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    EXPECT_FALSE(hec) << hec.message();
    EXPECT_STREQ(SSL_get_cipher_name(tls.native_handle()), "TLS_AES_128_GCM_SHA256");
    // The write result is dropped. If sending fails, the read that follows reports an error or an
    // incomplete answer, and that is checked.
    co_await http::async_write(tls, req, use_nothrow);
    auto [rec, n] = co_await http::async_read(tls, buf, res, use_nothrow);
    EXPECT_FALSE(rec) << rec.message();
  } else {
    co_await http::async_write(sock, req, use_nothrow);
    auto [rec, n] = co_await http::async_read(sock, buf, res, use_nothrow);
    EXPECT_FALSE(rec) << rec.message();
  }
  co_return Reply{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // Builds and starts a relay on the shared state directory. The tweak runs after the defaults, so
  // it can override them, but before construction, because the config is handed to the
  // constructor.
  void Start(std::function<void(RelayConfig&)> tweak = nullptr) {
    RelayConfig c;
    c.state_dir = (dir_.path() / "state").string();
    // Port 0 lets the system choose a free port for each endpoint, so tests must ask relay_ for
    // the actual addresses after starting.
    for (auto* a : {&c.api, &c.client, &c.agent, &c.geo, &c.ip, &c.admin}) *a = "127.0.0.1:0";
    // Consumer token, contributor token and device name, in that order. The tunnel test logs in
    // with the first two, and exit_locations refers to the device by the third.
    c.fixed_tokens = "c-fixed:a-fixed:fixed-box";
    c.exit_locations = "fixed-box=NL/Amsterdam";
    c.datacenters = "203.0.113.50";
    c.banned = "Banned-Laptop";
    c.invite_codes = "GOOD-CODE";
    if (tweak) tweak(c);
    // Loops are handed over just when the fixture has started some, so plain RelayTest cases run
    // the relay entirely on io_.
    if (!loops_.empty()) {
      for (int i = 0; i < 2; ++i) c.io_loops.push_back(loops_.Next());
    }
    relay_ = std::make_unique<Relay>(io_.get_executor(), c, [](std::string_view) {});
    // Start returns an error that is true on failure, so false means the relay is up.
    ASSERT_FALSE(relay_->Start());
    // Read after a successful start, when the relay knows its CA file. Each start refreshes it, so
    // the HTTPS helpers trust the CA of the current relay.
    ca_ = *base::ReadFile(relay_->keys().ca_file);
  }
  // The old relay is stopped and destroyed before the new one opens the same state directory. The
  // new one gets default settings, since no tweak is carried over, and fresh ports, so addresses
  // saved earlier are stale.
  void Restart() {
    relay_->Stop();
    relay_.reset();
    Start();
  }
  Reply Api(Call call) { return RunAsync(io_, Fetch(relay_->api_address(), &ca_, std::move(call))); }
  Reply Plain(std::string address, Call call) { return RunAsync(io_, Fetch(address, nullptr, std::move(call))); }
  static Call Post(std::string target, std::string body, std::string token = "") {
    Call c{http::verb::post, std::move(target), std::move(body), {{"content-type", "application/json"}}};
    if (!token.empty()) c.headers.push_back({"authorization", "Bearer " + token});
    return c;
  }
  // The doubled space after Bearer and the trailing space differ from what Post sends, so
  // successful calls through Get also show that the relay tolerates loose spacing around the
  // token.
  static Call Get(std::string target, std::string token = "") {
    Call c{http::verb::get, std::move(target), "", {}};
    if (!token.empty()) c.headers.push_back({"authorization", "Bearer  " + token + " "});
    return c;
  }
  // Registers without an invite code and returns the parsed answer with both tokens. The name is
  // pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  Json Register(std::string name = "laptop", std::string machine = "") {
    Call c = Post("/v1/devices/register", R"({"invite_code":"","device_name":")" + name + "\"}");
    if (!machine.empty()) c.headers.push_back({"X-KorvelProxy-Machine", machine});
    Reply r = Api(c);
    EXPECT_EQ(r.status, 201) << r.body;
    return Json::parse(r.body);
  }

  // Without I/O loops the member destructors do the whole job. With them the order matters: stop
  // the relay, let io_ run the remaining handlers, then stop the loops.
  void TearDown() override {
    if (loops_.empty()) return;
    // Sessions end on the relay's loop while the I/O loops still answer.
    relay_->Stop();
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this restart.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(50));
    loops_.Stop();
  }

  // Declared first and so destroyed last, after the relay that keeps its state below it.
  testing::TempDir dir_;
  IoLoops loops_;  // outlives io_: connections end on it
  asio::io_context io_;
  std::unique_ptr<Relay> relay_;
  std::string ca_;
};

// The community body is compared as a whole string, so key order and spacing are fixed along with
// the values.
TEST_F(RelayTest, RegistrationConsentAndCommunity) {
  Json dev = Register();
  std::string ct = dev["consumer_token"], at = dev["contributor_token"];
  EXPECT_NE(ct, at);
  Reply community = Api(Get("/v1/community", ct));
  EXPECT_EQ(community.status, 200);
  EXPECT_EQ(community.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(community.body,
            R"({"required_consent_version":"community-free-v2","consent_accepted":false,"sharing_active":false,"max_connections":0})");
  // Consent needs this device's own contributor token and a known version.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"contributor_token":"ka_other","consent_version":"community-free-v2","accepted":true})", 403, "token_mismatch"},
      {R"({"contributor_token":")" + at + R"(","consent_version":"community-free-v9","accepted":true})", 400,
       "unknown_consent_version"},
      {R"({"contributor_token":")" + at + R"(","consent_version":"community-free-v2","accepted":true})", 200, ""},
  };
  // The cases share one device and run in order: both refusals come before the accepted consent,
  // whose effect is read back after the loop.
  for (const auto& c : cases) {
    Reply r = Api(Post("/v1/community/consent", c.body, ct));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Json::parse(r.body)["code"], c.code);
    }
  }
  EXPECT_EQ(Json::parse(Api(Get("/v1/community", ct)).body)["consent_accepted"], true);
}

// Every refusal must carry a machine-readable code and a text in error. The banned case sends
// banned-laptop against the configured Banned-Laptop, so the match ignores letter case.
TEST_F(RelayTest, ErrorAnswers) {
  Json dev = Register();
  std::string ct = dev["consumer_token"];
  struct Case {
    Call call;
    int status;
    std::string code;
  } cases[] = {
      {Get("/v1/exits"), 401, "unauthorized"},
      {Get("/v1/exits", "kc_unknown"), 401, "unauthorized"},
      // The contributor token is no API credential.
      {Get("/v1/exits", dev["contributor_token"]), 401, "unauthorized"},
      {Post("/v1/devices/register", R"({"invite_code":"","device_name":"banned-laptop"})"), 403, "device_banned"},
      {Post("/v1/devices/register", R"({"invite_code":"BAD","device_name":"x"})"), 403, "invalid_invite_code"},
      {Post("/v1/devices/register", R"({"invite_code":5,"device_name":"x"})"), 400, "bad_request"},
      {Post("/v1/devices/register", "not json"), 400, "bad_request"},
      {Post("/v1/network/report", R"({"public_ip":"nonsense"})", ct), 400, "bad_request"},
      {Get("/v1/nothing", ct), 404, "not_found"},
      {Post("/v1/exits", "{}", ct), 405, "method_not_allowed"},
  };
  for (auto& c : cases) {
    Reply r = Api(c.call);
    EXPECT_EQ(r.status, c.status) << c.call.target << " " << r.body;
    Json j = Json::parse(r.body);
    EXPECT_EQ(j["code"], c.code) << r.body;
    EXPECT_TRUE(j["error"].is_string()) << r.body;
  }
  // The configured code is accepted with spaces around it, so the relay trims it before comparing.
  EXPECT_EQ(Api(Post("/v1/devices/register", R"({"invite_code":" GOOD-CODE ","device_name":"x"})")).status, 201);
}

TEST_F(RelayTest, AdminForcesStatusesAndIsLoopbackOnly) {
  Json dev = Register();
  std::string ct = dev["consumer_token"];
  // Sets the status through the admin port, which speaks plain HTTP. The forced status stays in
  // effect for later API calls until another call changes it, and 0 lifts it.
  auto force = [&](int status) {
    Reply r = Plain(relay_->admin_address(), Post("/admin/force-status", R"({"status":)" + std::to_string(status) + "}"));
    EXPECT_EQ(r.status, 200) << r.body;
  };
  force(426);
  EXPECT_EQ(Api(Get("/v1/exits", ct)).status, 426);
  EXPECT_EQ(Json::parse(Api(Get("/v1/exits", ct)).body)["code"], "upgrade_required");
  // Registration carries no token, yet it is held back by the forced status as well.
  EXPECT_EQ(Api(Post("/v1/devices/register", R"({"device_name":"x"})")).status, 426);
  // The way out stays open.
  EXPECT_EQ(Api(Get("/v1/app/update?platform=linux&current_version=0.1.0", ct)).status, 204);
  force(401);
  EXPECT_EQ(Api(Get("/v1/community", ct)).status, 401);
  force(0);
  EXPECT_EQ(Api(Get("/v1/community", ct)).status, 200);
  Json state = Json::parse(Plain(relay_->admin_address(), Get("/admin/state")).body);
  EXPECT_EQ(state["devices"].size(), 2u);  // the fixed one and ours

  RelayConfig bad;
  // Its own directory keeps this second relay away from the files of the one still running.
  bad.state_dir = (dir_.path() / "other").string();
  bad.admin = "0.0.0.0:0";
  Relay open(io_.get_executor(), bad, nullptr);
  base::Error e = open.Start();
  // An assertion rather than an expectation, because the message below is meaningful only if
  // starting failed.
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("loopback"), std::string::npos);
}

TEST_F(RelayTest, MinimumAppVersion) {
  // SetUp has already started a relay with the default config, so it is taken down and a new one
  // is built with the minimum version set.
  relay_->Stop();
  relay_.reset();
  Start([](RelayConfig& c) { c.min_app_version = "1.2.0"; });
  // Versions compare number by number: 1.10.0 passes against 1.2.0 because 10 is greater than 2,
  // though as text it would sort lower. A leading v and a +7 suffix do not count against the
  // caller, and a request with no version header is let through.
  for (auto [version, status] : std::vector<std::pair<std::string, int>>{
           {"1.1.9", 426}, {"v1.2.0+7", 201}, {"1.10.0", 201}, {"", 201}}) {
    Call c = Post("/v1/devices/register", R"({"device_name":"x"})");
    if (!version.empty()) c.headers.push_back({"X-KorvelProxy-Version", version});
    EXPECT_EQ(Api(c).status, status) << version;
  }
}

TEST_F(RelayTest, NetworkReportIsJudged) {
  std::string ct = Register()["consumer_token"];
  // The device claims to be residential and eligible, but the address is in the configured
  // datacenters list, so the relay overrides both claims and keeps just the isp text.
  Reply dc = Api(Post("/v1/network/report",
                      R"({"public_ip":"203.0.113.50","isp":"Hoster","connection_type":"Residential","eligible":true})", ct));
  EXPECT_EQ(dc.status, 200);
  EXPECT_EQ(dc.body,
            R"({"eligible":false,"public_ip":"203.0.113.50","connection_type":"Data center","reason":"Please use a home or mobile network. VPNs and data centers are not allowed.","isp":"Hoster"})");
  Reply home = Api(Post("/v1/network/report",
                        R"({"public_ip":"192.0.2.1","isp":"Home","connection_type":"Residential","eligible":true})", ct));
  EXPECT_EQ(home.body, R"({"eligible":true,"public_ip":"192.0.2.1","connection_type":"Residential","reason":"","isp":"Home"})");
}

TEST_F(RelayTest, UpdateOfferIsSignedAndServed) {
  std::string ct = Register()["consumer_token"];
  Call check = Get("/v1/app/update?platform=linux&current_version=0.1.0", ct);
  EXPECT_EQ(Api(check).status, 204);
  // The relay looks for offers in an update directory beside its CA file. The files are written
  // while it runs, and the next check must find them without a restart.
  auto dir = std::filesystem::path(relay_->keys().ca_file).parent_path() / "update";
  std::filesystem::create_directories(dir);
  std::string content(200000, 'u');
  // The unnamed stream is closed at the end of the statement, so the content is on disk before the
  // relay is asked again.
  std::ofstream(dir / "KorvelProxy-9.0.0.AppImage", std::ios::binary) << content;
  std::ofstream(dir / "offer.json")
      << R"({"version":"9.0.0","file":"KorvelProxy-9.0.0.AppImage","release_notes":"new","required":true})";
  Reply r = Api(check);
  ASSERT_EQ(r.status, 200) << r.body;
  Json offer = Json::parse(r.body);
  EXPECT_EQ(offer["version"], "9.0.0");
  EXPECT_EQ(offer["size_bytes"], content.size());
  EXPECT_EQ(offer["required"], true);
  std::string url = offer["download_url"];
  // rfind with position 0 matches at the start of the string or not at all, which makes this a
  // prefix test.
  ASSERT_EQ(url.rfind("https://" + relay_->api_address() + "/", 0), 0u) << url;

  // The signature is over the raw digest, with the key whose public half
  // the relay publishes.
  unsigned char digest[32];
  EVP_Digest(content.data(), content.size(), digest, nullptr, EVP_sha256(), nullptr);
  std::string sig_b64 = offer["signature"], pub_b64 = relay_->keys().update_public_base64;
  // EVP_DecodeBlock counts padding as zero bytes. A 64-byte signature is 88 base64 characters and
  // decodes to 66 bytes; a 32-byte key is 44 characters and decodes to 33. The real lengths, 64
  // and 32, are passed on below.
  unsigned char sig[66], pub[33];
  ASSERT_EQ(EVP_DecodeBlock(sig, reinterpret_cast<const unsigned char*>(sig_b64.data()), int(sig_b64.size())), 66);
  ASSERT_EQ(EVP_DecodeBlock(pub, reinterpret_cast<const unsigned char*>(pub_b64.data()), int(pub_b64.size())), 33);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest type must be null and the message is verified in one
  // call. Here that message is the 32-byte SHA-256 digest.
  EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key);
  EXPECT_EQ(EVP_DigestVerify(md, sig, 64, digest, 32), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // High half first, in lower case: a byte 0xaf becomes "af".
  for (unsigned char b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  EXPECT_EQ(offer["sha256"], hex);

  // Fetch wants a path, so scheme and host are cut off the absolute URL. No token is sent, so the
  // download works without one.
  Reply file = Api(Get(url.substr(url.find("/v1/"))));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, content);
  // Nothing but the offered file is served.
  EXPECT_EQ(Api(Get("/v1/app/download/offer.json")).status, 404);
  // Decoded, the name would climb out of the update directory to where the CA file lives.
  EXPECT_EQ(Api(Get("/v1/app/download/..%2Fca-key.pem")).status, 404);
}

TEST_F(RelayTest, StateSurvivesRestart) {
  Json dev = Register("laptop", "machine-1");
  // Copied because Restart overwrites ca_ with whatever the new relay uses.
  std::string ca_before = ca_;
  Restart();
  EXPECT_EQ(ca_, ca_before);
  // The token was issued by the previous relay, so the device must have been loaded from the state
  // directory.
  EXPECT_EQ(Api(Get("/v1/exits", dev["consumer_token"])).status, 200);
  EXPECT_EQ(relay_->keys().created_ca, false);
}

TEST_F(RelayTest, GeolocationAndWhatIsMyAddress) {
  // With no address in the path the caller's own is looked up. The answer follows the order of the
  // fields parameter and leaves out message on success.
  Reply own = Plain(relay_->geo_address(),
                    Get("/json/?fields=status,message,query,mobile,proxy,hosting,isp,country,countryCode,city"));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body,
            R"({"status":"success","query":"127.0.0.1","mobile":false,"proxy":false,"hosting":false,)"
            R"("isp":"Korvel Development Broadband","country":"Germany","countryCode":"DE","city":"Frankfurt"})");
  // The path holds the address percent-encoded, and query comes before status because the request
  // lists them that way.
  Reply v6 = Plain(relay_->geo_address(), Get("/json/2001%3Adb8%3A%3A1?fields=query,status"));
  EXPECT_EQ(v6.body, R"({"query":"2001:db8::1","status":"success"})");
  Reply dc = Plain(relay_->geo_address(), Get("/json/203.0.113.50?fields=hosting"));
  EXPECT_EQ(dc.body, R"({"hosting":true})");

  Reply me = Api(Get("/"));  // the API port does not answer it
  EXPECT_EQ(me.status, 404);
  // This port also serves TLS under the same CA. Api is tied to the API address, so Fetch is
  // called directly.
  Reply ip = RunAsync(io_, Fetch(relay_->ip_address(), &ca_, Get("/")));
  EXPECT_EQ(ip.status, 200);
  EXPECT_EQ(ip.body, "127.0.0.1\n");
  EXPECT_EQ(ip.content_type, "text/plain; charset=utf-8");
}

class RelayTunnelTest : public RelayTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // The loops must be running before Start, which checks whether there are any when it fills the
    // relay's config.
    loops_.Start(GetParam());
    Start();
  }
};

// Once on the relay's own loop, once with the TLS connections accepted onto
// I/O loops of other threads.
TEST_P(RelayTunnelTest, TunnelsOverTlsAndExitList) {
  // Declared outside the coroutine so the bodies can be checked after it ends, where ASSERT macros
  // are allowed.
  Reply exits, community;
  // The lambda captures by reference and is a temporary, which lasts until RunAsync returns
  // because both belong to the same statement.
  RunAsync(io_, [&]() -> awaitable<void> {
    auto tls = securetls::ClientConfigPEM(ca_, "");
    EXPECT_TRUE(tls.ok());
    auto ctx = base::Context::Background(co_await asio::this_coro::executor);
    // The address is dialled by IP: the certificate must carry it.
    auto agent = co_await securetls::DialTLS(ctx, relay_->agent_address(), *tls, std::chrono::seconds(5),
                                             std::chrono::seconds(0));
    EXPECT_TRUE(agent.ok()) << agent.error();
    base::BufferedReader ar(**agent, protocol::kReaderBufferSize);
    protocol::AgentHello agent_hello{"a-fixed", true};
    EXPECT_FALSE(co_await protocol::WriteJSONLine(**agent, agent_hello));
    protocol::HelloResponse resp;
    EXPECT_FALSE(co_await protocol::ReadJSONLine(ar, resp));
    EXPECT_TRUE(resp.ok) << resp.message;

    std::string by_name = "localhost:" + relay_->client_address().substr(relay_->client_address().rfind(':') + 1);
    auto client = co_await securetls::DialTLS(ctx, by_name, *tls,
                                              std::chrono::seconds(5), std::chrono::seconds(0));
    EXPECT_TRUE(client.ok()) << client.error();
    base::BufferedReader cr(**client, protocol::kReaderBufferSize);
    // Asks for an exit in NL, which exit_locations assigns to fixed-box. The agent has completed
    // its hello by now, so there is one to match.
    protocol::ClientHello hello{"c-fixed", "NL", "", "", "sid", true};
    EXPECT_FALSE(co_await protocol::WriteJSONLine(**client, hello));
    EXPECT_FALSE(co_await protocol::ReadJSONLine(cr, resp));
    EXPECT_TRUE(resp.ok && resp.flow_control) << resp.message;
    protocol::Writer w(**client);
    EXPECT_FALSE(co_await w.WriteFrame(protocol::kPing, 0));
    auto f = co_await protocol::ReadFrame(cr);
    EXPECT_TRUE(f.ok() && f->type == protocol::kPong);
    // While the agent is connected it is an exit.
    exits = co_await Fetch(relay_->api_address(), &ca_, Get("/v1/exits", "c-fixed"));
    community = co_await Fetch(relay_->api_address(), &ca_, Get("/v1/community", "c-fixed"));
  }());
  Json list = Json::parse(exits.body)["exits"];
  // Must hold before list[0] is read below.
  ASSERT_EQ(list.size(), 1u) << exits.body;
  EXPECT_EQ(list[0]["country"], "NL");
  EXPECT_EQ(list[0]["country_name"], "Netherlands");
  EXPECT_EQ(list[0]["city"], "Amsterdam");
  EXPECT_EQ(list[0]["location_label"], "Amsterdam, Netherlands");
  EXPECT_EQ(Json::parse(community.body)["sharing_active"], true);
  // Gone with its connection.
  EXPECT_EQ(Api(Get("/v1/exits", "c-fixed")).body, R"({"exits":[]})");
}

// The parameter is the number of I/O loops. Test names may contain only letters, digits and
// underscores and must be unique, so 0 and 2 map to two distinct words.
INSTANTIATE_TEST_SUITE_P(Loops, RelayTunnelTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param ? "IoLoops" : "OneLoop"; });

}  // namespace
}  // namespace korvel::devrelay

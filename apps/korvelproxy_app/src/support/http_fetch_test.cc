#include "src/support/http_fetch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "src/support/staged_ca_file.h"
#include "tests/test_certs.h"
#include "tests/test_http_server.h"

namespace korvel::app {
namespace {

using std::chrono::milliseconds;
using testing::CannedResponse;
using testing::RecordedRequest;
using testing::TestHttpServer;

// Two HTTPS servers and a plain one on loopback, and a session that trusts
// only the test CA and goes straight to them.
class HttpFetchTest : public ::testing::Test {
 protected:
  HttpFetchTest()
      : pki_(testing::MakeTestPki({"localhost"}, {"127.0.0.1"})),
        ca_(pki_.ca_pem),
        server_([this](const RecordedRequest& r) { return Route(r); }, pki_.server_cert_pem, pki_.server_key_pem),
        other_([](const RecordedRequest&) { return CannedResponse{200, "elsewhere"}; }, pki_.server_cert_pem,
               pki_.server_key_pem),
        plain_([](const RecordedRequest&) { return CannedResponse{200, "{\"in\": \"clear\"}"}; }) {
    GErrorPtr error;
    GRef<GTlsDatabase> db(g_tls_file_database_new(ca_.path().c_str(), error.out()));
    // With no default proxy given, this resolver answers "direct", so proxy settings of the
    // environment cannot divert the loopback requests.
    GRef<GProxyResolver> direct(g_simple_proxy_resolver_new(nullptr, nullptr));
    session_ = GRef<SoupSession>(soup_session_new_with_options("tls-database", db.get(), "proxy-resolver",
                                                               direct.get(), nullptr));
  }
  // Runs before the members are destroyed, so pending requests are cancelled while the servers
  // still exist.
  ~HttpFetchTest() override { soup_session_abort(session_.get()); }

  // An unregistered path gives a 404, so a mistyped route shows up as a wrong status.
  CannedResponse Route(const RecordedRequest& r) {
    auto it = routes_.find(r.path);
    return it == routes_.end() ? CannedResponse{404, "none"} : it->second;
  }

  // The expected messages depend on these limits: 1024 bytes reads as "1 KiB" and 600 ms as "0.6
  // seconds". As head is longer than total, the total runs out first unless a test changes them.
  HttpFetchOptions Options() const {
    HttpFetchOptions o;
    o.what = "The test answer";
    o.maxBody = 1024;
    o.total = milliseconds(600);
    o.head = milliseconds(2000);
    return o;
  }

  // An AppError from the task comes out of this call, where the tests catch it.
  HttpAnswer Fetch(const std::string& path, HttpFetchOptions options) {
    return RunUntilDone(FetchText(session_.get(), "GET", server_.base_url() + path, std::move(options)));
  }

  // Declaration order matters: ca_ and the HTTPS servers are built from the PEM texts in pki_, and
  // routes_ must outlive server_, whose handler reads it.
  testing::TestPki pki_;
  StagedCaFile ca_;
  std::map<std::string, CannedResponse> routes_;
  TestHttpServer server_;
  TestHttpServer other_;
  TestHttpServer plain_;
  GRef<SoupSession> session_;
};

TEST_F(HttpFetchTest, LimitsAndRedirectRulesFailWithASentence) {
  // Exactly maxBody bytes must still pass, so the limit is inclusive.
  routes_["/exact"] = {200, std::string(1024, 'a')};
  routes_["/long"] = {200, std::string(4096, 'b')};
  // A chunked answer declares no length in its head, so its size shows only as the body is read.
  routes_["/long-chunked"] = {200, std::string(300000, 'c'), 0, {}, 0, /*chunked=*/true};
  routes_["/trickle"] = {200, "{\"slow\": true}", 0, {}, /*trickle_ms=*/200};
  routes_["/to-http"] = {302, "", 0, {{"Location", plain_.base_url() + "/x"}}};
  // Two redirects in a row: a relative one on the same server, then one to other_.
  routes_["/hop"] = {301, "", 0, {{"Location", "/hop2"}}};
  routes_["/hop2"] = {307, "", 0, {{"Location", other_.base_url() + "/y"}}};
  // The first hop stays on HTTPS and only the second leaves it, so the rule must hold at each hop,
  // not just the first.
  routes_["/hop-to-http"] = {302, "", 0, {{"Location", "/to-http"}}};
  routes_["/loop"] = {302, "", 0, {{"Location", "/loop"}}};

  // An empty error means the fetch must succeed with status 200 and this body.
  struct Case {
    const char* path;
    RedirectRule rule;
    int maxRedirects;
    std::string body;   // when it succeeds
    std::string error;  // the message when it fails
  };
  // The /hop chain needs two redirects, so a limit of 5 reaches "elsewhere" while a limit of 1
  // fails at the second. /loop points at itself, so only the count ends it.
  const Case cases[] = {
      {"/exact", RedirectRule::kRefuse, 0, std::string(1024, 'a'), ""},
      {"/long", RedirectRule::kRefuse, 0, "", "The test answer was larger than 1 KiB."},
      {"/long-chunked", RedirectRule::kRefuse, 0, "", "The test answer was larger than 1 KiB."},
      {"/trickle", RedirectRule::kRefuse, 0, "", "The test answer took longer than 0.6 seconds."},
      {"/to-http", RedirectRule::kRefuse, 0, "", "The test answer was a redirect (302), which is not followed."},
      {"/to-http", RedirectRule::kFollowHttps, 5, "", "The test answer redirected to an insecure address."},
      {"/hop-to-http", RedirectRule::kFollowHttps, 5, "", "The test answer redirected to an insecure address."},
      {"/hop", RedirectRule::kFollowHttps, 5, "elsewhere", ""},
      {"/hop", RedirectRule::kFollowHttps, 1, "", "The test answer redirected too many times."},
      {"/loop", RedirectRule::kFollowHttps, 3, "", "The test answer redirected too many times."},
  };
  for (const Case& c : cases) {
    HttpFetchOptions o = Options();
    o.redirects = c.rule;
    o.maxRedirects = c.maxRedirects;
    try {
      HttpAnswer a = Fetch(c.path, o);
      EXPECT_TRUE(c.error.empty()) << c.path << " succeeded";
      EXPECT_EQ(a.status, 200u) << c.path;
      EXPECT_EQ(a.body, c.body) << c.path;
    } catch (const AppError& e) {
      // A row that should have succeeded fails here too, because its expected message is empty.
      EXPECT_EQ(e.message(), c.error) << c.path;
    }
  }
  EXPECT_TRUE(plain_.requests().empty()) << "an address in clear was contacted";
  // Only the /hop row with limit 5 gets this far; with limit 1 the fetch must stop before it
  // contacts other_.
  EXPECT_EQ(other_.requests().size(), 1u);

  // Nothing of the failures is left in the way of the next call.
  HttpAnswer again = Fetch("/exact", Options());
  EXPECT_EQ(again.body.size(), 1024u);
}

// An address without a host gets no message from libsoup: it is refused as
// a first address and as a hop, whatever the redirect rule, and nothing is
// contacted.
TEST_F(HttpFetchTest, AddressesWithoutAHostAreRefusedEverywhere) {
  const std::string hostless[] = {"https:///update.bin", "https://:443/x", "https:x", "https://?q", "http:///x"};
  for (RedirectRule rule : {RedirectRule::kRefuse, RedirectRule::kReturn, RedirectRule::kFollowHttps}) {
    for (const std::string& url : hostless) {
      HttpFetchOptions o = Options();
      o.redirects = rule;
      o.maxRedirects = 3;
      try {
        RunUntilDone(FetchText(session_.get(), "GET", url, o));
        ADD_FAILURE() << url << " was fetched";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::kFormat) << url;
        EXPECT_EQ(e.message(), "The address " + url + " is not valid.") << url;
      }
    }
  }
  const std::string locations[] = {"https:///update.bin", "https://:443/x", "//:443/x", "https:x"};
  int n = 0;
  for (const std::string& location : locations) {
    const std::string path = "/hop-" + std::to_string(n++);
    routes_[path] = {302, "", 0, {{"Location", location}}};
    HttpFetchOptions o = Options();
    o.redirects = RedirectRule::kFollowHttps;
    o.maxRedirects = 3;
    try {
      Fetch(path, o);
      ADD_FAILURE() << location << " was followed";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kFormat) << location;
      EXPECT_EQ(e.message(), "The test answer redirected to an address without a host.") << location;
    }
  }
  EXPECT_EQ(server_.requests().size(), std::size(locations)) << "only the first hops were contacted";
  EXPECT_TRUE(IsHttpsAddress("https://127.0.0.1:1/x"));
  for (const char* url : {"https:///x", "https://:443/x", "https:x", "http://example.com/", "", "no address"}) {
    EXPECT_FALSE(IsHttpsAddress(url)) << url;
  }
}

TEST_F(HttpFetchTest, ARedirectCanBeHandedBackAndEveryHopIsPrepared) {
  routes_["/to-http"] = {302, "moved", 0, {{"Location", plain_.base_url() + "/x"}}};
  HttpFetchOptions o = Options();
  o.redirects = RedirectRule::kReturn;
  int prepared = 0;
  // Captures the counter by reference, so it keeps counting across both fetches although the
  // options are copied.
  o.prepare = [&](SoupMessage* msg) {
    ++prepared;
    soup_message_headers_append(soup_message_get_request_headers(msg), "X-Test", "yes");
  };
  HttpAnswer a = Fetch("/to-http", o);
  // Under kReturn the redirect is an ordinary answer: its status and body come back and plain_ is
  // not contacted.
  EXPECT_EQ(a.status, 302u);
  EXPECT_EQ(a.body, "moved");
  EXPECT_EQ(prepared, 1);

  routes_["/hop"] = {301, "", 0, {{"Location", other_.base_url() + "/y"}}};
  o.redirects = RedirectRule::kFollowHttps;
  o.maxRedirects = 2;
  EXPECT_EQ(Fetch("/hop", o).body, "elsewhere");
  // One message from the first fetch, plus /hop and then /y on other_, makes three.
  EXPECT_EQ(prepared, 3);
  EXPECT_EQ(other_.requests().at(0).Header("X-Test"), "yes");
  EXPECT_TRUE(plain_.requests().empty());
}

TEST_F(HttpFetchTest, ASlowHeadAndACancelledCallFailAsSuch) {
  routes_["/slow"] = {200, "late", /*delay_ms=*/1500};
  HttpFetchOptions o = Options();
  // Without a total limit only the head limit of 300 ms can end the wait for an answer delayed by
  // 1500 ms.
  o.total = std::nullopt;
  o.head = milliseconds(300);
  try {
    Fetch("/slow", o);
    ADD_FAILURE() << "no time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout);
    EXPECT_EQ(e.message(), "The server did not answer in time.");
  }

  GRef<GCancellable> parent(g_cancellable_new());
  // Cancelled before the fetch starts. The kind must be kCancelled, not the kTimeout that a slow
  // answer would bring.
  g_cancellable_cancel(parent.get());
  try {
    RunUntilDone(FetchText(session_.get(), "GET", server_.base_url() + "/slow", Options(), parent.get()));
    ADD_FAILURE() << "not cancelled";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kCancelled) << e.what();
  }
}

// A server that answers every request with interim heads only, as fast as
// the socket takes them, up to a bound so that a failing run still ends.
class InterimFlood {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back after bind. Listening
  // starts before the thread does, so a client can connect even if accept has not been reached
  // yet.
  InterimFlood() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int peer = accept(listener_, nullptr, nullptr);
      // Also the way out when the destructor shuts the listener down before a client came.
      if (peer < 0) return;
      // A client that stops reading without closing must not hold the test.
      timeval limit{2, 0};
      setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      char request[4096];
      (void)!read(peer, request, sizeof request);
      std::string heads;
      // Many heads go into one buffer, 27 bytes each and about 108 KiB together, so that each send
      // offers the client a large batch.
      for (int i = 0; i < 4096; ++i) heads += "HTTP/1.1 102 Processing\r\n\r\n";
      for (size_t sent = 0; sent < (64u << 20);) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole test process.
        ssize_t n = send(peer, heads.data(), heads.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(peer);
    });
  }
  // The shutdown wakes a thread still blocked in accept, without which join would wait forever.
  // The descriptor is closed last, so its number cannot be reused while the thread may still use
  // it.
  ~InterimFlood() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpFetchTest, AFloodOfInterimAnswersEndsAtOnce) {
  InterimFlood flood;
  auto start = std::chrono::steady_clock::now();
  try {
    RunUntilDone(FetchText(session_.get(), "GET", flood.url(), Options()));
    ADD_FAILURE() << "the flood was taken as an answer";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "The test answer sent too many interim answers.");
  }
  // 500 ms is below the total limit of 600 ms, so a fetch ended by its time limit would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500)) << "the main loop was held";
}

// A unit is used only when it divides the size exactly: 65536 is 64 KiB, while 1500 is no multiple
// of 1024 and stays in bytes.
TEST(SizeTextTest, NamesWholeUnits) {
  EXPECT_EQ(SizeText(1024 * 1024), "1 MiB");
  EXPECT_EQ(SizeText(64 * 1024), "64 KiB");
  EXPECT_EQ(SizeText(512u * 1024 * 1024), "512 MiB");
  EXPECT_EQ(SizeText(1500), "1500 bytes");
}

}  // namespace
}  // namespace korvel::app

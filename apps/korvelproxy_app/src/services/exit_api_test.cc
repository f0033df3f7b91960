/*
 * Drives KorvelExitApi against local servers: a TLS one as the relay and a plain one as the
 * geolocation service. A test sets the canned answers, runs a call to its end and then checks the
 * result as well as the requests the servers recorded. The fixture supplies the CA, the version
 * and the machine identifier through counting fakes, and a clock that moves only by hand, so
 * sharing and caching can be proved by counts and not by waiting. Servers and counters belong to
 * one test, so the expected counts add up over its calls.
 */
#include "src/services/exit_api.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/test_certs.h"
#include "tests/test_http_server.h"

namespace korvel::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CannedResponse;
using testing::RecordedRequest;
using testing::TestHttpServer;

// Serves the CA from memory and counts the loads, which shows how often a client was built.
class MemoryAssetBundle : public AssetBundle {
 public:
  explicit MemoryAssetBundle(std::string ca) : ca_(std::move(ca)) {}
  Task<std::string> LoadString(std::string key) override {
    // Counted before the wait, so a second load begun while the first is still waiting would be
    // seen.
    ++loads;
    co_await NextTurn();  // a real wait, so that overlapping requests overlap
    if (key != "assets/ca.pem") throw AppError(ErrorKind::kFile, "no asset " + key);
    co_return ca_;
  }
  int loads = 0;

 private:
  std::string ca_;
};

// The relay's order of our headers, with the rest left out.
std::vector<std::string> OurHeaders(const RecordedRequest& r) {
  // Lower case, because header names are compared without regard to case; a name missing here is
  // dropped from the result.
  static const std::vector<std::string> kOurs = {"authorization", "content-type", "accept",
                                                 "x-korvelproxy-version", "x-korvelproxy-platform",
                                                 "x-korvelproxy-machine"};
  std::vector<std::string> names;
  // Walks the headers as received, so the result keeps their order and a header sent twice would
  // appear twice.
  for (const auto& [k, v] : r.headers) {
    g_autofree char* lower = g_ascii_strdown(k.c_str(), -1);
    if (std::find(kOurs.begin(), kOurs.end(), lower) != kOurs.end()) names.emplace_back(lower);
  }
  return names;
}

// The members' order matters: pki_ comes before relay_, which is built from its certificate, and
// geo_answer_ before the server that calls it. The handlers read answers_ and geo_answer_ at each
// request, so a test can change an answer between calls.
class ExitApiTest : public ::testing::Test {
 protected:
  ExitApiTest()
      : pki_(testing::MakeTestPki({"localhost"}, {"127.0.0.1"})),
        relay_([this](const RecordedRequest& r) { return Answer(r); }, pki_.server_cert_pem, pki_.server_key_pem),
        geo_([this](const RecordedRequest& r) { return geo_answer_(r); }) {}

  // Each call makes a new bundle, so loads starts at zero for the api returned.
  std::unique_ptr<KorvelExitApi> MakeApi(std::string machine = "abc123") {
    bundle_ = std::make_shared<MemoryAssetBundle>(pki_.ca_pem);
    KorvelExitApi::Options options;
    // Reads now_ at the time of the call, so adding to now_ ages the cache at once.
    options.clock = [this] { return now_; };
    options.responseHeadTimeout = milliseconds(2000);
    // Shorter than the 2 s head limit, so an answer held back is cut off by the total after 0.8 s.
    // The connect limit keeps its default.
    options.totalTimeout = milliseconds(800);
    return std::make_unique<KorvelExitApi>(
        relay_.base_url(), bundle_,
        [this]() -> Task<std::string> {
          ++version_calls_;
          // This source waits a turn and the machine source finishes at once, so both kinds of
          // source are exercised.
          co_await NextTurn();
          co_return "1.2.3";
        },
        [this, machine]() -> Task<std::string> {
          ++machine_calls_;
          co_return machine;
        },
        geo_.base_url(), options);
  }

  // Looks up "METHOD path", without the query. A route the test did not set gives a 404, so a
  // wrong path fails as a RelayApiException and does not pass unnoticed.
  CannedResponse Answer(const RecordedRequest& r) {
    auto it = answers_.find(r.method + " " + r.path);
    return it == answers_.end() ? CannedResponse{404, R"({"error": "no route"})"} : it->second;
  }

  testing::TestPki pki_;
  TestHttpServer relay_;
  // Until a test replaces it, a lookup gets 500 and therefore the default verdict.
  std::function<CannedResponse(const RecordedRequest&)> geo_answer_ = [](const RecordedRequest&) {
    return CannedResponse{500, ""};
  };
  TestHttpServer geo_;
  std::map<std::string, CannedResponse> answers_;
  std::shared_ptr<MemoryAssetBundle> bundle_;
  int version_calls_ = 0;
  int machine_calls_ = 0;
  // Starts at zero and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_{};
};

// Makes three calls with untidy input and then reads the recorded requests in the same order:
// registration, consent, list.
TEST_F(ExitApiTest, RequestsCarryTheHeadersInOrderAndTheBodyAsWritten) {
  auto api = MakeApi();
  answers_["POST /v1/devices/register"] = {201, R"({"consumer_token": "c1", "contributor_token": "k1"})"};
  // Blanks around both values and a tab after the code; the body checked below must hold neither.
  DeviceRegistration reg = RunUntilDone(api->registerDevice("  my-host ", " AAAA-BBBB\t"));
  EXPECT_EQ(reg.consumerToken, "c1");
  EXPECT_EQ(reg.contributorToken, "k1");

  answers_["POST /v1/community/consent"] = {200, R"({"consent_accepted": true, "sharing_active": true})"};
  // The blanks around v2 are deliberate: they must survive, while those around both tokens must
  // go.
  CommunityStatus status = RunUntilDone(api->acceptCommunityConsent(" v2 ", "  tok  ", " ctok "));
  EXPECT_TRUE(status.consentAccepted);

  answers_["GET /v1/exits"] = {200, R"({"exits": [{"country": "de", "city": "Berlin"}]})"};
  auto exits = RunUntilDone(api->listExits("tok\n"));
  ASSERT_EQ(exits.size(), 1u);
  // The relay sent "de"; the decoding turns it into upper case.
  EXPECT_EQ(exits[0].country, "DE");

  const auto& reqs = relay_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const RecordedRequest& reg_req = reqs[0];
  EXPECT_EQ(reg_req.method, "POST");
  // No authorization entry, since a device being registered has no token yet.
  EXPECT_EQ(OurHeaders(reg_req), (std::vector<std::string>{"content-type", "accept", "x-korvelproxy-version",
                                                           "x-korvelproxy-platform", "x-korvelproxy-machine"}));
  EXPECT_EQ(reg_req.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reg_req.Header("X-KorvelProxy-Version"), "1.2.3");
  EXPECT_EQ(reg_req.Header("X-KorvelProxy-Platform"), "linux");
  EXPECT_EQ(reg_req.Header("X-KorvelProxy-Machine"), "abc123");
  // Compared as text, so the order of the members and the compact form count too.
  EXPECT_EQ(reg_req.body, R"({"invite_code":"AAAA-BBBB","device_name":"my-host"})");

  const RecordedRequest& consent = reqs[1];
  EXPECT_EQ(OurHeaders(consent).front(), "authorization");
  EXPECT_EQ(consent.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(consent.body, R"({"contributor_token":"ctok","consent_version":" v2 ","accepted":true})");

  const RecordedRequest& list = reqs[2];
  EXPECT_EQ(list.method, "GET");
  // A GET has no body, so content-type must be absent and accept comes right after authorization.
  EXPECT_EQ(OurHeaders(list), (std::vector<std::string>{"authorization", "accept", "x-korvelproxy-version",
                                                        "x-korvelproxy-platform", "x-korvelproxy-machine"}));
  EXPECT_EQ(list.Header("Authorization"), "Bearer tok");
}

TEST_F(ExitApiTest, AnEmptyMachineIdLeavesOnlyItsHeaderOut) {
  auto api = MakeApi("");
  answers_["GET /v1/community"] = {200, "{}"};
  // An empty object is a valid answer: the missing members take their defaults.
  EXPECT_EQ(RunUntilDone(api->communityStatus("t")), CommunityStatus{});
  const RecordedRequest& r = relay_.requests().at(0);
  EXPECT_FALSE(r.HasHeader("X-KorvelProxy-Machine"));
  EXPECT_EQ(OurHeaders(r), (std::vector<std::string>{"authorization", "accept", "x-korvelproxy-version",
                                                     "x-korvelproxy-platform"}));
}

TEST_F(ExitApiTest, AnswersMapToResultsOrOneTypedError) {
  auto api = MakeApi();
  // A relay_status of -1 marks a case that must succeed; a positive one is the status the
  // RelayApiException must carry.
  struct Case {
    const char* name;
    bool post;  // registerDevice (POST) or communityStatus (GET)
    CannedResponse answer;
    int relay_status;  // 0: not a RelayApiException
    ErrorKind kind;    // when relay_status is 0 and the call fails
    std::string message;
    std::string code;
  };
  const std::string ok_reg = R"({"consumer_token": "c", "contributor_token": "k"})";
  // The malformed text holds the bytes C3 28: C3 opens a two-byte UTF-8 sequence, but 28 is no
  // continuation byte. The 201 cases differ in method alone, which decides whether 201 is a
  // success.
  const std::vector<Case> cases = {
      {"POST 201 is success", true, {201, ok_reg}, -1, ErrorKind::kGeneric, "", ""},
      {"GET 201 fails", false, {201, ""}, 201, ErrorKind::kRelayApi, "Relay returned 201", ""},
      {"error body not JSON", false, {503, "<html>"}, 503, ErrorKind::kRelayApi, "Relay returned 503", ""},
      {"error body an array", false, {500, R"(["x"])"}, 500, ErrorKind::kRelayApi, "Relay returned 500", ""},
      {"error not a string", false, {400, R"({"error": 5, "code": "x"})"}, 400, ErrorKind::kRelayApi,
       "Relay returned 400", ""},
      {"code alone", false, {409, R"({"code": "x"})"}, 409, ErrorKind::kRelayApi, "Relay returned 409", "x"},
      {"error and code", true, {403, R"({"error": "This device is banned.", "code": "device_banned"})"}, 403,
       ErrorKind::kRelayApi, "This device is banned.", "device_banned"},
      {"success not JSON", false, {200, "hello"}, 0, ErrorKind::kFormat, "", ""},
      {"success an array", false, {200, "[]"}, 0, ErrorKind::kType, "", ""},
      {"malformed UTF-8", false, {200, "{\"a\": \"\xC3\x28\"}"}, 0, ErrorKind::kFormat, "", ""},
      {"wrong member type", false, {200, R"({"max_connections": "3"})"}, 0, ErrorKind::kType, "", ""},
      {"incomplete device", true, {200, R"({"consumer_token": "c", "contributor_token": ""})"}, 0,
       ErrorKind::kFormat, "The relay returned an incomplete device.", ""},
      {"missing contributor", true, {200, R"({"consumer_token": "c"})"}, 0, ErrorKind::kFormat,
       "The relay returned an incomplete device.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes get the same answer, and c.post picks the one that is called.
    answers_["POST /v1/devices/register"] = c.answer;
    answers_["GET /v1/community"] = c.answer;
    try {
      if (c.post) {
        RunUntilDone(api->registerDevice("h", ""));
      } else {
        RunUntilDone(api->communityStatus("t"));
      }
      // Getting here means the call succeeded, which is right only for a case marked -1.
      EXPECT_EQ(c.relay_status, -1) << "succeeded";
    } catch (const RelayApiException& e) {
      EXPECT_EQ(e.statusCode(), c.relay_status);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.code(), c.code);
    } catch (const AppError& e) {
      // An error from decoding or checking, not a refusal by the relay, so the case must say 0.
      EXPECT_EQ(c.relay_status, 0) << e.what();
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // An empty message in the table means the text is not compared, just the kind.
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST_F(ExitApiTest, ExitListDecoding) {
  auto api = MakeApi();
  struct Case {
    const char* body;
    int count;  // -1: the call fails
  };
  // An empty object in the list still counts as an exit, hence 2. A number in place of an exit, or
  // "10" as a string for a number, must fail the whole call.
  for (const Case& c : {Case{"{}", 0}, Case{R"({"exits": null})", 0}, Case{R"({"exits": [{"country": "de"}, {}]})", 2},
                        Case{R"({"exits": [{"country": "de"}, 5]})", -1},
                        Case{R"({"exits": [{"max_connections": "10"}]})", -1}, Case{R"({"exits": {}})", -1}}) {
    answers_["GET /v1/exits"] = {200, c.body};
    try {
      auto exits = RunUntilDone(api->listExits("t"));
      // On an unexpected success this fails too, since no size equals -1.
      EXPECT_EQ(static_cast<int>(exits.size()), c.count) << c.body;
    } catch (const AppError& e) {
      EXPECT_EQ(c.count, -1) << c.body << ": " << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::kType) << c.body;
    }
  }
}

// Checks by the fakes' counters that two calls in flight cause one CA load and one question to
// each source, then what close() does and does not forget.
TEST_F(ExitApiTest, OverlappingRequestsShareOneClientAndOneLookupOfEachSource) {
  auto api = MakeApi();
  answers_["GET /v1/community"] = {200, "{}"};
  // The api is a parameter and not a capture, so the pointer is stored in the coroutine itself.
  auto both = [](KorvelExitApi* api) -> Task<int> {
    // Both start before either has its client.
    Shared<CommunityStatus> a = Shared<CommunityStatus>::Start(api->communityStatus("t"));
    // Started while the first call still waits for the CA, as LoadString gives up a turn before it
    // answers.
    Shared<CommunityStatus> b = Shared<CommunityStatus>::Start(api->communityStatus("t"));
    co_await a;
    co_await b;
    co_return 2;
  };
  EXPECT_EQ(RunUntilDone(both(api.get())), 2);
  // One load for two calls: the second found the stored result and waited for it.
  EXPECT_EQ(bundle_->loads, 1);
  EXPECT_EQ(version_calls_, 1);
  EXPECT_EQ(machine_calls_, 1);

  RunUntilDone(api->close());
  RunUntilDone(api->close());  // nothing left to close
  RunUntilDone(api->communityStatus("t"));
  // close() emptied the cached client, so the third call loads the CA again: 1 + 1 = 2.
  EXPECT_EQ(bundle_->loads, 2) << "a request after close builds a fresh client";
  EXPECT_EQ(version_calls_, 1) << "sources are asked once in the object's life";
  // Two overlapping calls and one after close; closing sent nothing.
  EXPECT_EQ(relay_.requests().size(), 3u);
}

TEST_F(ExitApiTest, TrustIsLimitedToTheAppsCaAndAFailedClientStaysFailedUntilClose) {
  // A second CA with the same names, so the impostor's certificate can fail on its issuer alone
  // and not on the host name.
  testing::TestPki other = testing::MakeTestPki({"localhost"}, {"127.0.0.1"});
  TestHttpServer impostor([](const RecordedRequest&) { return CannedResponse{200, "{}"}; }, other.server_cert_pem,
                          other.server_key_pem);
  auto bundle = std::make_shared<MemoryAssetBundle>(pki_.ca_pem);
  // The client trusts pki_'s CA but connects to the server certified by the other one.
  KorvelExitApi api(
      impostor.base_url(), bundle, []() -> Task<std::string> { co_return "1"; },
      []() -> Task<std::string> { co_return ""; }, geo_.base_url());
  try {
    RunUntilDone(api.communityStatus("t"));
    ADD_FAILURE() << "an unknown CA was trusted";
  } catch (const RelayApiException&) {
    ADD_FAILURE() << "TLS failure reported as a relay answer";
  } catch (const AppError& e) {
    // The failure must be told apart as TLS, not as a general connection error.
    EXPECT_EQ(e.kind(), ErrorKind::kTls) << e.what();
  }
  // The handshake failed before any HTTP was sent, so neither the token nor the headers left the
  // client.
  EXPECT_TRUE(impostor.requests().empty());

  // An empty asset has no PEM marker, so creating the client fails each time it is tried.
  auto missing_ca = std::make_shared<MemoryAssetBundle>("");
  KorvelExitApi broken(
      relay_.base_url(), missing_ca, []() -> Task<std::string> { co_return "1"; },
      []() -> Task<std::string> { co_return ""; }, geo_.base_url());
  // Both calls throw, but the second gets the stored failure and does not load again.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(RunUntilDone(broken.communityStatus("t")), AppError);
  EXPECT_EQ(missing_ca->loads, 1) << "a failed creation is kept until close";
  // close() must not throw although the creation it waits for has failed.
  RunUntilDone(broken.close());
  EXPECT_THROW(RunUntilDone(broken.communityStatus("t")), AppError);
  // One load before close() and one after it: the failure was forgotten and the creation tried
  // again.
  EXPECT_EQ(missing_ca->loads, 2);
}

TEST_F(ExitApiTest, ASlowResponseHeadIsATimeout) {
  auto api = MakeApi();
  // The answer is held back for 5,000 ms, well past the 800 ms total limit.
  answers_["GET /v1/community"] = {200, "{}", 5000};
  auto start = std::chrono::steady_clock::now();
  try {
    RunUntilDone(api->communityStatus("t"));
    ADD_FAILURE() << "no time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.what();
  }
  // Below the 5,000 ms delay, so the call must have ended by its own limit and not because the
  // answer came. The margin leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4500));
}

// Every answer is bounded: in size, in total time, and to the address asked.
TEST_F(ExitApiTest, OversizedSlowAndRedirectedAnswersFailWithASentence) {
  // Plain HTTP with a valid answer: had the redirect been followed, the call would succeed and
  // this server would have a request on record.
  TestHttpServer elsewhere([](const RecordedRequest&) { return CannedResponse{200, R"({"sharing_active": true})"}; });
  // The x's alone are 1,048,576 bytes, exactly the cap, so the JSON around them takes the body
  // over it.
  std::string huge = R"({"required_consent_version": ")" + std::string(1024 * 1024, 'x') + R"("})";
  // Valid and short: it fails only when trickled, and at the end the same text is accepted.
  std::string slow = R"({"sharing_active": true})";
  struct Case {
    const char* what;
    CannedResponse answer;
    std::string message;
  };
  // The size is tested with an announced length and with a chunked body, where the excess shows
  // only while reading. A trickled body keeps making progress, so a limit on inactivity alone
  // would not stop it.
  const Case cases[] = {
      {"over the cap", {200, huge}, "The relay's answer was larger than 1 MiB."},
      {"over the cap, no length", {200, huge, 0, {}, 0, /*chunked=*/true}, "The relay's answer was larger than 1 MiB."},
      {"trickling", {200, slow, 0, {}, /*trickle_ms=*/100}, "The relay's answer took longer than 0.8 seconds."},
      {"redirect to http", {302, "", 0, {{"Location", elsewhere.base_url() + "/v1/community"}}},
       "HttpException: The relay's answer was a redirect (302), which is not followed."},
      {"redirect to https", {307, "", 0, {{"Location", relay_.base_url() + "/v1/exits"}}},
       "HttpException: The relay's answer was a redirect (307), which is not followed."},
  };
  // One api for the whole table, so each case also shows that the failure before it did not spoil
  // the shared client.
  auto api = MakeApi();
  for (const Case& c : cases) {
    answers_["GET /v1/community"] = c.answer;
    try {
      RunUntilDone(api->communityStatus("t"));
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const AppError& e) {
      // Compares the whole sentence shown to the user; the 800 ms limit has to read as "0.8
      // seconds".
      EXPECT_EQ(e.DisplayText(), c.message) << c.what;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the machine identifier went out in clear";
  // The shared client still serves the next call.
  answers_["GET /v1/community"] = {200, slow};
  EXPECT_TRUE(RunUntilDone(api->communityStatus("t")).sharingActive);
}

// The same bounds as for relay answers, but a lookup must not throw: the caller gets the default
// verdict.
TEST_F(ExitApiTest, AnOversizedOrTricklingLookupGivesTheDefaultVerdict) {
  auto api = MakeApi();
  // The ISP name alone is 65,536 bytes, the whole cap, so the complete answer is over it.
  std::string big = R"({"status": "success", "query": "203.0.113.7", "isp": ")" + std::string(64 * 1024, 'i') + R"("})";
  std::string fine = R"({"status": "success", "query": "203.0.113.7"})";
  struct Case {
    const char* what;
    CannedResponse answer;
  };
  for (const Case& c : {Case{"over the cap", {200, big}}, Case{"over the cap, no length", {200, big, 0, {}, 0, true}},
                        Case{"trickling", {200, fine, 0, {}, /*trickle_ms=*/100}},
                        Case{"redirect", {302, "", 0, {{"Location", geo_.base_url() + "/moved/"}}}}}) {
    // The redirect's target gives a good answer, so following it would return a real verdict and
    // fail the comparison.
    geo_answer_ = [&](const RecordedRequest& r) { return r.path == "/moved/" ? CannedResponse{200, fine} : c.answer; };
    EXPECT_EQ(RunUntilDone(api->lookupNetwork()), NetworkEligibility::defaultVerdict()) << c.what;
  }
  geo_answer_ = [&](const RecordedRequest&) { return CannedResponse{200, fine}; };
  // The short answer succeeds once it comes at full speed, so the trickled case failed on time and
  // not on content.
  EXPECT_EQ(RunUntilDone(api->lookupNetwork()).publicIp, "203.0.113.7");
}

// type_flags is pasted in as the last members of the JSON object, so it must be valid members
// without a trailing comma.
CannedResponse GeoAnswer(const char* type_flags) {
  return {200, std::string(R"({"status": "success", "query": "203.0.113.7", "isp": "Home ISP", "country": "Germany",
                               "countryCode": "DE", "city": "Berlin", )") +
                   type_flags + "}"};
}

// Follows one verdict through lookup, report and cache, then past its expiry and through a failed
// report.
TEST_F(ExitApiTest, EligibilityIsLookedUpReportedAndCachedForTenMinutes) {
  auto api = MakeApi();
  geo_answer_ = [](const RecordedRequest&) { return GeoAnswer(R"("mobile": false)"); };
  // Contradicts the lookup on eligibility, type and ISP and gives no location, so the checks below
  // show which side each value comes from.
  answers_["POST /v1/network/report"] = {
      200, R"({"eligible": false, "public_ip": "203.0.113.7", "connection_type": "VPN",
               "reason": "The relay says no.", "isp": "Relay ISP"})"};

  NetworkEligibility v = RunUntilDone(api->networkEligibility(" tok "));
  EXPECT_FALSE(v.eligible);
  EXPECT_EQ(v.connectionType, "VPN");
  EXPECT_EQ(v.reason, "The relay says no.");
  EXPECT_EQ(v.isp, "Relay ISP");
  // The relay sent no city or country; these come from the lookup.
  EXPECT_EQ(v.city, "Berlin");
  EXPECT_EQ(v.country, "Germany");
  EXPECT_EQ(v.countryCode, "DE");

  ASSERT_EQ(geo_.requests().size(), 1u);
  EXPECT_EQ(geo_.requests()[0].path, "/json/");
  EXPECT_EQ(geo_.requests()[0].query, "fields=status,message,query,mobile,proxy,hosting,isp,country,countryCode,city");
  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.requests()[0].Header("Authorization"), "Bearer tok");
  // The report carries the local verdict, here eligible and Residential, although the relay then
  // decides otherwise.
  EXPECT_EQ(relay_.requests()[0].body,
            R"({"public_ip":"203.0.113.7","isp":"Home ISP","connection_type":"Residential","eligible":true})");

  // One second before expiry: the same verdict comes back and the geolocation server sees no new
  // request.
  now_ += seconds(599);
  EXPECT_EQ(RunUntilDone(api->networkEligibility("tok")), v);
  EXPECT_EQ(geo_.requests().size(), 1u);
  now_ += seconds(1);  // 600 s after caching
  RunUntilDone(api->networkEligibility("tok"));
  // At exactly 600 s the verdict has expired, so both servers are asked a second time.
  EXPECT_EQ(geo_.requests().size(), 2u);
  EXPECT_EQ(relay_.requests().size(), 2u);

  // A failed report caches nothing and reaches the caller unchanged.
  api->clearNetworkEligibilityCache();
  // The cache was cleared, so this call looks up again and its report is refused.
  answers_["POST /v1/network/report"] = {401, R"({"error": "Unauthorized"})"};
  try {
    RunUntilDone(api->networkEligibility("tok"));
    ADD_FAILURE() << "no failure";
  } catch (const RelayApiException& e) {
    EXPECT_EQ(e.statusCode(), 401);
  }
  answers_["POST /v1/network/report"] = {200, R"({"eligible": true, "public_ip": "203.0.113.7"})"};
  // Succeeds without another clear, which shows that the failed call left nothing in the cache.
  EXPECT_TRUE(RunUntilDone(api->networkEligibility("tok")).eligible);
  // The first call, the expired one, the refused one and this one: four lookups.
  EXPECT_EQ(geo_.requests().size(), 4u);
}

TEST_F(ExitApiTest, AnUnusableLookupGivesTheDefaultVerdictWithoutAReport) {
  auto api = MakeApi();
  struct Case {
    const char* name;
    CannedResponse answer;
  };
  // The 503 case has a usable body and must still be turned down. The slow one is held back past
  // the 800 ms total limit.
  for (const Case& c : {Case{"status fail", {200, R"({"status": "fail", "query": "1.2.3.4"})"}},
                        Case{"no address", {200, R"({"status": "success", "isp": "x"})"}},
                        Case{"isp a number", {200, R"({"status": "success", "query": "1.2.3.4", "isp": 5})"}},
                        Case{"not 200", {503, R"({"status": "success", "query": "1.2.3.4"})"}},
                        Case{"not JSON", {200, "nope"}}, Case{"slow", {200, "{}", 5000}}}) {
    geo_answer_ = [&c](const RecordedRequest&) { return c.answer; };
    // Without this, the first case's default verdict would be served from the cache and the other
    // answers would not be asked for.
    api->clearNetworkEligibilityCache();
    EXPECT_EQ(RunUntilDone(api->networkEligibility("t")), NetworkEligibility::defaultVerdict()) << c.name;
  }
  EXPECT_TRUE(relay_.requests().empty()) << "the default verdict has no address to report";

  // Cached like any verdict.
  size_t lookups = geo_.requests().size();
  // The cache still holds the last case's default verdict, so the lookup count must not change.
  RunUntilDone(api->networkEligibility("t"));
  EXPECT_EQ(geo_.requests().size(), lookups);

  // Port 1 on the local machine, where no server is expected, stands for a service that cannot be
  // reached.
  KorvelExitApi unreachable(
      relay_.base_url(), bundle_, []() -> Task<std::string> { co_return "1"; },
      []() -> Task<std::string> { co_return ""; }, "http://127.0.0.1:1");
  EXPECT_EQ(RunUntilDone(unreachable.lookupNetwork()), NetworkEligibility::defaultVerdict());
}

// Unlike networkEligibility, an address lookup must leave the relay alone and ask the service
// afresh each time.
TEST_F(ExitApiTest, AddressLookupEncodesTheAddressAndIsNeitherCachedNorReported) {
  auto api = MakeApi();
  geo_answer_ = [](const RecordedRequest&) {
    return CannedResponse{200, R"({"status": "success", "query": "2001:db8::1", "hosting": true})"};
  };
  NetworkEligibility v = RunUntilDone(api->lookupAddress("2001:db8::1"));
  EXPECT_EQ(v.publicIp, "2001:db8::1");
  // The hosting flag alone leads to this connection type.
  EXPECT_EQ(v.connectionType, "Data center");
  ASSERT_EQ(geo_.requests().size(), 1u);
  // The path is recorded still escaped: each colon of the address has become %3A.
  EXPECT_EQ(geo_.requests()[0].path, "/json/2001%3Adb8%3A%3A1");
  EXPECT_EQ(geo_.requests()[0].query, "fields=status,message,query,mobile,proxy,hosting,isp,country,countryCode,city");
  RunUntilDone(api->lookupAddress("2001:db8::1"));
  // The same address again causes a second request, so the first answer was not kept.
  EXPECT_EQ(geo_.requests().size(), 2u);
  EXPECT_TRUE(relay_.requests().empty());
}

}  // namespace
}  // namespace korvel::app

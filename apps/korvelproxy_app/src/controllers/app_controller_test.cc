#include "src/controllers/app_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/controller/app_controller_test_doubles.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::MutableState;
using testing::Eligible;
using testing::Exit;
using testing::Ineligible;
using testing::Offer;

// Entries must equal the given text exactly. The cast gives a plain int, which the tests add to
// and compare with other int counts.
int Count(const testing::CallLog& log, const std::string& call) {
  return static_cast<int>(std::count(log.begin(), log.end(), call));
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest()
      : api_(std::make_shared<testing::FakeExitApi>(&log_)),
        credentials_(std::make_shared<testing::FakeCredentialStore>(&log_)),
        notifier_(std::make_shared<testing::FakeNotifier>()),
        preferences_(std::make_shared<testing::FakePreferenceStore>()),
        runtime_(std::make_shared<testing::FakeRuntime>(&log_)),
        updates_(std::make_shared<testing::FakeUpdateService>(&log_)) {}

  // The controller's options hold lambdas that use this fixture, so the controller is disposed and
  // queued work is drained while the members still exist. A test that has already reset
  // controller_ skips the dispose.
  ~ControllerTest() override {
    if (controller_) controller_->dispose();
    Drain();
  }

  std::shared_ptr<AppController> Make() {
    AppController::Options options;
    options.clock = [this] { return now_; };
    options.randomSeed = 7;
    options.networkSignature = [this] { return signature_; };
    options.deviceName = "test-host";
    options.refreshPeriod = 3600s;  // ticks are driven by hand
    options.exitAddressRetryDelay = 1s;
    options.pathWatcher = watcher_;
    options.reconnectRetryDelay = reconnectRetryDelay_;
    options.lookupRetryFirst = lookupRetryFirst_;
    options.lookupRetryMax = lookupRetryFirst_ * 12;
    controller_ = std::make_shared<AppController>(api_, credentials_, notifier_, preferences_, runtime_, updates_,
                                                  options);
    controller_->addListener([this] { ++notifications_; });
    return controller_;
  }

  // A device that was activated and accepted the terms in an earlier run.
  void KnownDevice(bool resume = false) {
    // The tokens are stored with blanks around them, and the start-up test expects " consumer-1 "
    // to become "consumer-1". This replaces the whole map, so a test that wants another value must
    // set it after this call.
    credentials_->values = {{"consumer", " consumer-1 "}, {"contributor", "contributor-1\n"},
                            {"terms", "community-free-v2"}, {"consent", "community-free-v2"}};
    // Replaces location and resume flag together, so earlier changes to the stored preferences are
    // lost.
    preferences_->stored = AppPreferences{"random", resume};
  }

  // Started, sharing on, connected to the single exit.
  std::shared_ptr<AppController> Connected() {
    // The resume flag does the connecting: initialize restores sharing and then the client, so no
    // toggle is needed.
    KnownDevice(true);
    auto c = Make();
    RunUntilDone(c->initialize());
    Drain();
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A caller
    // therefore goes on even if the connection failed.
    EXPECT_TRUE(c->connected());
    return c;
  }

  testing::CallLog log_;
  std::shared_ptr<testing::FakeExitApi> api_;
  std::shared_ptr<testing::FakeCredentialStore> credentials_;
  std::shared_ptr<testing::FakeNotifier> notifier_;
  std::shared_ptr<testing::FakePreferenceStore> preferences_;
  std::shared_ptr<testing::FakeRuntime> runtime_;
  std::shared_ptr<testing::FakeUpdateService> updates_;
  std::shared_ptr<AppController> controller_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
  std::optional<std::string> signature_ = "eth0=192.0.2.10";
  int notifications_ = 0;
  std::shared_ptr<testing::FakePathWatcher> watcher_ = std::make_shared<testing::FakePathWatcher>();
  std::chrono::milliseconds lookupRetryFirst_ = 3600s;  // tests that follow the retries shorten it
  std::chrono::milliseconds reconnectRetryDelay_ = 10ms;
};

// --- Start-up ---

TEST_F(ControllerTest, StartupWithKnownDeviceRunsEveryStepOnceInOrder) {
  KnownDevice(/*resume=*/true);
  auto c = Make();
  // Both calls are made before either is waited for. The single "prepare" counted below proves
  // that the second one does not repeat the start-up work.
  auto first = c->initialize();
  auto second = c->initialize();
  RunUntilDone(std::move(first));
  RunUntilDone(std::move(second));
  Drain();

  EXPECT_TRUE(c->state().initialized);
  EXPECT_EQ(c->state().consumerToken, "consumer-1");
  EXPECT_EQ(c->state().contributorToken, "contributor-1");
  EXPECT_EQ(Count(log_, "prepare"), 1);
  // The first nine entries cover start-up as far as the contributor's start. The client's start
  // comes later and is checked through its effect, connected().
  testing::CallLog head(log_.begin(), log_.begin() + 9);
  EXPECT_EQ(head, (testing::CallLog{"prepare", "readConsumerToken", "readContributorToken", "readTermsAccepted",
                                    "networkEligibility", "checkForUpdate", "listExits", "communityStatus",
                                    "startContributor"}));
  // Restored: sharing, then the connection the user left on.
  EXPECT_TRUE(c->sharing());
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(c->state().exitAddress, "203.0.113.9");
  EXPECT_EQ(c->appState(), AppState::kReady);
  // ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(c->connectedNetwork());
  EXPECT_EQ(c->connectedNetwork()->city, "Berlin");
}

// Two failures in one start-up: a failed prepare does not end it, and the refresh that follows
// fails too and has the last word in errorMessage.
TEST_F(ControllerTest, StartupFailureRules) {
  // A failing prepare shows its sentence and start-up goes on.
  KnownDevice();
  runtime_->onPrepare = [] { throw AppError(ErrorKind::kState, "Could not clean up the previous run."); };
  // A 500 is still an answer from the relay, so it gives an error sentence but does not set
  // relayOffline. A refused socket, as in the countdown test, does set it.
  api_->onEligibility = []() -> NetworkEligibility { throw RelayApiException(500, "Relay returned 500", ""); };
  auto c = Make();
  RunUntilDone(c->initialize());
  EXPECT_TRUE(c->state().initialized);
  EXPECT_EQ(Count(log_, "networkEligibility"), 1);
  // The refresh's own failure replaced the sentence of the failed prepare.
  EXPECT_EQ(c->state().errorMessage, "The relay answered with an error (HTTP 500). Please try again later.");
  // The list counts as loaded although the refresh ended in an error.
  EXPECT_TRUE(c->state().exitsLoaded);
  EXPECT_FALSE(c->state().relayOffline);
}

TEST_F(ControllerTest, LaterStartupFailureSkipsTheRestAndTheTimer) {
  KnownDevice();
  // Unlike a failing prepare, a failing token read ends start-up: the terms and the network are
  // not looked at afterwards. initialized still becomes true, since otherwise appState would stay
  // at kStarting.
  credentials_->onReadConsumer = [] { throw AppError(ErrorKind::kFile, "keyring broke"); };
  auto c = Make();
  RunUntilDone(c->initialize());
  EXPECT_TRUE(c->state().initialized);
  EXPECT_EQ(c->state().errorMessage, "keyring broke");
  EXPECT_EQ(Count(log_, "readTermsAccepted"), 0);
  EXPECT_EQ(Count(log_, "networkEligibility"), 0);
}

TEST_F(ControllerTest, FirstRunWaitsForTermsWithoutContactingTheRelay) {
  auto c = Make();
  RunUntilDone(c->initialize());
  Drain();
  EXPECT_EQ(c->appState(), AppState::kTerms);
  // The sum is zero only if each of the three counts is zero, so one check covers every kind of
  // call listed here.
  EXPECT_EQ(Count(log_, "lookupNetwork") + Count(log_, "registerDevice") + Count(log_, "networkEligibility"), 0);

  RunUntilDone(c->acceptTerms());
  Drain();
  EXPECT_EQ(credentials_->values["terms"], "community-free-v2");
  // Accepting the terms also activates the device: it registers exactly once, under the deviceName
  // given in the options.
  EXPECT_EQ(api_->registeredNames, std::vector<std::string>{"test-host"});
  EXPECT_EQ(c->state().consumerToken, "consumer-1");
  EXPECT_EQ(c->appState(), AppState::kReady);
}

TEST_F(ControllerTest, EmptyStoredLocationMeansRandom) {
  KnownDevice();
  // Comes after KnownDevice, which would otherwise overwrite it with "random" and make the test
  // pass without proving anything.
  preferences_->stored = AppPreferences{"", false};
  auto c = Make();
  RunUntilDone(c->initialize());
  EXPECT_EQ(c->state().selectedLocationKey, "random");
}

// --- Derived app state ---

TEST_F(ControllerTest, AppStateFollowsThePriorityOrder) {
  // Several rows set two conditions at once, so the result shows which one wins: starting over
  // terms, terms over offline, offline over a required update, a required update over a blocked
  // network.
  struct Row {
    const char* name;
    std::function<void(AppController&)> set;
    AppState want;
  };
  // The two rows without a token show a different path: offline does not hide the blocked network
  // there, and a required update does not hide activation. An offer that is not required leaves
  // the state at kReady.
  const std::vector<Row> rows = {
      {"starting", [](AppController& c) { MutableState(c).initialized = false; MutableState(c).needsTerms = true; }, AppState::kStarting},
      {"terms", [](AppController& c) { MutableState(c).needsTerms = true; MutableState(c).relayOffline = true; }, AppState::kTerms},
      {"relay offline", [](AppController& c) { MutableState(c).relayOffline = true; MutableState(c).updateRequired = true; },
       AppState::kRelayOffline},
      {"update required", [](AppController& c) { MutableState(c).availableUpdate = Offer("9.0.0", true);
                                                  MutableState(c).networkEligibility = Ineligible(); },
       AppState::kUpdateRequired},
      {"offer not required", [](AppController& c) { MutableState(c).availableUpdate = Offer("9.0.0", false); }, AppState::kReady},
      {"blocked network", [](AppController& c) { MutableState(c).networkEligibility = Ineligible(); }, AppState::kBlockedNetwork},
      {"blocked without token", [](AppController& c) { MutableState(c).consumerToken.clear(); MutableState(c).relayOffline = true;
                                                        MutableState(c).networkEligibility = Ineligible(); },
       AppState::kBlockedNetwork},
      {"ready", [](AppController&) {}, AppState::kReady},
      {"activation", [](AppController& c) { MutableState(c).consumerToken.clear(); MutableState(c).updateRequired = true; },
       AppState::kActivation},
  };
  auto c = Make();
  for (const auto& row : rows) {
    AppController& s = *c;
    // One controller serves all rows, so the fields that rows change are set back to a ready state
    // first. A new row that changes another field needs a reset here too, or it affects the rows
    // after it.
    MutableState(s).initialized = true;
    MutableState(s).needsTerms = false;
    MutableState(s).consumerToken = "t";
    MutableState(s).relayOffline = false;
    MutableState(s).updateRequired = false;
    MutableState(s).availableUpdate.reset();
    MutableState(s).networkEligibility = Eligible();
    row.set(s);
    EXPECT_EQ(s.appState(), row.want) << row.name;
  }
}

// --- Activation ---

TEST_F(ControllerTest, ActivationOutcomes) {
  struct Row {
    const char* name;
    std::function<NetworkEligibility()> lookup;
    std::function<DeviceRegistration()> registration;
    bool wantRegister;
    bool wantBanned;
    // No value means that no message may be shown at all, which differs from an empty sentence.
    std::optional<std::string> wantError;
    AppState wantState;
  };
  auto ok = [] { return DeviceRegistration{"c", "k"}; };
  // The auto parameter keeps the static type of the error in the inner lambda's copy. The throw
  // therefore raises a RelayApiException or an AppError as given, and the controller can tell the
  // two apart.
  auto failWith = [](auto error) { return [error]() -> DeviceRegistration { throw error; }; };
  // For time-out, TLS, socket and resolver failures the expected sentence is start, cause and end.
  // The cause is fixed wording for the first two; for the others it is the error's own text,
  // trimmed, so " Connection refused " appears as "Connection refused".
  const std::string start = "KorvelProxy could not reach the relay to activate this device (";
  const std::string end = "). Check your connection or firewall and try again.";
  // The lookup decides whether registration is tried, and the registration's error decides the
  // sentence. Both refusals are 403, but only the one with the code "device_banned" sets
  // deviceBanned. Network and format errors without a usable cause share one general sentence.
  const std::vector<Row> rows = {
      {"ineligible with an address stops before registering", [] { return Ineligible(); }, ok, false, false,
       std::nullopt, AppState::kBlockedNetwork},
      {"failed lookup still registers", [] { return NetworkEligibility::defaultVerdict(); }, ok, true, false,
       std::nullopt, AppState::kReady},
      {"banned", [] { return Eligible(); },
       failWith(RelayApiException(403, "This device has been blocked.", "device_banned")), true, true,
       "This device has been blocked.", AppState::kActivation},
      {"other refusal", [] { return Eligible(); },
       failWith(RelayApiException(403, "Invite code is not valid.", "bad_invite")), true, false,
       "Invite code is not valid.", AppState::kActivation},
      {"time-out", [] { return Eligible(); }, failWith(AppError(ErrorKind::kTimeout, "Socket I/O timed out")), true,
       false, start + "the relay did not answer in time" + end, AppState::kActivation},
      {"TLS", [] { return Eligible(); }, failWith(AppError(ErrorKind::kTls, "Unacceptable TLS certificate")), true,
       false,
       start + "the secure connection was rejected; a firewall or antivirus may be inspecting HTTPS traffic" + end,
       AppState::kActivation},
      {"socket with an OS error", [] { return Eligible(); },
       failWith(AppError(ErrorKind::kSocket, "Could not connect to localhost: Connection refused", " Connection refused ")),
       true, false, start + "Connection refused" + end, AppState::kActivation},
      {"socket without one", [] { return Eligible(); },
       failWith(AppError(ErrorKind::kResolver, " Name or service not known ")), true, false,
       start + "Name or service not known" + end, AppState::kActivation},
      {"other network failure", [] { return Eligible(); },
       failWith(AppError(ErrorKind::kNetwork, "Unexpected end of stream")), true, false,
       "KorvelProxy could not reach the relay to activate this device. Check your connection and try again.",
       AppState::kActivation},
      {"incomplete registration", [] { return Eligible(); },
       failWith(AppError(ErrorKind::kFormat, "The relay returned an incomplete device.")), true, false,
       "KorvelProxy could not reach the relay to activate this device. Check your connection and try again.",
       AppState::kActivation},
  };
  for (const auto& row : rows) {
    log_.clear();
    // Terms are accepted but no tokens are stored, so initialize goes into activation by itself.
    // Tokens saved by an earlier successful row vanish here as well.
    credentials_->values = {{"terms", "community-free-v2"}};
    api_->onLookupNetwork = row.lookup;
    api_->onRegister = row.registration;
    // The previous controller uses the same fakes, so it is disposed before the next one runs and
    // cannot add calls to this row's counts.
    if (controller_) controller_->dispose();
    auto c = Make();
    RunUntilDone(c->initialize());
    Drain();
    EXPECT_EQ(Count(log_, "registerDevice"), row.wantRegister ? 1 : 0) << row.name;
    EXPECT_EQ(c->state().deviceBanned, row.wantBanned) << row.name;
    EXPECT_EQ(c->state().errorMessage, row.wantError) << row.name;
    EXPECT_EQ(c->appState(), row.wantState) << row.name;
    EXPECT_FALSE(c->state().activating) << row.name;
  }
}

TEST_F(ControllerTest, InviteCodeIsTrimmedAndActivationDoesNotReenter) {
  credentials_->values = {{"terms", "community-free-v2"}};
  // The activation during start-up has to fail, so that the device still has no token when
  // _activate is called below.
  api_->onRegister = [] () -> DeviceRegistration { throw RelayApiException(400, "Invite code is not valid.", ""); };
  auto c = Make();
  RunUntilDone(c->initialize());
  api_->onRegister = [] { return DeviceRegistration{"c", "k"}; };
  Spawn(c->_activate("  ABCD-EFGH \n"));
  Spawn(c->_activate("other"));  // while the first runs: ignored
  Drain();
  // The empty entry is the start-up attempt, which has no code. The second is "  ABCD-EFGH \n"
  // after trimming, and "other" is absent because its call was dropped, not queued.
  EXPECT_EQ(api_->inviteCodes, (std::vector<std::string>{"", "ABCD-EFGH"}));
}

// Follows three lost authorizations in one run. The tokens are cleared after each, but the device
// is registered again only after the first, so a relay that keeps answering 401 does not cause an
// endless loop of activations.
TEST_F(ControllerTest, TwoLostAuthorizationsClearTokensTwiceAndReactivateOnce) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  Drain();
  api_->onEligibility = []() -> NetworkEligibility { throw RelayApiException(401, "Unauthorized", ""); };
  api_->onRegister = [] { return DeviceRegistration{"consumer-2", "contributor-2"}; };
  RunUntilDone(c->refreshExits(true));
  // This sentence is set even by a silent refresh, whereas an outage found by a silent refresh
  // leaves errorMessage alone.
  EXPECT_EQ(c->state().errorMessage, "This device is no longer authorized.");
  // Re-activation is scheduled, not awaited, so the token is still empty here.
  EXPECT_TRUE(c->state().consumerToken.empty());
  Drain();  // the scheduled re-activation runs (and its refresh gets 401 again)
  // The first clear came from the refresh above, the second from the refresh that followed the
  // registration of "consumer-2".
  EXPECT_EQ(credentials_->clears, 2);
  // A token is put in by hand to provoke another 401. The third clear follows, while
  // registerDevice stays at 1.
  MutableState(*c).consumerToken = "consumer-3";
  RunUntilDone(c->refreshExits(true));
  Drain();
  EXPECT_EQ(credentials_->clears, 3);
  EXPECT_EQ(Count(log_, "registerDevice"), 1);
}

// --- Errors ---

TEST(ControllerErrorsTest, FriendlyErrorStripsLeadingPrefixesInOrder) {
  struct Row {
    std::exception_ptr failure;
    std::string want;
  };
  // make_exception_ptr keeps the static type of its argument, so the function under test can sort
  // the errors by type.
  auto e = [](auto x) { return std::make_exception_ptr(x); };
  // A prefix is removed only at the start: "Bad state: twice" becomes "twice", but the same words
  // inside a sentence stay. For kState, "Exception: kept" stays whole. The relay's bare "Relay
  // returned 503" is replaced by a general sentence with the status, while the 409's own sentence
  // passes through.
  const std::vector<Row> rows = {
      {e(AppError(ErrorKind::kState, "Install the update to keep using KorvelProxy.")),
       "Install the update to keep using KorvelProxy."},
      {e(AppError(ErrorKind::kHttp, "Connection closed")), "Connection closed"},
      {e(AppError(ErrorKind::kGeneric, "Bad state: twice")), "twice"},
      {e(AppError(ErrorKind::kState, "Exception: kept")), "Exception: kept"},
      {e(AppError(ErrorKind::kGeneric, "a Bad state: in the middle")), "a Bad state: in the middle"},
      {e(AppError(ErrorKind::kFormat, "The relay returned an incomplete device.")),
       "The relay returned an incomplete device."},
      {e(std::runtime_error("boom")), "boom"},
      {e(RelayApiException(503, "Relay returned 503", "")),
       "The relay answered with an error (HTTP 503). Please try again later."},
      {e(RelayApiException(409, "Consent version is not current.", "x")), "Consent version is not current."},
  };
  for (const auto& row : rows) EXPECT_EQ(AppController::_friendlyError(row.failure), row.want);
}

// --- Locations ---

TEST(ControllerLocationsTest, BuildLocationsGroupsLabelsAndSorts) {
  std::vector<ExitNode> exits = {
      Exit("US", "United States", "Seattle"),  Exit("DE", "Germany", "Berlin", "Berlin, DE"),
      Exit("DE", "Germany", "Berlin", "later"), Exit("FR", "", "Paris"),
      Exit("NL", "Netherlands", ""),             Exit("de", "germany", "", ""),
      Exit("US", "United States", "Seattle", "second"),
  };
  exits[5].country = "de";  // lower case sorts after upper case labels
  auto locations = AppController::BuildLocations(exits);
  std::vector<std::string> labels;
  for (auto& l : locations) labels.push_back(l.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Berlin, DE", "FR \u2014 Paris", "Netherlands",
                                              "United States \u2014 Seattle", "germany"}));
}

TEST_F(ControllerTest, LocationToConnect) {
  auto c = Make();
  // The state is filled by hand and initialize is not run, so the exit list starts empty and there
  // is nothing to choose.
  EXPECT_FALSE(detail::AppControllerAccess::locationToConnect(*c));
  MutableState(*c).exits = {Exit("DE", "Germany", "Berlin")};
  // With a single exit the random choice has one possible result, so five draws must agree.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(detail::AppControllerAccess::locationToConnect(*c)->country, "DE");
  MutableState(*c).exits.push_back(Exit("FR", "France", ""));
  std::set<std::string> seen;
  // If both exits are equally likely, 50 draws miss one of them with a chance of 2 in 2^50. The
  // fixed seed also makes the outcome the same in each run.
  for (int i = 0; i < 50; ++i) seen.insert(detail::AppControllerAccess::locationToConnect(*c)->country);
  EXPECT_EQ(seen.size(), 2u);
  MutableState(*c).selectedLocationKey = AppController::LocationKey("FR", "");
  EXPECT_EQ(detail::AppControllerAccess::locationToConnect(*c)->label, "France");
  // A chosen location that is not in the list gives no location instead of quietly picking another
  // one.
  MutableState(*c).selectedLocationKey = AppController::LocationKey("JP", "Tokyo");
  EXPECT_FALSE(detail::AppControllerAccess::locationToConnect(*c));
}

TEST_F(ControllerTest, StaleSelectionFallsBackToRandomOnlyWithAList) {
  KnownDevice();
  preferences_->stored.selectedLocationKey = AppController::LocationKey("JP", "Tokyo");
  // An empty list says nothing about whether the chosen location still exists, so the choice must
  // survive it.
  api_->onListExits = [] { return std::vector<ExitNode>{}; };
  auto c = Make();
  RunUntilDone(c->initialize());
  EXPECT_EQ(c->state().selectedLocationKey, AppController::LocationKey("JP", "Tokyo"));
  // Now the list has entries and the choice is not among them, so it falls back to "random".
  api_->onListExits = [] { return std::vector<ExitNode>{Exit("DE", "Germany", "Berlin")}; };
  RunUntilDone(c->refreshExits());
  EXPECT_EQ(c->state().selectedLocationKey, "random");
}

// --- Connecting ---

TEST_F(ControllerTest, ConnectRefusalsInOrder) {
  // The row order is the order of the checks: version, network, sharing, location. Three rows also
  // break a later condition, such as a blocking version together with a missing verdict, to show
  // that the earlier check gives the message.
  struct Row {
    const char* name;
    std::function<void(AppController&)> set;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"blocking version", [](AppController& c) { MutableState(c).updateRequired = true; MutableState(c).networkEligibility.reset(); },
       "Install the update to keep using KorvelProxy."},
      {"no verdict", [](AppController& c) { MutableState(c).networkEligibility.reset(); MutableState(c).communityStatus.sharingActive = false; },
       "A home or mobile internet connection is required."},
      {"ineligible", [](AppController& c) { MutableState(c).networkEligibility = Ineligible(); },
       NetworkEligibility::kRefusal},
      {"not sharing", [](AppController& c) { MutableState(c).communityStatus.sharingActive = false; MutableState(c).exits.clear(); },
       "Community sharing must be active before connecting."},
      {"no location", [](AppController& c) { MutableState(c).exits.clear(); }, "No KorvelProxy location is currently online."},
  };
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  RunUntilDone(c->startSharing());
  Drain();
  // Confirms that a connect would be allowed from here, so each refusal below comes from the row's
  // own change.
  ASSERT_TRUE(c->available());
  for (const auto& row : rows) {
    // Puts back the conditions that rows break, so that one row's refusal does not carry over to
    // the next.
    MutableState(*c).updateRequired = false;
    MutableState(*c).networkEligibility = Eligible();
    MutableState(*c).communityStatus.sharingActive = true;
    MutableState(*c).exits = {Exit("DE", "Germany", "Berlin")};
    row.set(*c);
    RunUntilDone(c->toggleConnection());
    EXPECT_EQ(c->state().errorMessage, row.want) << row.name;
    EXPECT_FALSE(c->state().busy) << row.name;
  }
  // Counted over all rows together: no refusal may come after the client was already started.
  EXPECT_EQ(Count(log_, "startClient"), 0);
}

TEST_F(ControllerTest, ExitAddressFoundOnSecondTryAfterAboutOneSecond) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  RunUntilDone(c->startSharing());
  // Answers for successive address look-ups: the first finds nothing and the second succeeds, so
  // exactly two calls are expected.
  runtime_->exitAddresses = {"", "203.0.113.44"};
  RunUntilDone(c->toggleConnection());
  Drain();
  ASSERT_EQ(runtime_->detectCalls.size(), 2u);
  auto gap = runtime_->detectCalls[1] - runtime_->detectCalls[0];
  // The lower bound sits a little under the one-second delay to allow for timer tolerance; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 3s);
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(c->state().exitAddress, "203.0.113.44");
  EXPECT_EQ(notifier_->labels, std::vector<std::string>{"Germany \u2014 Berlin"});
  EXPECT_FALSE(c->state().errorMessage);  // the notifier's failure is ignored
  // A successful connect stores the wish to reconnect, which the next start-up reads.
  EXPECT_TRUE(preferences_->stored.resumeConnection);
}

TEST_F(ControllerTest, UnreachableExitStopsTheClient) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  RunUntilDone(c->startSharing());
  // Both look-ups stay empty, and after the second one the connect gives up.
  runtime_->exitAddresses = {"", ""};
  RunUntilDone(c->toggleConnection());
  EXPECT_EQ(c->state().errorMessage,
            "Could not reach the internet through Germany \u2014 Berlin. Please try another location.");
  // Activation needs a known exit address, so it must not appear. The client was started for the
  // look-up and is stopped again as the last call in the log.
  EXPECT_EQ(Count(log_, "activateClient"), 0);
  EXPECT_EQ(log_.back(), "stopClient");
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(preferences_->stored.resumeConnection);
}

// The Connect button, the tray and any other entry share one path: sharing
// first, then the connect; the phase says "connecting" all along.
TEST_F(ControllerTest, RequestedConnectStartsSharingFirstAndReportsItsPhase) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  // Sharing is switched off first, so that the request below has to start it before it can
  // connect.
  RunUntilDone(c->stopSharing());
  ASSERT_FALSE(c->sharing());
  std::vector<ConnectionPhase> phases;
  c->addListener([&] {
    // Repeated notifications with an unchanged phase are left out, so the list holds transitions
    // only.
    if (phases.empty() || phases.back() != c->connectionPhase()) phases.push_back(c->connectionPhase());
  });
  RunUntilDone(c->requestConnectionToggle());
  EXPECT_TRUE(c->sharing());
  EXPECT_TRUE(c->connected());
  // A short fall back to kDisconnected between the start of sharing and the connect would show up
  // here as an extra entry.
  EXPECT_EQ(phases, (std::vector<ConnectionPhase>{ConnectionPhase::kConnecting, ConnectionPhase::kConnected}));

  phases.clear();
  RunUntilDone(c->requestConnectionToggle());
  EXPECT_FALSE(c->connected());
  EXPECT_TRUE(c->sharing()) << "a disconnect leaves sharing alone";
  EXPECT_EQ(phases,
            (std::vector<ConnectionPhase>{ConnectionPhase::kDisconnecting, ConnectionPhase::kDisconnected}));
}

TEST_F(ControllerTest, RequestedConnectStopsWhenSharingCannotStart) {
  KnownDevice();
  // The contributor's start returns without an error but leaves it not running, which is the case
  // startSharing checks after its await.
  runtime_->agentBecomesActive = false;
  auto c = Make();
  RunUntilDone(c->initialize());
  // Counted as a difference, so starts made during initialize do not matter.
  int starts = Count(log_, "startContributor");
  RunUntilDone(c->requestConnectionToggle());
  EXPECT_EQ(Count(log_, "startContributor"), starts + 1);
  EXPECT_EQ(Count(log_, "startClient"), 0);
  EXPECT_EQ(c->state().errorMessage, AppController::kSharingNotActivated);
  EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kDisconnected);
}

TEST_F(ControllerTest, StartingSharingAloneIsNotConnecting) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  RunUntilDone(c->stopSharing());
  std::vector<ConnectionPhase> phases;
  // Here each notification is recorded, repeats included, because not one of them may report a
  // connecting phase.
  c->addListener([&] { phases.push_back(c->connectionPhase()); });
  EXPECT_TRUE(RunUntilDone(c->ensureCommunitySharing()));
  for (ConnectionPhase phase : phases) EXPECT_EQ(phase, ConnectionPhase::kDisconnected);
}

// The countdown belongs to the controller: it runs with no screen at all,
// only while the relay is offline, and a retry that works stops it.
TEST_F(ControllerTest, RelayRetryCountdownRetriesByItself) {
  KnownDevice();
  // Captured by reference below, so changing it later changes what the same callback answers.
  bool relayDown = true;
  api_->onEligibility = [&]() -> NetworkEligibility {
    if (relayDown) throw AppError(ErrorKind::kSocket, "Connection refused");
    return Eligible();
  };
  // Options are filled here instead of through Make, because the tick has to be far shorter than a
  // second. Without a clock or signature set, the defaults apply.
  AppController::Options options;
  options.refreshPeriod = 3600s;
  // At 5 ms a tick, the eleven values checked below take about 55 ms.
  options.relayRetryTick = 5ms;
  controller_ = std::make_shared<AppController>(api_, credentials_, notifier_, preferences_, runtime_, updates_,
                                                options);
  auto c = controller_;
  RunUntilDone(c->initialize());
  ASSERT_TRUE(c->state().relayOffline);
  EXPECT_EQ(c->state().relayRetryCountdown, AppController::kRelayRetrySeconds);
  int eligibilityCalls = Count(log_, "networkEligibility");
  std::vector<int> seen;
  c->addListener([&] {
    if (seen.empty() || seen.back() != c->state().relayRetryCountdown) seen.push_back(c->state().relayRetryCountdown);
  });
  // Waits for a condition with a time limit instead of a fixed sleep, so the test is quick on a
  // fast machine and still ends if no retry comes.
  runtime_test::PumpUntil([&] { return Count(log_, "networkEligibility") > eligibilityCalls; }, 2s);
  EXPECT_EQ(Count(log_, "networkEligibility"), eligibilityCalls + 1);
  ASSERT_GE(seen.size(), 11u);
  // Only the first eleven values are compared, since the countdown may start again once the retry
  // has failed.
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 11),
            (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

  relayDown = false;
  runtime_test::PumpUntil([&] { return !c->state().relayOffline; }, 2s);
  EXPECT_FALSE(c->state().relayOffline);
  int calls = Count(log_, "networkEligibility");
  // 200 ms is 40 ticks, enough for several countdowns, so one that was still running would raise
  // the count.
  runtime_test::Pump(200ms);
  EXPECT_EQ(Count(log_, "networkEligibility"), calls) << "no retries once the relay answers";
  EXPECT_EQ(c->state().relayRetryCountdown, AppController::kRelayRetrySeconds);
}

// A repaired settings backup is told once, at start-up or after a stop.
TEST_F(ControllerTest, RuntimeNoticeShowsOnceInTheBanner) {
  KnownDevice();
  runtime_->onPrepare = [this] { runtime_->notice = "Your proxy settings were reset."; };
  auto c = Make();
  RunUntilDone(c->initialize());
  EXPECT_EQ(c->state().errorMessage, "Your proxy settings were reset.");
  c->clearError();
  // Connects, so that the toggle after it is a disconnect. The new notice is set in between and
  // has to be picked up by that stop.
  RunUntilDone(c->requestConnectionToggle());
  runtime_->notice = "Reset again.";
  RunUntilDone(c->toggleConnection());
  Drain();
  EXPECT_EQ(c->state().errorMessage, "Reset again.");
  c->clearError();
  // Another runtime event after the banner was cleared must not bring the old notice back.
  runtime_->KillClient();
  Drain();
  EXPECT_FALSE(c->state().errorMessage) << "told once";
}

TEST_F(ControllerTest, DisconnectClearsTheResumeFlagWithoutRecovery) {
  auto c = Connected();
  // The client is connected, so this toggle is a disconnect.
  RunUntilDone(c->toggleConnection());
  Drain();
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(preferences_->stored.resumeConnection);
  EXPECT_FALSE(c->state().connectedAt);
  // A drop recovery clears the API's cache, so zero here means that the user's stop was not taken
  // for a drop.
  EXPECT_EQ(api_->cacheClears, 0);
}

TEST_F(ControllerTest, DropsThatKeepComingWaitForTheGuardThenEndInTheDisconnectedView) {
  auto c = Connected();
  int starts = Count(log_, "startClient");
  std::vector<ConnectionPhase> phases;
  c->addListener([&] {
    if (phases.empty() || phases.back() != c->connectionPhase()) phases.push_back(c->connectionPhase());
  });

  // The first drop reconnects at once, the desktop proxy never leaving the
  // local port.
  runtime_->KillClient();
  Drain();
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(Count(log_, "startClient"), starts + 1);
  EXPECT_EQ(phases, (std::vector<ConnectionPhase>{ConnectionPhase::kReconnecting, ConnectionPhase::kConnected}));
  EXPECT_EQ(runtime_->proxyReleases, 0);
  EXPECT_EQ(notifier_->labels.size(), 1u) << "a connection that healed by itself posts no notice";

  // Ended again 29 s after that recovery: held back for the guard's last
  // second, reconnecting and still on the local port meanwhile.
  now_ += 29s;
  runtime_->KillClient();
  Drain();
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kReconnecting);
  EXPECT_TRUE(c->connectAllowed()) << "the button is a Disconnect that ends the recovery";
  EXPECT_EQ(Count(log_, "startClient"), starts + 1);
  EXPECT_TRUE(runtime_->proxyOnClient);
  now_ += 1s;
  ASSERT_TRUE(runtime_test::PumpUntil([&] { return c->connected(); }, 5000ms));
  EXPECT_EQ(Count(log_, "startClient"), starts + 2);

  // A program that keeps ending: the third quick end after a recovery in
  // a row gives up, with why, and gives the desktop its settings back.
  now_ += 29s;
  runtime_->KillClient();
  Drain();
  now_ += 1s;
  ASSERT_TRUE(runtime_test::PumpUntil([&] { return c->connected(); }, 5000ms));
  now_ += 29s;
  runtime_->KillClient();
  Drain();
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kDisconnected);
  EXPECT_EQ(c->state().errorMessage, AppController::kKeptDropping);
  EXPECT_FALSE(runtime_->proxyOnClient);
  EXPECT_EQ(runtime_->proxyReleases, 1);
  EXPECT_TRUE(preferences_->stored.resumeConnection) << "still wanted: a network change or the relay brings it back";

  // A connection that held for the guard's time counts from zero again.
  RunUntilDone(c->toggleConnection());
  now_ += 31s;
  runtime_->KillClient();
  Drain();
  EXPECT_TRUE(c->connected());
}

TEST_F(ControllerTest, DisconnectWhileReconnectingEndsTheRecoveryWhateverItWasDoing) {
  // Long enough that a press lands inside the pause, short enough to pump
  // past it afterwards.
  reconnectRetryDelay_ = 300ms;
  struct Case {
    const char* name;
    // Drops the connection and presses at the moment named; `gate` holds a
    // step of the attempt until the press was handled.
    std::function<void(AppController&, testing::Gate& gate, const std::function<void()>& press)> run;
  };
  const std::vector<Case> cases = {
      {"in the guard's wait after a quick second drop",
       [this](AppController& c, testing::Gate&, const std::function<void()>& press) {
         runtime_->KillClient();
         Drain();
         ASSERT_TRUE(c.connected());
         now_ += 29s;  // the guard holds the next attempt back for a second
         runtime_->KillClient();
         Drain();
         ASSERT_FALSE(c.connected());
         press();
       }},
      {"while the attempt waits for the relay's exits",
       [this](AppController&, testing::Gate& gate, const std::function<void()>& press) {
         api_->listExitsGate = &gate;
         runtime_->KillClient();
         Drain();
         ASSERT_TRUE(gate.waiting());
         press();
         api_->listExitsGate = nullptr;
         gate.Open();
       }},
      {"while the attempt's client starts, its process coming after the stop",
       [this](AppController& c, testing::Gate& gate, const std::function<void()>& press) {
         runtime_->startClientGate = &gate;
         runtime_->KillClient();
         Drain();
         ASSERT_TRUE(gate.waiting());
         press();
         Drain();
         ASSERT_TRUE(c.state().busy) << "the attempt is still under way";
         EXPECT_EQ(c.connectionPhase(), ConnectionPhase::kDisconnected);
         EXPECT_FALSE(runtime_->proxyOnClient);
         runtime_->startClientGate = nullptr;
         gate.Open();
       }},
      {"while a path change's attempt waits for the new agent",
       [this](AppController&, testing::Gate& gate, const std::function<void()>& press) {
         runtime_->startContributorGate = &gate;
         watcher_->Report(PathChange::kResume);
         Drain();
         ASSERT_TRUE(gate.waiting());
         press();
         runtime_->startContributorGate = nullptr;
         gate.Open();
       }},
      {"in the pause between two attempts",
       [this](AppController& c, testing::Gate&, const std::function<void()>& press) {
         api_->onEligibility = []() -> NetworkEligibility { throw AppError(ErrorKind::kNetwork, "refused"); };
         const int lookups = Count(log_, "networkEligibility");
         runtime_->KillClient();
         ASSERT_TRUE(runtime_test::PumpUntil(
             [&] { return Count(log_, "networkEligibility") > lookups && !c.state().busy; }));
         ASSERT_TRUE(testing::Reconnecting(c));
         // A later attempt would now succeed: only the stop keeps it away.
         api_->onEligibility = [] { return Eligible(); };
         press();
       }},
      {"in the same turn as the attempt's success",
       [this](AppController& c, testing::Gate&, const std::function<void()>& press) {
         bool pressed = false;
         auto handle = c.addListener([&] {
           if (!pressed && c.connected() && c.connectionPhase() == ConnectionPhase::kReconnecting) {
             pressed = true;
             press();
           }
         });
         runtime_->KillClient();
         Drain();
         c.removeListener(handle);
         ASSERT_TRUE(pressed);
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    log_.clear();
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    api_ = std::make_shared<testing::FakeExitApi>(&log_);
    preferences_ = std::make_shared<testing::FakePreferenceStore>();
    auto c = Connected();
    ASSERT_TRUE(c->connected());
    testing::Gate gate;
    int startsAtPress = -1;
    int activationsAtPress = -1;
    // What the window and the tray showed from the press on.
    std::vector<ConnectionPhase> shown;
    auto recorder = c->addListener([&] {
      if (startsAtPress >= 0 && (shown.empty() || shown.back() != c->connectionPhase())) {
        shown.push_back(c->connectionPhase());
      }
    });
    auto press = [&] {
      EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kReconnecting);
      EXPECT_TRUE(c->connectAllowed()) << "the button and the tray's entry are a Disconnect";
      startsAtPress = Count(log_, "startClient");
      activationsAtPress = Count(log_, "activateClient");
      Spawn(c->requestConnectionToggle());
    };
    test.run(*c, gate, press);
    ASSERT_GE(startsAtPress, 0);
    // The relay's return brings back only a connection that is still wanted.
    if (c->state().relayOffline) RunUntilDone(c->retryRelay());
    // Past every pause and the guard's second: nothing comes back.
    runtime_test::Pump(1500ms);
    Drain();
    EXPECT_FALSE(testing::Reconnecting(*c));
    EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kDisconnected);
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(runtime_->clientProcess()) << "no client left behind";
    EXPECT_FALSE(runtime_->proxyOnClient) << "the desktop has its own settings back";
    EXPECT_EQ(Count(log_, "startClient"), startsAtPress) << "no attempt after the press";
    EXPECT_EQ(Count(log_, "activateClient"), activationsAtPress) << "the desktop never pointed at it again";
    EXPECT_EQ(shown, (std::vector<ConnectionPhase>{ConnectionPhase::kDisconnecting, ConnectionPhase::kDisconnected}));
    c->removeListener(recorder);
    EXPECT_FALSE(c->state().errorMessage) << c->state().errorMessage.value_or("");
    EXPECT_FALSE(preferences_->stored.resumeConnection);
    EXPECT_TRUE(c->sharing()) << "a Disconnect leaves sharing on";
    EXPECT_FALSE(c->state().connectedAt);
    // Nothing is left holding the controller: Connect works at once.
    ASSERT_TRUE(c->connectAllowed());
    RunUntilDone(c->requestConnectionToggle());
    Drain();
    EXPECT_TRUE(c->connected()) << c->state().errorMessage.value_or("");
    EXPECT_TRUE(runtime_->proxyOnClient);
    c->dispose();
    Drain();
    controller_.reset();
  }
}

TEST_F(ControllerTest, OnlyThePersonsDisconnectEndsAReconnect) {
  // A re-check of the network (a lookup retry, "Check again") in the pause
  // between attempts restores the wanted connection; it is no Disconnect.
  reconnectRetryDelay_ = 300ms;
  auto c = Connected();
  api_->onEligibility = []() -> NetworkEligibility { throw AppError(ErrorKind::kNetwork, "refused"); };
  const int lookups = Count(log_, "networkEligibility");
  runtime_->KillClient();
  ASSERT_TRUE(runtime_test::PumpUntil([&] { return Count(log_, "networkEligibility") > lookups && !c->state().busy; }));
  ASSERT_EQ(c->connectionPhase(), ConnectionPhase::kReconnecting);
  api_->onEligibility = [] { return Eligible(); };
  RunUntilDone(c->checkNetworkAgain());
  ASSERT_TRUE(runtime_test::PumpUntil([&] { return !testing::Reconnecting(*c); }));
  EXPECT_TRUE(c->connected());
  EXPECT_TRUE(preferences_->stored.resumeConnection);
  EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kConnected);
}

TEST_F(ControllerTest, RecoveryWaitsForTheNextSessionOfAnAgentThatKeptRunning) {
  // The relay dropped both links: the client ended, the agent process waits
  // out its back-off. The recovery's sharing start waits for its next
  // session instead of blaming sharing.
  auto c = Connected();
  runtime_->AgentSessionEnded();
  runtime_->KillClient();
  Drain();
  EXPECT_TRUE(c->connected()) << c->state().errorMessage.value_or("");
  EXPECT_TRUE(c->sharing());
  EXPECT_FALSE(c->state().errorMessage);
  EXPECT_EQ(runtime_->proxyReleases, 0);
  EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kConnected);
}

TEST_F(ControllerTest, AReconnectThatFailsThreeTimesShowsWhyAndComesBackWithTheCause) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string reason;
    std::function<void(AppController&)> healIt;
  };
  const std::vector<Case> cases = {
      {"the relay's API stays down",
       [this] {
         api_->onEligibility = []() -> NetworkEligibility { throw AppError(ErrorKind::kNetwork, "refused"); };
       },
       AppController::kRelayUnreachable,
       [this](AppController& c) {
         api_->onEligibility = [] { return Eligible(); };
         RunUntilDone(c.retryRelay());
       }},
      {"the agent's next session does not come",
       [this] {
         runtime_->AgentSessionEnded();
         runtime_->nextAgentSession = [] { return false; };
       },
       "KorvelProxy sharing did not become ready in time.",
       [this](AppController&) { runtime_->AgentSessionBegan(); }},
      {"the exit does not answer",
       [this] { runtime_->exitAddresses = {"", "", "", "", "", ""}; },
       "Could not reach the internet through Germany — Berlin. Please try another location.",
       [this](AppController& c) {
         runtime_->exitAddresses.clear();
         // A network change brings it back (the guard does not hold it).
         signature_ = "wlan0=192.0.2.77";
         watcher_->Report(PathChange::kNetwork);
         Drain();
         (void)c;
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    log_.clear();
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    api_ = std::make_shared<testing::FakeExitApi>(&log_);
    signature_ = "eth0=192.0.2.10";
    auto c = Connected();
    ASSERT_TRUE(c->connected());
    test.breakIt();
    runtime_->KillClient();
    Drain();
    ASSERT_TRUE(runtime_test::PumpUntil([&] { return !testing::Reconnecting(*c); }, 10000ms));
    EXPECT_FALSE(c->connected());
    EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kDisconnected);
    EXPECT_EQ(c->state().errorMessage.value_or(""), test.reason);
    EXPECT_FALSE(runtime_->proxyOnClient) << "given back once it gave up";
    EXPECT_EQ(runtime_->proxyReleases, 1) << "and not between the attempts";

    test.healIt(*c);
    ASSERT_TRUE(runtime_test::PumpUntil([&] { return c->connected(); }, 5000ms))
        << c->state().errorMessage.value_or("");
    c->dispose();
    Drain();
    controller_.reset();
  }
}

TEST_F(ControllerTest, PathChangesReplaceTheLinksAtOnce) {
  struct Case {
    const char* name;
    PathChange change;
    std::optional<std::string> newSignature;
    bool replaces;
  };
  const std::vector<Case> cases = {
      {"a new network", PathChange::kNetwork, "wlan0=192.0.2.77", true},
      {"a monitor report without a new address", PathChange::kNetwork, std::nullopt, false},
      {"a resume", PathChange::kResume, std::nullopt, true},
      {"a clock jump", PathChange::kClockJump, std::nullopt, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    log_.clear();
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    signature_ = "eth0=192.0.2.10";
    auto c = Connected();
    // A drop recovery just ran: the guard is for programs that keep ending,
    // not for the world changing.
    runtime_->KillClient();
    Drain();
    ASSERT_TRUE(c->connected());
    const int clears = api_->cacheClears;
    log_.clear();
    if (test.newSignature) signature_ = test.newSignature;
    watcher_->Report(test.change);
    Drain();
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(runtime_->proxyReleases, 0);
    if (test.replaces) {
      // The exits are read again once the new agent runs: the relay lists
      // an exit only while its agent is there.
      EXPECT_EQ(log_, (testing::CallLog{"stopClientForReplacement", "stopContributor", "networkEligibility",
                                        "listExits", "startContributor", "networkEligibility", "listExits",
                                        "startClient", "detectExitAddress", "activateClient", "lookupAddress"}));
      EXPECT_EQ(api_->cacheClears, clears + 1);
    } else {
      EXPECT_TRUE(log_.empty()) << log_.size();
    }
    c->dispose();
    Drain();
    controller_.reset();
  }

  // Sharing alone: the agent is replaced and comes back by itself.
  log_.clear();
  runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
  KnownDevice(false);
  auto c = Make();
  RunUntilDone(c->initialize());
  Drain();
  ASSERT_TRUE(c->sharing());
  log_.clear();
  watcher_->Report(PathChange::kResume);
  Drain();
  EXPECT_TRUE(c->sharing());
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(Count(log_, "stopContributor"), 1);
  EXPECT_EQ(Count(log_, "startContributor"), 1);
  EXPECT_EQ(Count(log_, "startClient"), 0);
}

TEST_F(ControllerTest, APathChangeDuringAReplacementReplacesAgainAndDisposalEndsIt) {
  // A second change while the first replacement waits for the new agent:
  // the links it is building may be on the old path too.
  auto c = Connected();
  testing::Gate agentStart;
  runtime_->startContributorGate = &agentStart;
  log_.clear();
  watcher_->Report(PathChange::kResume);
  Drain();
  ASSERT_TRUE(agentStart.waiting());
  EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kReconnecting);
  signature_ = "wlan0=192.0.2.77";
  watcher_->Report(PathChange::kNetwork);
  Drain();
  runtime_->startContributorGate = nullptr;
  agentStart.Open();
  Drain();
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(c->connectionPhase(), ConnectionPhase::kConnected);
  EXPECT_EQ(Count(log_, "stopClientForReplacement"), 2);
  EXPECT_EQ(Count(log_, "startClient"), 1) << "the first attempt gave way before it connected";
  EXPECT_EQ(runtime_->proxyReleases, 0);

  // Disposed while a replacement waits: nothing runs on afterwards.
  testing::Gate again;
  runtime_->startContributorGate = &again;
  watcher_->Report(PathChange::kClockJump);
  Drain();
  ASSERT_TRUE(again.waiting());
  c->dispose();
  const auto calls = log_.size();
  again.Open();
  Drain();
  EXPECT_EQ(log_.size(), calls);
  watcher_->Report(PathChange::kResume);  // a late event of a watcher that outlives it
  Drain();
  EXPECT_EQ(log_.size(), calls);
}

TEST_F(ControllerTest, ALookupThatGaveNoAddressIsNoVerdict) {
  const NetworkEligibility unknown = [] {
    NetworkEligibility v;
    v.connectionType = "Unknown";
    v.reason = "Please use a home or mobile network. VPNs and data centers are not allowed.";
    return v;
  }();

  // Connected on a known network: a failed lookup keeps the last verdict,
  // stops nothing, is not left in the cache, and is tried again by itself.
  lookupRetryFirst_ = 20ms;
  auto c = Connected();
  int clears = api_->cacheClears;
  int lookups = Count(log_, "networkEligibility");
  int failures = 3;
  api_->onEligibility = [&] { return failures-- > 0 ? unknown : Eligible(); };
  RunUntilDone(c->refreshExits(true));
  Drain();
  EXPECT_EQ(c->appState(), AppState::kReady);
  EXPECT_TRUE(c->connected());
  EXPECT_TRUE(c->sharing());
  EXPECT_EQ(Count(log_, "stopClient") + Count(log_, "stopContributor"), 0);
  EXPECT_GT(api_->cacheClears, clears);
  ASSERT_TRUE(runtime_test::PumpUntil([&] { return failures < 0; }, 5000ms));
  EXPECT_EQ(Count(log_, "networkEligibility"), lookups + 4) << "three retries, then a real answer ends them";
  Drain();
  EXPECT_TRUE(c->connected());

  // A real "not eligible" still blocks at once.
  api_->onEligibility = [] { return Ineligible(); };
  RunUntilDone(c->refreshExits(true));
  Drain();
  EXPECT_EQ(c->appState(), AppState::kBlockedNetwork);
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(c->sharing());

  // On another network the old verdict says nothing: a failed lookup there
  // is the default verdict, as before; the retry heals it.
  api_->onEligibility = [] { return Eligible(); };
  RunUntilDone(c->checkNetworkAgain());
  Drain();
  ASSERT_TRUE(c->connected());
  failures = 1;
  api_->onEligibility = [&] { return failures-- > 0 ? unknown : Eligible(); };
  signature_ = "wlan0=192.0.2.77";
  RunUntilDone(c->refreshExits(true));
  Drain();
  EXPECT_EQ(c->appState(), AppState::kBlockedNetwork);
  ASSERT_TRUE(runtime_test::PumpUntil([&] { return c->connected(); }, 5000ms));
  EXPECT_EQ(c->appState(), AppState::kReady);
}

TEST_F(ControllerTest, LookupRetriesBackOffFromFiveToSixtySeconds) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  api_->onEligibility = [] {
    NetworkEligibility unknown;
    unknown.connectionType = "Unknown";
    return unknown;
  };
  // Each failed lookup doubles the next pause, up to twelve times the first.
  std::vector<int64_t> pauses;
  for (int i = 0; i < 6; ++i) {
    RunUntilDone(c->refreshExits(true));
    pauses.push_back(testing::LookupRetryDelay(*c).count() / lookupRetryFirst_.count());
    testing::CancelLookupRetry(*c);
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 2, 4, 8, 12, 12}));
  // A network change starts again from the first.
  signature_ = "wlan0=192.0.2.77";
  watcher_->Report(PathChange::kNetwork);
  Drain();
  EXPECT_EQ(testing::LookupRetryDelay(*c), lookupRetryFirst_);
}

TEST_F(ControllerTest, FailedLocationChangeLeavesTheClientStoppedAndTheFlagCleared) {
  api_->onListExits = [] { return std::vector<ExitNode>{Exit("DE", "Germany", "Berlin"), Exit("FR", "France", "")}; };
  preferences_->stored.selectedLocationKey = AppController::LocationKey("DE", "Berlin");
  auto c = Connected();
  // Set after the first connection is up, so only the reconnect through the new location fails.
  runtime_->exitAddresses = {"", ""};
  RunUntilDone(c->selectLocation(AppController::LocationKey("FR", "")));
  Drain();
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(preferences_->stored.resumeConnection);
  // The new choice is stored although its connection failed, so it is not rolled back to the old
  // location.
  EXPECT_EQ(preferences_->stored.selectedLocationKey, AppController::LocationKey("FR", ""));
  EXPECT_EQ(c->state().errorMessage, "Could not reach the internet through France. Please try another location.");
  EXPECT_EQ(api_->cacheClears, 0);  // no recovery: the stop was ours
}

TEST_F(ControllerTest, RefreshOnShowAtMostEveryThreeSeconds) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  // The refresh during start-up does not count towards the limit: the first refreshOnShow below
  // still goes through.
  int before = Count(log_, "networkEligibility");
  RunUntilDone(c->refreshOnShow());
  // The calls fall at 0, 2 and 3 seconds. The one at 2 is dropped, and the one at 3 runs because
  // exactly three seconds are enough.
  now_ += 2s;
  RunUntilDone(c->refreshOnShow());
  EXPECT_EQ(Count(log_, "networkEligibility"), before + 1);
  now_ += 1s;
  RunUntilDone(c->refreshOnShow());
  EXPECT_EQ(Count(log_, "networkEligibility"), before + 2);
}

TEST_F(ControllerTest, RelayOutageAndReturn) {
  KnownDevice(true);
  auto c = Make();
  RunUntilDone(c->initialize());
  Drain();
  ASSERT_TRUE(c->connected());
  // A message from before makes silence visible: the silent refresh may neither replace nor clear
  // it.
  MutableState(*c).errorMessage = "earlier";
  api_->onEligibility = []() -> NetworkEligibility { throw AppError(ErrorKind::kNetwork, "Connection refused"); };
  RunUntilDone(c->refreshExits(true));
  EXPECT_EQ(c->appState(), AppState::kRelayOffline);
  EXPECT_EQ(c->state().errorMessage, "earlier");  // silent
  EXPECT_TRUE(c->connected());            // a running client keeps running
  // A retry asked for by the user is not silent, so the same failure now reaches errorMessage.
  RunUntilDone(c->retryRelay());
  EXPECT_EQ(c->state().errorMessage, "Connection refused");
  api_->onEligibility = [] { return Eligible(); };
  RunUntilDone(c->retryRelay());
  EXPECT_EQ(c->appState(), AppState::kReady);
  // A refresh that works also clears the message left by the failed retry.
  EXPECT_FALSE(c->state().errorMessage);
}

TEST_F(ControllerTest, IneligibleNetworkStopsBothPrograms) {
  auto c = Connected();
  // The verdict turns bad while both programs run, so the refresh has to stop them, not merely
  // refuse a new start.
  api_->onEligibility = [] { return Ineligible(); };
  RunUntilDone(c->refreshExits(true));
  Drain();
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(c->sharing());
  EXPECT_EQ(c->appState(), AppState::kBlockedNetwork);
  EXPECT_EQ(api_->cacheClears, 0);  // not a drop
}

// --- Sharing ---

TEST_F(ControllerTest, ConsentVersionSentWhenStartingToShare) {
  struct Row {
    std::optional<std::string> stored;
    std::string sent;
  };
  // No stored version and an unknown one both lead to v2 being sent, while v1 goes out unchanged.
  // These are the three ways through the version check in startSharing.
  for (const auto& row : std::vector<Row>{{std::nullopt, "community-free-v2"},
                                          {"community-free-v9", "community-free-v2"},
                                          {"community-free-v1", "community-free-v1"}}) {
    KnownDevice();
    // KnownDevice stores v2, so the row's value is put in after it.
    if (row.stored) {
      credentials_->values["consent"] = *row.stored;
    } else {
      credentials_->values.erase("consent");
    }
    // A default status has no accepted consent, which makes startSharing ask the relay for it.
    api_->onCommunityStatus = [] { return CommunityStatus{}; };
    api_->consentVersions.clear();
    if (controller_) controller_->dispose();
    auto c = Make();
    RunUntilDone(c->initialize());
    RunUntilDone(c->startSharing());
    ASSERT_FALSE(api_->consentVersions.empty());
    // Looks at the last version sent, because start-up may already have asked for consent before
    // the explicit call.
    EXPECT_EQ(api_->consentVersions.back(), row.sent);
    EXPECT_TRUE(c->sharing());
  }
}

TEST_F(ControllerTest, SharingRefusals) {
  KnownDevice();
  api_->onCommunityStatus = [] { return CommunityStatus{}; };
  // The consent call itself succeeds, but its answer still says not accepted. The controller must
  // go by the answer and not start the contributor.
  api_->onConsent = [](const std::string&) { return CommunityStatus{}; };
  credentials_->values["consent"] = "";
  auto c = Make();
  RunUntilDone(c->initialize());
  RunUntilDone(c->startSharing());
  EXPECT_EQ(c->state().errorMessage,
            "Community sharing consent was not recorded. Reinstall KorvelProxy and accept the terms to continue.");
  EXPECT_EQ(Count(log_, "startContributor"), 0);

  // Consent is now accepted, so the attempt gets as far as the contributor, which does not become
  // active.
  api_->onConsent = [](const std::string&) { return CommunityStatus{"v", true, false, 0}; };
  runtime_->agentBecomesActive = false;
  RunUntilDone(c->startSharing());
  EXPECT_EQ(c->state().errorMessage, "The relay could not activate Community sharing.");

  MutableState(*c).contributorToken.clear();
  // startSharing leaves at its first check when there is no contributor token and does not reset
  // the message. It is cleared by hand so that the next check shows that this refusal is silent.
  MutableState(*c).errorMessage.reset();
  RunUntilDone(c->startSharing());
  EXPECT_FALSE(c->state().errorMessage);
  EXPECT_FALSE(c->state().busy);
}

TEST_F(ControllerTest, StopSharingDisconnectsAndStaysOffForTheRun) {
  auto c = Connected();
  RunUntilDone(c->stopSharing());
  Drain();
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(c->sharing());
  EXPECT_FALSE(preferences_->stored.resumeConnection);
  EXPECT_FALSE(c->state().communityStatus.sharingActive);
  // A different signature looks like a change of network. The re-check clears the cache once, yet
  // sharing stays off, because stopSharing recorded that the user had switched it off.
  signature_ = "wlan0=192.0.2.77";
  RunUntilDone(detail::AppControllerAccess::refreshState(*c));  // a network change re-checks and restores
  Drain();
  EXPECT_EQ(api_->cacheClears, 1);
  EXPECT_FALSE(c->sharing());
}

// --- Updates ---

TEST_F(ControllerTest, UpgradeRequiredByTheRelayStopsBothAndChecksQuietly) {
  auto c = Connected();
  // The update check that follows a 426 fails too, and its error must not reach errorMessage.
  updates_->onCheck = []() -> std::optional<AppUpdate> { throw AppError(ErrorKind::kNetwork, "down"); };
  api_->onEligibility = []() -> NetworkEligibility { throw RelayApiException(426, "Upgrade Required", ""); };
  // Start-up has already checked for updates, so only the difference is tested.
  int checks = updates_->checks;
  RunUntilDone(c->refreshExits(true));
  Drain();
  EXPECT_TRUE(c->state().updateRequired);
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(c->sharing());
  EXPECT_EQ(updates_->checks, checks + 1);
  EXPECT_FALSE(c->state().errorMessage);
  EXPECT_EQ(c->appState(), AppState::kUpdateRequired);
  EXPECT_EQ(api_->cacheClears, 0);
  // Sharing cannot be restarted by hand either: the version check comes first in startSharing and
  // now gives its message aloud.
  RunUntilDone(c->startSharing());
  EXPECT_EQ(c->state().errorMessage, "Install the update to keep using KorvelProxy.");
}

TEST_F(ControllerTest, RequiredOfferFoundOnRequestStopsBothBeforeReturning) {
  auto c = Connected();
  updates_->onCheck = [] { return std::optional<AppUpdate>(Offer("9.9.9", true)); };
  // No Drain follows, so both programs must already be stopped when the call returns, not some
  // time later.
  std::optional<AppUpdate> offer = RunUntilDone(c->checkForUpdateNow());
  ASSERT_TRUE(offer);
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(c->sharing());
  EXPECT_EQ(c->appState(), AppState::kUpdateRequired);
  // A later answer of none clears the offer.
  updates_->onCheck = [] { return std::optional<AppUpdate>(); };
  RunUntilDone(c->checkForUpdateNow());
  EXPECT_FALSE(c->state().availableUpdate);
}

TEST_F(ControllerTest, CheckOnRequestNeedsADevice) {
  // Nothing is stored, so there is no device token to check with.
  auto c = Make();
  EXPECT_THROW(
      {
        try {
          RunUntilDone(c->checkForUpdateNow());
        } catch (const AppError& e) {
          // The sentence is checked inside the handler, where the current exception is still
          // available. Throwing it again lets EXPECT_THROW check the type as well.
          EXPECT_EQ(AppController::_friendlyError(std::current_exception()),
                    "KorvelProxy has not been set up on this device yet.");
          throw;
        }
      },
      AppError);
}

TEST_F(ControllerTest, InstallationAttemptsAlwaysEndCleanly) {
  auto c = Connected();
  MutableState(*c).availableUpdate = Offer("9.9.9", false);
  // An entry without a value means that no progress was shown at that notification; 0.5 is a
  // progress report in the middle of an installation.
  std::vector<std::optional<double>> seen;
  auto handle = c->addListener([&] { seen.push_back(c->state().installProgress); });
  // A failed attempt and then a successful one on the same controller: both must reset the
  // progress fields and leave both programs off, so the first does not block the second.
  for (bool fail : {true, false}) {
    updates_->failInstall = fail;
    RunUntilDone(c->installAvailableUpdate());
    EXPECT_FALSE(c->state().installingUpdate);
    EXPECT_FALSE(c->state().installProgress);
    EXPECT_FALSE(c->connected());
    EXPECT_FALSE(c->sharing());
  }
  // The listener writes to a local vector, so it is removed before the attempt below and before
  // the fixture disposes the controller.
  c->removeListener(handle);
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::optional<double>(0.5)), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::optional<double>()), seen.end());
  updates_->failInstall = true;
  RunUntilDone(c->installAvailableUpdate());
  EXPECT_EQ(c->state().errorMessage, "The update could not be verified.");
  // The offer remains after a failure, so the user can try again.
  EXPECT_TRUE(c->state().availableUpdate);
}

// --- Exit and disposal ---

TEST_F(ControllerTest, PrepareExitStopsBothEvenWhenOneFails) {
  auto c = Connected();
  // The client's stop fails, but the contributor must be stopped all the same.
  runtime_->failStopClient = true;
  RunUntilDone(c->prepareExit());
  EXPECT_FALSE(c->sharing());
  runtime_->failStopClient = false;
  // A second call is allowed and finishes what the first could not.
  RunUntilDone(c->prepareExit());
  EXPECT_FALSE(c->connected());
}

TEST_F(ControllerTest, WorkFinishingAfterDisposeTouchesNothing) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  // The gate holds the exit list request open, so the controller can be disposed while a refresh
  // is in progress.
  testing::Gate gate;
  api_->listExitsGate = &gate;
  Spawn(c->refreshExits());
  Drain();
  ASSERT_TRUE(gate.waiting());
  c->dispose();
  int before = notifications_;
  controller_.reset();
  c.reset();  // the running refresh keeps the controller alive
  gate.Open();
  runtime_->changes().add();
  Drain();
  EXPECT_EQ(notifications_, before);
  // The runtime and the API are released exactly once, even though a refresh was still waiting and
  // its references were dropped afterwards.
  EXPECT_EQ(runtime_->disposals, 1);
  EXPECT_EQ(api_->closes, 1);
}

// --- Review: races and stops that are not drops ---

// A runtime whose client stop ends the program (and announces it, as the real
// runtime does) but then fails to restore the desktop proxy settings.
class RestoreFailsRuntime : public testing::FakeRuntime {
 public:
  using FakeRuntime::FakeRuntime;
  // Off by default, so the client can be connected and stopped normally until a test turns it on.
  bool failRestore = false;
  Task<void> stopClient() override {
    if (!failRestore) co_return co_await FakeRuntime::stopClient();
    // Gives way once, so the caller is already suspended when the client ends and the error
    // arrives.
    co_await NextTurn();
    // The client ends before the error is thrown. Its change event can thus be handled while the
    // stop is failing, which is the moment it could be mistaken for a drop.
    KillClient();
    throw AppError(ErrorKind::kTimeout, "Restoring the desktop proxy settings timed out.");
  }
};

TEST_F(ControllerTest, ProgramsStoppedForTheExitStayStopped) {
  auto c = Connected();
  // The resume flag is set on this controller, so a recovery or restore started by mistake would
  // show as extra starts over these two counts.
  int clientStarts = Count(log_, "startClient");
  int agentStarts = Count(log_, "startContributor");
  RunUntilDone(c->prepareExit());
  Drain();  // the stops' change events, and whatever they start
  EXPECT_FALSE(c->connected());
  EXPECT_FALSE(c->sharing());
  EXPECT_EQ(Count(log_, "startClient"), clientStarts);
  EXPECT_EQ(Count(log_, "startContributor"), agentStarts);
}

TEST_F(ControllerTest, UserStopWhoseRestoreFailsIsNotADrop) {
  struct Row {
    const char* name;
    std::function<Task<void>(AppController&)> stop;
  };
  const std::vector<Row> rows = {
      {"disconnect", [](AppController& c) { return c.toggleConnection(); }},
      {"stop sharing", [](AppController& c) { return c.stopSharing(); }},
  };
  for (const auto& row : rows) {
    // Replaced before Connected builds the controller, because the controller receives the runtime
    // when it is made.
    runtime_ = std::make_shared<RestoreFailsRuntime>(&log_);
    if (controller_) controller_->dispose();
    Drain();
    auto c = Connected();
    ASSERT_TRUE(c->connected()) << row.name;
    // The API fake is shared by both rows, so its counter starts again once the connection is up.
    api_->cacheClears = 0;
    static_cast<RestoreFailsRuntime&>(*runtime_).failRestore = true;
    RunUntilDone(row.stop(*c));
    // Turned off again before the queued events run, so a client started by mistake could run
    // normally and be noticed by the checks below.
    static_cast<RestoreFailsRuntime&>(*runtime_).failRestore = false;
    Drain();
    EXPECT_TRUE(c->state().errorMessage) << row.name;  // the failed restore is reported
    EXPECT_FALSE(c->connected()) << row.name << ": the user's stop was undone by a drop recovery";
    EXPECT_EQ(api_->cacheClears, 0) << row.name << ": a recovery ran";
  }
}

TEST_F(ControllerTest, RefreshThatStopsTheProgramsAlsoStopsAClientStillConnecting) {
  struct Row {
    const char* name;
    std::function<NetworkEligibility()> eligibility;
  };
  // The follow-ups (426's quiet update check, 401's re-activation) fail, so
  // that only the refresh's own stop is tested.
  const std::vector<Row> rows = {
      {"ineligible network", [] { return Ineligible(); }},
      {"426", []() -> NetworkEligibility { throw RelayApiException(426, "Upgrade Required", ""); }},
      {"401", []() -> NetworkEligibility { throw RelayApiException(401, "Unauthorized", ""); }},
  };
  updates_->onCheck = []() -> std::optional<AppUpdate> { throw AppError(ErrorKind::kNetwork, "down"); };
  api_->onRegister = []() -> DeviceRegistration { throw RelayApiException(403, "Refused.", "refused"); };
  for (const auto& row : rows) {
    log_.clear();
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    // The row before left a failing answer in place, and this row needs an allowed network to
    // start sharing and reach the connect.
    api_->onEligibility = [] { return Eligible(); };
    KnownDevice(/*resume=*/false);
    if (controller_) controller_->dispose();
    Drain();
    auto c = Make();
    RunUntilDone(c->initialize());
    RunUntilDone(c->startSharing());
    ASSERT_TRUE(c->available()) << row.name;
    // The user connects; a periodic refresh lands while the client starts.
    Spawn(c->toggleConnection());
    // Changed after the connect was spawned, so the bad answer meets the refresh while the connect
    // is still under way.
    api_->onEligibility = row.eligibility;
    Spawn(c->refreshExits(true));
    Drain();
    // Two checks belong together: the state has left kReady, and the connect that was under way
    // has not left a client running behind it.
    EXPECT_NE(c->appState(), AppState::kReady) << row.name;
    EXPECT_FALSE(c->connected()) << row.name << ": tunnel and desktop proxy left on behind the "
                                 << AppStateName(c->appState()) << " view";
  }
}

TEST_F(ControllerTest, SecondLocationChoiceWhileTheFirstReconnectsDoesNothing) {
  api_->onListExits = [] {
    return std::vector<ExitNode>{Exit("DE", "Germany", "Berlin"), Exit("FR", "France", ""), Exit("IT", "Italy", "")};
  };
  preferences_->stored.selectedLocationKey = AppController::LocationKey("DE", "Berlin");
  auto c = Connected();
  // The checks count client starts and do not look at which location won; what matters is that two
  // reconnects do not overlap.
  int starts = Count(log_, "startClient");
  // Two quick picks: the second arrives while the first still saves the choice.
  Spawn(c->selectLocation(AppController::LocationKey("FR", "")));
  Spawn(c->selectLocation(AppController::LocationKey("IT", "")));
  Drain();
  EXPECT_EQ(Count(log_, "startClient"), starts + 1) << "two reconnects ran side by side";
  EXPECT_TRUE(c->connected());
  EXPECT_FALSE(c->state().busy);
}

TEST_F(ControllerTest, LateUnauthorizedAnswerForTheOldTokenKeepsTheNewDevice) {
  KnownDevice();
  auto c = Make();
  RunUntilDone(c->initialize());
  Drain();
  // A silent refresh with the old token waits for its exit list.
  testing::Gate gate;
  api_->listExitsGate = &gate;
  int lists = 0;
  api_->onListExits = [&lists]() -> std::vector<ExitNode> {
    // The first answer from this callback is 401 and later ones list an exit, so only one request
    // is told that it lost its authorization.
    if (lists++ == 0) throw RelayApiException(401, "Unauthorized", "");
    return {Exit("DE", "Germany", "Berlin")};
  };
  Spawn(c->refreshExits(true));
  Drain();
  // Makes sure that the old token's request is really pending before the device changes.
  ASSERT_TRUE(gate.waiting());
  // Another refresh loses the authorization; the device is activated again.
  api_->onEligibility = []() -> NetworkEligibility { throw RelayApiException(401, "Unauthorized", ""); };
  api_->onRegister = [] { return DeviceRegistration{"consumer-2", "contributor-2"}; };
  RunUntilDone(c->refreshExits());
  // Set between the refresh and the Drain: the re-activation is only scheduled so far, and its own
  // refresh must find the relay accepting the new token.
  api_->onEligibility = [] { return Eligible(); };
  Drain();
  ASSERT_EQ(c->state().consumerToken, "consumer-2");
  // Now the first refresh's answer arrives: 401, but for the old token.
  gate.Open();
  Drain();
  // A 401 counts only for the token it was sent with. Both the token in memory and the stored one
  // must survive the late answer, or the newly activated device would be signed out.
  EXPECT_EQ(c->state().consumerToken, "consumer-2");
  EXPECT_EQ(credentials_->values["consumer"], "consumer-2");
  EXPECT_NE(c->appState(), AppState::kActivation);
}

TEST(ChangeNotifierTest, ListenersMayChangeTheListWhileNotified) {
  ChangeNotifier notifier;
  std::vector<std::string> calls;
  // Declared ahead of the lambda, which needs its own handle. It is filled when add returns,
  // before notify calls the listener for the first time.
  ChangeNotifier::Handle self;
  self = notifier.add([&] {
    calls.push_back("removes itself");
    notifier.remove(self);
    // A listener added during a round waits for the next one, so "added late" appears only after
    // the second notify.
    notifier.add([&] { calls.push_back("added late"); });
  });
  // A listener that throws neither stops the ones after it nor lets the error reach the caller of
  // notify.
  notifier.add([&] { throw std::runtime_error("listener bug"); });
  notifier.add([&] { calls.push_back("after the throw"); });
  notifier.notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"removes itself", "after the throw"}));
  calls.clear();
  notifier.notify();
  EXPECT_EQ(calls, (std::vector<std::string>{"after the throw", "added late"}));

  auto owner = std::make_unique<ChangeNotifier>();
  int after = 0;
  // The first listener destroys the notifier in the middle of its own round. The second must then
  // be skipped, so after stays 0 and notify may not touch its members again.
  owner->add([&] { owner.reset(); });
  owner->add([&] { ++after; });
  owner->notify();
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace korvel::app

// The command line's parsing, the status JSON's keys and types, locations as
// people type them, the terminal settings, and the commands run against a
// controller with doubles of every service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/remote/command_line.h"
#include "src/remote/remote_control.h"
#include "src/remote/remote_status.h"
#include "tests/controller/app_controller_test_doubles.h"
#include "tests/controller/returning_device_fixture.h"
#include "tests/runtime/test_helpers.h"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;
using remote::CommandKind;
using testing::Drain;
using testing::Exit;
using testing::MutableState;

// Runs a table of argument lists through the parser. No arguments and "--background" are accepted
// with kNone, meaning that no command was asked for, while "--json" alone, two commands together
// or an empty value are refused.
TEST(CommandLineTest, ParsesEachCommandAndRefusesBadInput) {
  struct Row {
    std::vector<std::string> args;
    bool ok;
    // The defaults describe a line without a command, so a refused row needs only its arguments
    // and false.
    CommandKind kind = CommandKind::kNone;
    bool json = false;
    std::string location = "";
    std::vector<std::string> run = {};
  };
  const Row rows[] = {
      {{}, true},
      {{"--background"}, true},
      {{"--status"}, true, CommandKind::kStatus},
      {{"--status", "--json"}, true, CommandKind::kStatus, true},
      {{"--json", "--status"}, true, CommandKind::kStatus, true},
      {{"--locations", "--json"}, true, CommandKind::kLocations, true},
      {{"--connect"}, true, CommandKind::kConnect},
      {{"--connect", "NL/Amsterdam"}, true, CommandKind::kConnect, false, "NL/Amsterdam"},
      {{"--connect=fr"}, true, CommandKind::kConnect, false, "fr"},
      {{"--disconnect"}, true, CommandKind::kDisconnect},
      {{"--quit"}, true, CommandKind::kQuit},
      {{"--print-env"}, true, CommandKind::kPrintEnv},
      {{"-h"}, true, CommandKind::kHelp},
      // Everything after --run is the command's, options included.
      {{"--run", "curl", "--status", "-x"}, true, CommandKind::kRun, false, "", {"curl", "--status", "-x"}},
      {{"--run"}, false},
      {{"--run", ""}, false},
      {{"--stauts"}, false},
      {{"-s"}, false},
      {{"stray"}, false},
      {{"--status", "--disconnect"}, false},
      {{"--disconnect", "--json"}, false},
      {{"--json"}, false},
      {{"--status=yes"}, false},
      {{"--connect="}, false},
      {{"--background", "--connect"}, false},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto& a : row.args) shown += a + " ";
    SCOPED_TRACE(shown);
    remote::ParsedCommand parsed = remote::ParseCommandLine(row.args);
    // Has to be an ASSERT: the checks below dereference the command, which is empty after a
    // refusal.
    ASSERT_EQ(parsed.command.has_value(), row.ok) << parsed.error;
    if (!row.ok) {
      EXPECT_FALSE(parsed.error.empty()) << "a refusal says why";
      continue;
    }
    EXPECT_EQ(parsed.command->kind, row.kind);
    EXPECT_EQ(parsed.command->json, row.json);
    EXPECT_EQ(parsed.command->location, row.location);
    EXPECT_EQ(parsed.command->run, row.run);
  }
}

// The order of the list is part of the test. Amsterdam stands before Rotterdam, so "nl" means
// Amsterdam, and Germany has both a country-wide entry and a city, so "DE" must choose the former.
TEST(RemoteStatusTest, LocationsAsPeopleTypeThem) {
  const std::vector<ExitLocation> listed = {
      {"FR", "Paris", "Paris, France"},
      {"NL", "Amsterdam", "Amsterdam, Netherlands"},
      {"NL", "Rotterdam", "Rotterdam, Netherlands"},
      {"DE", "", "Germany"},
      {"DE", "Berlin", "Berlin, Germany"},
  };
  struct Row {
    std::string typed;
    std::optional<std::string> key;
  };
  // "/" splits into an empty country and an empty city, which match no entry. The row with a NUL
  // passes its length of 12 explicitly, since a string built from the bare literal would end after
  // "NL" and resolve to Amsterdam.
  const Row rows[] = {
      {"random", "random"},
      {"RANDOM", "random"},
      {"nl/amsterdam", AppController::LocationKey("NL", "Amsterdam")},
      {" NL/Rotterdam ", AppController::LocationKey("NL", "Rotterdam")},
      // A country alone: the first listed city, or the country-wide exit.
      {"nl", AppController::LocationKey("NL", "Amsterdam")},
      {"DE", AppController::LocationKey("DE", "")},
      {"Paris, France", AppController::LocationKey("FR", "Paris")},
      {"NL/Utrecht", std::nullopt},
      {"US", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {std::string("NL\0Amsterdam", 12), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(resolveLocation(listed, row.typed), row.key);
  }
}

// Checks the whole path from exceptions to shell text. The ports are left to their defaults and
// written out in the expected values, so a change of default port shows up here.
TEST(RemoteStatusTest, TerminalSettingsAndTheirExportLines) {
  auto env = terminalEnvironment({"localhost", "127.0.0.0/8", "::1"});
  const std::vector<TerminalSetting> want = {
      {"http_proxy", "http://127.0.0.1:1081"},      {"https_proxy", "http://127.0.0.1:1081"},
      {"HTTP_PROXY", "http://127.0.0.1:1081"},      {"HTTPS_PROXY", "http://127.0.0.1:1081"},
      {"all_proxy", "socks5h://127.0.0.1:1080"},    {"ALL_PROXY", "socks5h://127.0.0.1:1080"},
      {"no_proxy", "localhost,127.0.0.0/8,::1"},    {"NO_PROXY", "localhost,127.0.0.0/8,::1"},
  };
  EXPECT_EQ(env, want);
  // The desktop's list in the form no_proxy reads: a "*." pattern is a
  // suffix, what no_proxy cannot say is left out, each entry once.
  EXPECT_EQ(noProxyEntries({"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8", "*.local", "*.home.arpa",
                            "intra*.example", "a b", "x,y", "*", ".lan", "*.local", ""}),
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8", ".local", ".home.arpa",
                                      "*", ".lan"}));
  // A value a shell would otherwise expand or split stays one literal word.
  EXPECT_EQ(exportLines({{"no_proxy", "a b,$HOME,`x`,it's"}, {"X", ""}}),
            "export no_proxy='a b,$HOME,`x`,it'\\''s'\nexport X=''\n");
}

// Runs commands against a real controller whose services are doubles and whose clock is now_.
// Start() has to come before Run(), because Run() hands over controller_ as it is at that moment.
class RemoteCommandTest : public testing::ReturningDeviceTest {
 protected:
  RemoteCommandTest() {
    // One city per country keeps a country typed alone unambiguous: "fr" can only mean Paris here.
    api_->onListExits = [] {
      return std::vector<ExitNode>{Exit("NL", "Netherlands", "Amsterdam"), Exit("FR", "France", "Paris")};
    };
  }
  AppController& Start() {
    AppController::Options options = BaseOptions();
    // The clock reads now_ on each call, so a test moves time forward by adding to now_ instead of
    // sleeping.
    options.clock = [this] { return now_; };
    Make(options);
    return Initialize();
  }
  CommandReply Run(std::vector<std::string> args) {
    // RunCommand finishes only when its operation has, so the reply already reflects the outcome;
    // the Drain after it lets remaining queued work run before the test looks at the state.
    CommandReply reply = RunUntilDone(RemoteControl::RunCommand(controller_, std::move(args)));
    Drain();
    return reply;
  }
  // The starting point is arbitrary, since the tests look only at time elapsed from it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(5000s);
};

// Each key, its JSON type(s); the README documents the same table.
void ExpectStatusSchema(const nlohmann::ordered_json& status) {
  using T = nlohmann::json::value_t;
  struct Key {
    const char* pointer;
    // Byte counts and seconds accept both integer types because the parser stores a non-negative
    // number as unsigned, whereas a value built in code may be signed.
    std::vector<T> types;
  };
  const Key keys[] = {
      {"/state", {T::string}},
      {"/location", {T::object, T::null}},
      {"/exit_address", {T::string, T::null}},
      {"/connected_seconds", {T::number_integer, T::number_unsigned}},
      {"/received_bytes", {T::number_integer, T::number_unsigned}},
      {"/sent_bytes", {T::number_integer, T::number_unsigned}},
      {"/sharing", {T::object}},
      {"/sharing/state", {T::string}},
      {"/sharing/reason", {T::string, T::null}},
      {"/sharing/shared_bytes_this_period", {T::number_integer, T::number_unsigned}},
      {"/sharing/budget_bytes", {T::number_integer, T::number_unsigned, T::null}},
      {"/relay_online", {T::boolean}},
      {"/app_version", {T::string}},
  };
  // ordered_json keeps keys in the order they were read, so this comparison also fixes their
  // order. A plain nlohmann::json would sort them and hide a change.
  std::vector<std::string> top;
  for (const auto& [name, value] : status.items()) top.push_back(name);
  EXPECT_EQ(top, (std::vector<std::string>{"state", "location", "exit_address", "connected_seconds", "received_bytes",
                                           "sent_bytes", "sharing", "relay_online", "app_version"}))
      << "keys and their order are the documented contract";
  for (const auto& key : keys) {
    const nlohmann::ordered_json::json_pointer pointer(key.pointer);
    // at() throws for a missing path, so presence is settled first. A failed ASSERT leaves only
    // this helper; the calling test carries on.
    ASSERT_TRUE(status.contains(pointer)) << key.pointer;
    const T type = status.at(pointer).type();
    EXPECT_NE(std::find(key.types.begin(), key.types.end(), type), key.types.end())
        << key.pointer << " is " << status.at(pointer).type_name();
  }
  const std::vector<std::string> states = {"connected", "connecting", "reconnecting", "disconnecting", "disconnected"};
  EXPECT_NE(std::find(states.begin(), states.end(), status["state"].get<std::string>()), states.end());
  const std::vector<std::string> sharing = {"on", "off", "paused", "quiet"};
  EXPECT_NE(std::find(sharing.begin(), sharing.end(), status["sharing"]["state"].get<std::string>()), sharing.end());
  // The location is null while there is no connection to show, so its members are checked only
  // when it is an object.
  if (status["location"].is_object()) {
    for (const char* k : {"country_code", "city", "label"}) EXPECT_TRUE(status["location"][k].is_string()) << k;
  }
}

// Follows one controller through both states, comparing the JSON and the text with the same
// snapshot, and then checks that disconnecting clears the details but leaves sharing on.
TEST_F(RemoteCommandTest, StatusWhileConnectedThenDisconnected) {
  AppController& c = Start();
  ASSERT_TRUE(c.connected());
  runtime_->ReportUsage([](TunnelUsage& u) {
    u.bytesReceived = 4096;
    u.bytesSent = 512;
  });
  Drain();
  // Adds 10800 + 720 + 3 = 11523 seconds, expected below as connected_seconds and, in the text, as
  // 03:12:03.
  now_ += 3 * 3600s + 12 * 60s + 3s;

  CommandReply json = Run({"--status", "--json"});
  // Stops here on a failure, because parsing the empty output of a failed command would throw and
  // hide the reason in err.
  ASSERT_EQ(json.status, 0) << json.err;
  auto status = nlohmann::ordered_json::parse(json.out);
  ExpectStatusSchema(status);
  EXPECT_EQ(status["state"], "connected");
  EXPECT_EQ(status["connected_seconds"], 3 * 3600 + 12 * 60 + 3);
  EXPECT_EQ(status["received_bytes"], 4096);
  EXPECT_EQ(status["sent_bytes"], 512);
  EXPECT_EQ(status["exit_address"], c.state().exitAddress);
  EXPECT_EQ(status["location"]["country_code"], c.state().connectedLocation->country);
  EXPECT_EQ(status["sharing"]["state"], "on");
  EXPECT_TRUE(status["relay_online"]);

  CommandReply text = Run({"--status"});
  ASSERT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Connected to " + c.state().connectedLocation->label + " (" + c.state().exitAddress +
                          ") for 03:12:03\nSharing with the community\n");

  ASSERT_EQ(Run({"--disconnect"}).status, 0);
  ASSERT_FALSE(c.connected());
  EXPECT_FALSE(c.state().preferences.resumeConnection) << "the window's Disconnect: the same operation";
  // The same schema must hold when disconnected: keys stay in place with null or 0 and are not
  // left out.
  status = nlohmann::ordered_json::parse(Run({"--status", "--json"}).out);
  ExpectStatusSchema(status);
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_TRUE(status["location"].is_null());
  EXPECT_TRUE(status["exit_address"].is_null());
  EXPECT_EQ(status["connected_seconds"], 0);
  EXPECT_EQ(Run({"--status"}).out, "Not connected\nSharing with the community\n");
  EXPECT_EQ(Run({"--disconnect"}).status, 0) << "already disconnected is done";
}

// Starts disconnected so that a refused location can be told from an accepted one, then connects,
// moves the connection and reads the settings and the list.
TEST_F(RemoteCommandTest, ConnectToALocationAndRefusalsThatChangeNothing) {
  AppController& c = Start();
  ASSERT_EQ(Run({"--disconnect"}).status, 0);
  // The selected key is compared after each refusal, since a bad location could leave the
  // connection alone and still overwrite the choice.
  const std::string before = c.state().selectedLocationKey;

  struct Row {
    std::vector<std::string> args;
    int status;
  };
  // Two kinds of refusal share one exit status: locations that are well formed but not listed, and
  // an option standing where the location belongs.
  const Row refused[] = {
      {{"--connect", "US"}, remote::kExitUsage},
      {{"--connect", "NL/Utrecht"}, remote::kExitUsage},
      {{"--connect", "--bogus"}, remote::kExitUsage},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.args.back());
    CommandReply reply = Run(row.args);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_FALSE(reply.err.empty());
    EXPECT_FALSE(c.connected()) << "nothing changes";
    EXPECT_EQ(c.state().selectedLocationKey, before);
  }
  // The reason goes to err and out stays empty, so a shell that evaluates the output sets nothing
  // and the caller sees status 1.
  CommandReply print = Run({"--print-env"});
  EXPECT_EQ(print.status, 1);
  EXPECT_NE(print.err.find("not connected"), std::string::npos) << print.err;
  EXPECT_TRUE(print.out.empty()) << "never settings for a direct run";

  CommandReply reply = Run({"--connect", "fr"});
  ASSERT_EQ(reply.status, 0) << reply.err;
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.state().connectedLocation->country, "FR");
  EXPECT_TRUE(c.state().preferences.resumeConnection);
  // Asking for the location already in use counts as success, so a script may repeat the command.
  EXPECT_EQ(Run({"--connect", "FR/Paris"}).status, 0) << "already there";

  // While connected, another location moves the connection.
  ASSERT_EQ(Run({"--connect", "NL/Amsterdam"}).status, 0);
  EXPECT_EQ(c.state().connectedLocation->country, "NL");

  print = Run({"--print-env"});
  ASSERT_EQ(print.status, 0) << print.err;
  EXPECT_NE(print.out.find("export https_proxy='http://127.0.0.1:1081'\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("export ALL_PROXY='socks5h://127.0.0.1:1080'\n"), std::string::npos);

  CommandReply listed = Run({"--locations", "--json"});
  ASSERT_EQ(listed.status, 0);
  auto locations = nlohmann::json::parse(listed.out);
  // The entries are indexed next, so the size has to be right first. The double returns NL before
  // FR, yet FR is expected first: the order is that of the controller's list and not of the reply.
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0]["country_code"], "FR");
  EXPECT_EQ(locations[0]["city"], "Paris");
  EXPECT_EQ(locations[0]["label"], "France \u2014 Paris");
  // The first column is in the form --connect accepts, so a line of this list can be cut at the
  // tab and used directly.
  EXPECT_EQ(Run({"--locations"}).out, "FR/Paris\tFrance \u2014 Paris\nNL/Amsterdam\tNetherlands \u2014 Amsterdam\n");
}

// Starts three changes without waiting between them and expects the result of running them in
// order: FR, then NL, then disconnected.
TEST_F(RemoteCommandTest, CommandsArrivingTogetherRunOneAfterTheOther) {
  AppController& c = Start();
  ASSERT_EQ(Run({"--disconnect"}).status, 0);
  // Two callers at once (two terminals, a script and a status bar): each
  // waits for the change before it, none is dropped.
  std::vector<std::optional<CommandReply>> replies(3);
  const std::vector<std::vector<std::string>> commands = {{"--connect", "FR"}, {"--connect", "NL"}, {"--disconnect"}};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The lambda captures nothing and takes everything as parameters, because a coroutine copies
    // its parameters into its frame, while captures would vanish with the temporary lambda at the
    // end of this statement. The out pointers stay valid because replies has its full size
    // beforehand and is never resized.
    Spawn([](std::shared_ptr<AppController> controller, std::vector<std::string> args,
             std::optional<CommandReply>* out) -> Task<void> {
      *out = co_await RemoteControl::RunCommand(controller, std::move(args));
    }(controller_, commands[i], &replies[i]));
  }
  // The limit of 100 rounds turns a command that never answers into a failed check below instead
  // of a test that hangs.
  for (int i = 0; i < 100 && !(replies[0] && replies[1] && replies[2]); ++i) Drain();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << i << " never answered";
    EXPECT_EQ(replies[i]->status, 0) << i << ": " << replies[i]->err;
  }
  EXPECT_FALSE(c.connected()) << "the last one asked for wins";
  // The disconnect leaves the selection alone, so NL here shows that the second connect was
  // carried out after the first and not dropped.
  EXPECT_EQ(c.state().selectedLocationKey, AppController::LocationKey("NL", "Amsterdam"));
}

// Makes the client fail to start and checks that the command line repeats the controller's own
// error message, with a line feed added, instead of wording a second one.
TEST_F(RemoteCommandTest, AFailedConnectGivesTheWindowsSentence) {
  AppController& c = Start();
  ASSERT_EQ(Run({"--disconnect"}).status, 0);
  // Set only after the disconnect, so that the connection made during Start() still succeeds.
  runtime_->onStartClient = [] { throw AppError(ErrorKind::kProcess, "Could not start korvel-client."); };
  CommandReply reply = Run({"--connect"});
  EXPECT_EQ(reply.status, 1);
  // The message is dereferenced on the next line, so its absence has to end the test here.
  ASSERT_TRUE(c.state().errorMessage);
  EXPECT_EQ(reply.err, *c.state().errorMessage + "\n");
}

TEST_F(RemoteCommandTest, APauseOfSharingRefusesConnectAsTheWindowDoes) {
  AppController& c = Start();
  ASSERT_EQ(Run({"--disconnect"}).status, 0);
  // Writes the pause straight into the state, so the test needs no metered network to bring it
  // about.
  MutableState(c).sharingPause = SharingPause::kMetered;
  CommandReply reply = Run({"--connect"});
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.err, std::string(AppController::kPausedOnMetered) + "\n");
  EXPECT_FALSE(c.connected());
  // Sharing itself was never turned off, so "paused" here also shows that a pause takes precedence
  // over the sharing setting.
  auto status = nlohmann::json::parse(Run({"--status", "--json"}).out);
  EXPECT_EQ(status["sharing"]["state"], "paused");
  EXPECT_EQ(status["sharing"]["reason"], AppController::kPausedOnMetered);
}

TEST_F(RemoteCommandTest, TermsNotAcceptedRefusesConnectWithASentence) {
  // Must come before Start(), which initializes the controller; the assertion on needsTerms
  // confirms that the missing value was noticed.
  credentials_->values.erase("terms");
  AppController& c = Start();
  ASSERT_TRUE(c.state().needsTerms);
  CommandReply reply = Run({"--connect"});
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.err, "Accept the terms of use in the KorvelProxy window first.\n");
  EXPECT_FALSE(c.connected());
}

}  // namespace
}  // namespace korvel::app

namespace korvel::app {
namespace {

// Holds a reconnect attempt halfway, disconnects, and then lets the attempt go on. The disconnect
// must be answered without waiting for the attempt, and the attempt must not bring the connection
// back afterwards.
TEST_F(RemoteCommandTest, DisconnectEndsAReconnectAtOnce) {
  struct Row {
    const char* name;
    std::function<void()> disconnect;
  };
  // Both ways in are held to the same result: the command line and the desktop action.
  const Row rows[] = {
      {"korvelproxy --disconnect", [this] { EXPECT_EQ(Run({"--disconnect"}).status, 0); }},
      {"the desktop's disconnect action",
       [this] {
         RunUntilDone(RemoteControl::RunAction(controller_, "disconnect", ""));
         Drain();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh start: the log is emptied, the runtime whose client was killed is
    // replaced, and the stored preferences are set back to resuming, since the previous disconnect
    // turned that off. All of it precedes Start(), which is expected to come up connected.
    log_.clear();
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    preferences_->stored = AppPreferences{"random", true};
    AppController& c = Start();
    ASSERT_TRUE(c.connected());
    // The recovery's attempt waits for the relay's list.
    testing::Gate relay;
    // The double keeps a pointer to this local gate, so it is cleared again before the gate goes
    // out of scope at the end of the round.
    api_->listExitsGate = &relay;
    runtime_->KillClient();
    Drain();
    // Without this the test could pass for the wrong reason, with no attempt under way when the
    // disconnect arrives.
    ASSERT_TRUE(relay.waiting());
    EXPECT_EQ(nlohmann::json::parse(Run({"--status", "--json"}).out)["state"], "reconnecting");

    row.disconnect();
    EXPECT_EQ(nlohmann::json::parse(Run({"--status", "--json"}).out)["state"], "disconnected")
        << "answered while the attempt still waits";
    // Counted after the disconnect but before the gate opens, so any later start must come from
    // the attempt that was held back.
    const int starts = static_cast<int>(std::count(log_.begin(), log_.end(), "startClient"));
    api_->listExitsGate = nullptr;
    relay.Open();
    // Gives the released attempt real time to act; checking at once could miss a start that comes
    // a little later.
    runtime_test::Pump(300ms);
    Drain();
    EXPECT_FALSE(c.connected());
    EXPECT_FALSE(runtime_->proxyOnClient);
    EXPECT_FALSE(c.state().preferences.resumeConnection);
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "startClient"), starts) << "no attempt after it";
    EXPECT_EQ(Run({"--status"}).out, "Not connected\nSharing with the community\n");
    // The controller is shut down and released before the next row builds its own, so work left
    // from this round cannot touch the next one's doubles.
    controller_->dispose();
    Drain();
    controller_.reset();
  }
}

// The rows share one controller and run in order, each starting from the state the one before it
// left, so they cannot be reordered freely. "nowhere" must leave NL connected, and "connect"
// returns to FR because "fr" was the last location accepted.
TEST_F(RemoteCommandTest, DesktopActionsRunTheSameOperations) {
  AppController& c = Start();
  struct Row {
    const char* action;
    const char* location;
    bool connected;
    const char* country;  // of the connection, when connected
  };
  const Row rows[] = {
      {"disconnect", "", false, ""},
      {"connect-to", "NL/Amsterdam", true, "NL"},
      {"connect-to", "nowhere", true, "NL"},  // an unknown location changes nothing
      {"connect-to", "fr", true, "FR"},
      {"toggle-connection", "", false, ""},
      {"connect", "", true, "FR"},  // the chosen location: the last one asked for
      {"disconnect", "", false, ""},
      {"disconnect", "", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " " + row.location);
    // RunAction returns no status, so success and refusal alike are judged by the connection that
    // results.
    RunUntilDone(RemoteControl::RunAction(controller_, row.action, row.location));
    Drain();
    ASSERT_EQ(c.connected(), row.connected);
    if (row.connected) {
      // Checked only when connected: the empty country in the other rows is a filler and not an
      // expected value.
      EXPECT_EQ(c.state().connectedLocation->country, row.country);
    }
  }
}

}  // namespace
}  // namespace korvel::app

// The ready view's network card as built: which rows a person sees while a
// connection comes up and once it is up.
#include "src/screens/views/ready_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/controller/app_controller_test_doubles.h"

namespace korvel::app {
namespace {

using testing::Eligible;
using testing::MutableState;

// The texts of the labels that show, in order.
void ShownTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  // A hidden widget hides all it holds, so the walk stops there, even if a label below has its own
  // visible flag set. Only these flags are read, so the cards need no window around them.
  if (!widget.get_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) out.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) ShownTexts(*child, out);
  }
}

// Starts the walk with an empty list. The overload above adds to the caller's list, which keeps
// the order across nested boxes.
std::vector<std::string> ShownTexts(Gtk::Widget& widget) {
  std::vector<std::string> out;
  ShownTexts(widget, out);
  return out;
}

// Gives each test a controller built on test doubles and a home network with address, place and
// provider. The tests then write the state directly and call refresh() on a card they build
// themselves.
class NetworkCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // Static because Gtk::Main takes these by reference, and the toolkit is started once for the
    // process.
    static int argc = 1;
    static char name[] = "ready_view_test";
    static char* args[] = {name, nullptr};
    static char** argv = args;
    static Gtk::Main kit(argc, argv);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display; run through run_under_xvfb.sh";
    // The controller is given this same object, so SetRunning() on it changes what the controller
    // finds.
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    context_.controller = std::make_shared<AppController>(
        std::make_shared<testing::FakeExitApi>(&log_), std::make_shared<testing::FakeCredentialStore>(&log_),
        std::make_shared<testing::FakeNotifier>(), std::make_shared<testing::FakePreferenceStore>(), runtime_,
        std::make_shared<testing::FakeUpdateService>(&log_));
    auto& state = MutableState(*context_.controller);
    state.initialized = true;
    state.consumerToken = "c";
    NetworkEligibility home = Eligible("192.0.2.10");
    // With these three set, a Location or ISP row missing from the card was hidden by the card's
    // logic, not for want of data.
    home.city = "Leipzig";
    home.country = "Germany";
    home.isp = "Home ISP";
    state.networkEligibility = home;
  }

  // Declared first and so destroyed last: the doubles are given its address.
  testing::CallLog log_;
  std::shared_ptr<testing::FakeRuntime> runtime_;
  ScreenContext context_;
};

// Right after connecting the exit's address is not known yet: the home
// network's address and details must not pass for the way out.
TEST_F(NetworkCardTest, TheHomeAddressNeverShowsAsTheExitsWhileConnecting) {
  NetworkCard card(context_);
  auto& state = MutableState(*context_.controller);
  struct Step {
    const char* what;
    bool connected;
    std::string exitAddress;
    std::vector<std::string> shown;
  };
  // One card goes through the steps in order, so the last step also proves that rows hidden while
  // connected come back. A known exit address gives the IP row alone, without the home network's
  // place or provider.
  const Step steps[] = {
      {"not connected: the home network", false, "",
       {"Your IP", "192.0.2.10", "Location", "Leipzig, Germany", "ISP", "Home ISP"}},
      {"connected, the exit's address not known yet", true, "", {"Your IP", "Checking…"}},
      {"connected, the exit's address known", true, "203.0.113.9", {"Your IP", "203.0.113.9"}},
      {"disconnected again", false, "", {"Your IP", "192.0.2.10", "Location", "Leipzig, Germany", "ISP", "Home ISP"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    runtime_->SetRunning(s.connected, true);
    state.exitAddress = s.exitAddress;
    card.refresh();
    EXPECT_EQ(ShownTexts(card), s.shown);
  }
}

// The card's widgets as built, in the three states a dropped connection
// passes through: the pill agrees with the title, and the button is an
// enabled Disconnect while the recovery runs.
TEST_F(NetworkCardTest, ConnectionCardWhileReconnectingOffersADisconnect) {
  auto& state = MutableState(*context_.controller);
  state.contributorToken = "k";
  state.exitsLoaded = true;
  state.exits = {testing::Exit("DE", "Germany", "Berlin")};
  int presses = 0;
  // The card keeps a reference to the context, and its handler looks this function up at each
  // press.
  context_.toggleConnection = [&] { ++presses; };
  ConnectionCard card(context_);
  // The search opens boxes only. The location list is a combo box and no Gtk::Box, so it is passed
  // over with its inner parts, and the toggle is what turns up.
  auto button = [&]() -> Gtk::Button* {
    std::vector<Gtk::Widget*> open = {&card};
    while (!open.empty()) {
      Gtk::Widget* w = open.back();
      open.pop_back();
      if (auto* b = dynamic_cast<Gtk::Button*>(w)) return b;
      if (auto* box = dynamic_cast<Gtk::Box*>(w)) {
        for (Gtk::Widget* child : box->get_children()) open.push_back(child);
      }
    }
    return nullptr;
  }();
  ASSERT_NE(button, nullptr);
  struct Step {
    const char* what;
    bool clientRunning;
    bool reconnecting;
    std::string pill;
    std::string title;
    std::string button;
  };
  const Step steps[] = {
      {"connected", true, false, "Connected", "Germany \u2014 Berlin", "Disconnect"},
      {"the client ended: reconnecting", false, true, "Reconnecting\u2026", "Reconnecting\u2026", "Disconnect"},
      {"stopped", false, false, "Not connected", "Ready to connect", "Connect"},
  };
  // The key of the Berlin exit loaded above, the place the connected step's title names.
  state.selectedLocationKey = AppController::LocationKey("DE", "Berlin");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    runtime_->SetRunning(s.clientRunning, true);
    state.communityStatus.sharingActive = true;
    state.communityStatus.consentAccepted = true;
    detail::AppControllerAccess::setReconnecting(*context_.controller, s.reconnecting);
    card.refresh();
    std::vector<std::string> shown = ShownTexts(card);
    // Fatal, because shown[1] is read next: index 0 is the pill's mark, index 1 its text.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[1], s.pill) << "the pill's text follows its mark";
    // Searched for and not read at a fixed index, since connected adds the running time and usage
    // ahead of the title.
    EXPECT_NE(std::find(shown.begin(), shown.end(), s.title), shown.end()) << s.title;
    EXPECT_EQ(button->get_label(), s.button);
    EXPECT_TRUE(button->get_sensitive());
    // The count runs on through the steps, so each step compares with its own start: 0 to 1, 1 to
    // 2, 2 to 3.
    const int before = presses;
    button->clicked();
    EXPECT_EQ(presses, before + 1);
  }
}

}  // namespace
}  // namespace korvel::app

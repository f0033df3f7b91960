// The ready view's network card as built: which rows a person sees while a
// connection comes up and once it is up.
#include "src/screens/views/ready_view.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/controller/app_controller_test_doubles.h"

namespace korvel::app {
namespace {

using testing::Eligible;
using testing::MutableState;

// The texts of the labels that show, in order.
void ShownTexts(Gtk::Widget& widget, std::vector<std::string>& out) {
  if (!widget.get_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) out.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) ShownTexts(*child, out);
  }
}

std::vector<std::string> ShownTexts(Gtk::Widget& widget) {
  std::vector<std::string> out;
  ShownTexts(widget, out);
  return out;
}

class NetworkCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    static int argc = 1;
    static char name[] = "ready_view_test";
    static char* args[] = {name, nullptr};
    static char** argv = args;
    static Gtk::Main kit(argc, argv);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display; run through run_under_xvfb.sh";
    runtime_ = std::make_shared<testing::FakeRuntime>(&log_);
    context_.controller = std::make_shared<AppController>(
        std::make_shared<testing::FakeExitApi>(&log_), std::make_shared<testing::FakeCredentialStore>(&log_),
        std::make_shared<testing::FakeNotifier>(), std::make_shared<testing::FakePreferenceStore>(), runtime_,
        std::make_shared<testing::FakeUpdateService>(&log_));
    auto& state = MutableState(*context_.controller);
    state.initialized = true;
    state.consumerToken = "c";
    NetworkEligibility home = Eligible("192.0.2.10");
    home.city = "Leipzig";
    home.country = "Germany";
    home.isp = "Home ISP";
    state.networkEligibility = home;
  }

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

}  // namespace
}  // namespace korvel::app

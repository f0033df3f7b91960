// The tray's icon, title and connection entry following the app's reports,
// in-process with stand-in indicator functions (a private X server has no
// tray host to show a real indicator).
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the stand-in indicator functions were asked to do.
struct Indicator {
  std::string id;
  std::string icon;
  std::string icon_desc;
  std::string title;
  // Starts at a value the tests never expect, so a status that was never set can't pass for the 1
  // the first test looks for.
  int status = -1;
  GtkMenu* menu = nullptr;
  // Counts calls as well as keeping the last value, since setting the same icon again would leave
  // the strings above unchanged.
  int icon_calls = 0;
};
// FakeNew gets no pointer to the fixture, so it finds the running test's record here. SetUp must
// set this before Make is called.
Indicator* g_indicator = nullptr;

// The record itself serves as the indicator handle: the tray passes it back as the first argument
// of the other functions, which cast it to Indicator again.
gpointer FakeNew(const gchar* id, const gchar* icon, int) {
  g_indicator->id = id;
  g_indicator->icon = icon;
  return g_indicator;
}
void FakeStatus(gpointer i, int status) { static_cast<Indicator*>(i)->status = status; }
void FakeMenu(gpointer i, GtkMenu* menu) { static_cast<Indicator*>(i)->menu = menu; }
void FakeTitle(gpointer i, const gchar* title) { static_cast<Indicator*>(i)->title = title; }
void FakeIcon(gpointer i, const gchar* icon, const gchar* desc) {
  auto* indicator = static_cast<Indicator*>(i);
  indicator->icon = icon;
  indicator->icon_desc = desc;
  ++indicator->icon_calls;
}

int g_toggles = 0;
void OnToggle(GtkMenuItem*, gpointer) { ++g_toggles; }
void Ignore(GtkMenuItem*, gpointer) {}

class TrayTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture, so indicator_ starts out empty, but the globals outlive it and
  // are set again here. gtk_init_check returns false without a display where gtk_init would end
  // the process, and a skip in SetUp keeps the test body from running.
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display (run_in_desktop_session.sh)";
    g_indicator = &indicator_;
    g_toggles = 0;
  }

  // Passing false leaves set_title and set_icon_full null, so the tray has to work without them.
  KorvelTray* Make(bool with_optional_functions = true) {
    TrayIndicatorFunctions functions{&FakeNew, &FakeStatus, &FakeMenu, nullptr, nullptr};
    if (with_optional_functions) {
      functions.set_title = &FakeTitle;
      functions.set_icon_full = &FakeIcon;
    }
    // Only the third handler counts its calls. An entry wired to one of the others would leave
    // g_toggles at 0.
    TrayMenuHandlers handlers{G_CALLBACK(Ignore), G_CALLBACK(Ignore), G_CALLBACK(OnToggle),
                              G_CALLBACK(Ignore), G_CALLBACK(Ignore), nullptr};
    return korvel_tray_new(functions, "/bundle/data", handlers);
  }

  // The visible entries as a tray host shows them, "-" for separators.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    // The list belongs to the caller but the widgets stay the menu's, so only the list is freed.
    GList* children = gtk_container_get_children(GTK_CONTAINER(indicator_.menu));
    for (GList* l = children; l; l = l->next) {
      GtkWidget* item = GTK_WIDGET(l->data);
      // Reads the item's own visible flag, which works although the menu is never popped up.
      if (!gtk_widget_get_visible(item)) continue;
      // A separator is a GtkMenuItem too, so it has to be told apart before a label is read.
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        out.emplace_back("-");
      } else {
        std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        out.push_back(gtk_widget_get_sensitive(item) ? label : label + " (disabled)");
      }
    }
    g_list_free(children);
    return out;
  }

  // Finds an entry by its exact label, hidden or disabled ones included, and returns null if there
  // is none. The menu keeps ownership.
  GtkMenuItem* Entry(const std::string& label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(indicator_.menu));
    for (GList* l = children; l; l = l->next) {
      if (GTK_IS_MENU_ITEM(l->data) && !GTK_IS_SEPARATOR_MENU_ITEM(l->data) &&
          label == gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) {
        found = GTK_MENU_ITEM(l->data);
      }
    }
    g_list_free(children);
    return found;
  }

  // Builds a report as the app would send it. A null argument leaves its key out, which is not the
  // same as an empty string. The reference is sunk, so the caller owns it and must unref it after
  // use.
  static GVariant* State(const char* state, const char* label, const char* pause = nullptr) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    if (state) g_variant_builder_add(&b, "{sv}", "state", g_variant_new_string(state));
    if (label) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(label));
    if (pause) g_variant_builder_add(&b, "{sv}", "pause", g_variant_new_string(pause));
    return g_variant_ref_sink(g_variant_builder_end(&b));
  }

  Indicator indicator_;
};

TEST_F(TrayTest, UntilTheAppReportsAStateTheTrayIsAsBefore) {
  KorvelTray* tray = Make();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(indicator_.id, "korvelproxy");
  EXPECT_EQ(indicator_.icon, "/bundle/data/korvelproxy.png");
  EXPECT_EQ(indicator_.title, "KorvelProxy VPN");
  EXPECT_EQ(indicator_.status, 1);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Show Window", "Hide to Tray", "-", "Check for Updates", "-", "Exit"}));
}

// One tray takes all the steps in order, so each also shows that nothing lingers from the one
// before: the pause text of the second step must be gone from the title in the third.
TEST_F(TrayTest, IconTitleAndEntryFollowEachReportedState) {
  KorvelTray* tray = Make();
  ASSERT_NE(tray, nullptr);
  struct Step {
    const char* state;
    const char* label;
    const char* pause;
    std::string icon;
    std::string title;
    std::string entry;
  };
  // The label counts only while connected: the last step still sends "France", yet the title says
  // just "Not connected". A pause reason is added to the title in brackets and never alters the
  // entry.
  const Step steps[] = {
      {"disconnected", "", nullptr, "korvelproxy-disconnected.png", "KorvelProxy \u2014 Not connected", "Connect"},
      {"disconnected", "", "Sharing paused: metered connection", "korvelproxy-disconnected.png",
       "KorvelProxy \u2014 Not connected (Sharing paused: metered connection)", "Connect"},
      {"connecting", "", nullptr, "korvelproxy-disconnected.png", "KorvelProxy \u2014 Not connected",
       "Connecting\u2026 (disabled)"},
      {"connected", "Germany \u2014 Berlin", nullptr, "korvelproxy-connected.png",
       "KorvelProxy \u2014 Connected to Germany \u2014 Berlin", "Disconnect"},
      {"connected", "France", nullptr, "korvelproxy-connected.png", "KorvelProxy \u2014 Connected to France",
       "Disconnect"},
      // The title tells; the entry ends the recovery.
      {"reconnecting", "France", nullptr, "korvelproxy-disconnected.png", "KorvelProxy \u2014 Reconnecting\u2026",
       "Disconnect"},
      {"connected", "France", "Sharing paused until 1 February", "korvelproxy-connected.png",
       "KorvelProxy \u2014 Connected to France (Sharing paused until 1 February)", "Disconnect"},
      {"disconnected", "France", nullptr, "korvelproxy-disconnected.png", "KorvelProxy \u2014 Not connected",
       "Connect"},
  };
  for (const auto& step : steps) {
    // Names the failing step. Both parts are joined as text, so a step without a label uses "" and
    // not null.
    SCOPED_TRACE(std::string(step.state) + " " + step.label);
    GVariant* args = State(step.state, step.label, step.pause);
    EXPECT_TRUE(korvel_tray_set_connection_state(tray, args));
    g_variant_unref(args);
    EXPECT_EQ(indicator_.icon, "/bundle/data/" + step.icon);
    EXPECT_EQ(indicator_.title, step.title);
    EXPECT_EQ(indicator_.icon_desc, step.title) << "the icon's description reads like the title";
    EXPECT_EQ(Entries(), (std::vector<std::string>{"Show Window", "Hide to Tray", "-", step.entry, "Check for Updates",
                                                   "-", "Exit"}));
  }
}

TEST_F(TrayTest, ReportsItCannotUseChangeNothing) {
  KorvelTray* tray = Make();
  ASSERT_NE(tray, nullptr);
  // Starts from a connected state, so that a bad report falling back to the defaults would show in
  // the title and the entry.
  GVariant* connected = State("connected", "Spain");
  ASSERT_TRUE(korvel_tray_set_connection_state(tray, connected));
  g_variant_unref(connected);
  const int icon_calls = indicator_.icon_calls;

  GVariant* no_state = State(nullptr, "Spain");
  GVariant* unknown = State("online", "Spain");
  // A valid state word, but as a bare string and not inside a dictionary.
  GVariant* wrong_type = g_variant_ref_sink(g_variant_new_string("connected"));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "state", g_variant_new_int32(1));
  GVariant* state_not_text = g_variant_ref_sink(g_variant_builder_end(&b));
  // The cast gives the null the same type as the others, which the braced list needs to deduce its
  // element type.
  for (GVariant* args : {no_state, unknown, wrong_type, state_not_text, static_cast<GVariant*>(nullptr)}) {
    EXPECT_FALSE(korvel_tray_set_connection_state(tray, args));
    if (args) g_variant_unref(args);
  }
  // Setting the same icon again would also count as a change here.
  EXPECT_EQ(indicator_.icon_calls, icon_calls);
  EXPECT_EQ(indicator_.title, "KorvelProxy \u2014 Connected to Spain");
  EXPECT_NE(Entry("Disconnect"), nullptr);
}

TEST_F(TrayTest, TheConnectionEntryAsksTheAppToToggle) {
  KorvelTray* tray = Make(/*with_optional_functions=*/false);  // an older library
  ASSERT_NE(tray, nullptr);
  // A report without a label is still accepted when disconnected.
  GVariant* args = State("disconnected", nullptr);
  EXPECT_TRUE(korvel_tray_set_connection_state(tray, args));
  g_variant_unref(args);
  EXPECT_EQ(indicator_.icon, "/bundle/data/korvelproxy.png") << "without set_icon_full the icon stays";
  GtkMenuItem* entry = Entry("Connect");
  ASSERT_NE(entry, nullptr);
  // Emits the signal directly, so the handler has run by the time this returns and no main loop is
  // needed.
  gtk_menu_item_activate(entry);
  EXPECT_EQ(g_toggles, 1);
}

}  // namespace

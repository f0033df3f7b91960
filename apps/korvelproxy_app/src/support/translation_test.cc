/*
 * Checks where catalogues are looked for and what they answer in German, in a pseudo-locale and
 * with no language set. The fixture binds the text domain once to the directory found for the
 * bundle, then each of its tests picks a catalogue with Use, which changes the environment and
 * locale of the whole process. TearDown clears the language again, so that one test's choice does
 * not reach the next.
 */
#include "src/support/translation.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "embedder/i18n.h"
#include "src/screens/screen_logic.h"
#include "src/services/network_eligibility.h"

namespace korvel::app {
namespace {

std::string MakeDirs(const std::string& path) {
  EXPECT_EQ(g_mkdir_with_parents(path.c_str(), 0700), 0) << path;
  return path;
}

TEST(LocaleDirectoryTest, BundleCataloguesFirstElseThePrefixOfAnInstalledBundle) {
  g_autofree gchar* top = g_dir_make_tmp("korvel-locale-XXXXXX", nullptr);
  ASSERT_NE(top, nullptr);
  const std::string root = top;
  // As installed: <prefix>/lib/korvelproxy with <prefix>/share/locale.
  const std::string installed = MakeDirs(root + "/usr/lib/korvelproxy");
  MakeDirs(root + "/usr/share/locale");
  EXPECT_EQ(embedder::LocaleDirectory(installed), root + "/usr/share/locale");
  // A bundle that carries its own catalogues keeps to them.
  MakeDirs(installed + "/data/locale");
  // The prefix's share/locale still exists here, so this shows which of the two wins, not just
  // that the bundle's is found.
  EXPECT_EQ(embedder::LocaleDirectory(installed), installed + "/data/locale");
  const std::string cleanup = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// The catalogues the build put into the bundle, read as the program reads
// them: the C.UTF-8 locale with LANGUAGE choosing the catalogue.
class CatalogueTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = embedder::LocaleDirectory(KORVEL_BUNDLE_DIR);
    bindtextdomain(GETTEXT_PACKAGE, dir.c_str());
    // Answers come back in UTF-8 whatever the locale's own character set.
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  }
  void TearDown() override { Use(nullptr); }

  // Setting the locale again drops gettext's cache of earlier answers.
  static void Use(const char* language) {
    if (language) {
      g_setenv("LANGUAGE", language, TRUE);
      // gettext ignores LANGUAGE in the plain "C" locale, hence C.UTF-8. A failed ASSERT leaves
      // just this function; the test itself goes on.
      ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    } else {
      g_unsetenv("LANGUAGE");
      setlocale(LC_ALL, "C");
    }
  }
};

TEST_F(CatalogueTest, GermanCoversWordsPluralsContextsDatesAndTheRelaysSentences) {
  Use("de");
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // The got texts are looked up while this table is built, so the language must be set before it.
  const std::vector<Case> cases = {
      {"a word", _("Connect"), "Verbinden"},
      {"a word in a context", C_("relay status", "Ready"), "Bereit"},
      {"the same word in another context", C_("sharing status", "Paused"), "Pausiert"},
      {"singular", FormatText(g_dngettext(GETTEXT_PACKAGE, "Trying again in %d second", "Trying again in %d seconds", 1), 1),
       "Neuer Versuch in 1 Sekunde"},
      {"plural", FormatText(g_dngettext(GETTEXT_PACKAGE, "Trying again in %d second", "Trying again in %d seconds", 5), 5),
       "Neuer Versuch in 5 Sekunden"},
      {"a date", formatDayAndMonth({2025, 2, 1}), "1. Februar"},
      {"a sentence marked where it is defined", TranslateText(NetworkEligibility::kRefusal),
       "Bitte nutzen Sie einen Internetanschluss zu Hause oder ein Mobilfunknetz. VPNs und Rechenzentren sind nicht "
       "erlaubt."},
      {"the relay's word for a network", TranslateText("Data center"), "Rechenzentrum"},
      {"words the catalogue does not know", TranslateText("Hoster GmbH"), "Hoster GmbH"},
      // gettext answers "" with the catalogue's header.
      {"nothing", TranslateText(""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(CatalogueTest, WithoutALanguageTheTextsStayEnglish) {
  Use("de");
  // German has to be seen first: the English answer below then proves that the switch took effect
  // and no cached text is left.
  ASSERT_EQ(formatDayAndMonth({2025, 2, 1}), "1. Februar");
  Use(nullptr);
  EXPECT_EQ(formatDayAndMonth({2025, 2, 1}), "1 February");
  EXPECT_STREQ(_("Connect"), "Connect");
}

TEST_F(CatalogueTest, PseudoLocaleWrapsEveryText) {
  Use("en_XA");
  EXPECT_STREQ(_("Connect"), "⟦Connect⟧");
  EXPECT_EQ(FormatText(g_dngettext(GETTEXT_PACKAGE, "Trying again in %d second", "Trying again in %d seconds", 2), 2),
            "⟦Trying again in 2 seconds⟧");
  // The month name is translated by itself and then put into a translated pattern, so it is
  // wrapped twice.
  EXPECT_EQ(formatDayAndMonth({2025, 12, 24}), "⟦24 ⟦December⟧⟧");
}

}  // namespace
}  // namespace korvel::app

// The app's stylesheet in both palettes: every text stays readable on what
// it is drawn on (WCAG 2 contrast), and every colour a rule names exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "src/support/css_palette.h"

namespace korvel::app {
namespace {

std::string ThemeText() {
  std::ifstream in(KORVEL_THEME_CSS);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

CssPalette Light() { return ParseDefinedColors(ThemeText()); }

// What the window resolves while dark: the overrides the app loads above the
// stylesheet replace the light names.
CssPalette Dark() {
  CssPalette palette = Light();
  for (auto& [name, value] : ParseDefinedColors(DarkPaletteOverrides(palette))) palette[name] = value;
  return palette;
}

double Channel(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double Luminance(const GdkRGBA& c) {
  return 0.2126 * Channel(c.red) + 0.7152 * Channel(c.green) + 0.0722 * Channel(c.blue);
}
double Contrast(const GdkRGBA& a, const GdkRGBA& b) {
  double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// One declaration of a rule: the palette name it uses.
struct Use {
  std::string selector;
  std::string property;
  std::string name;
};

// The rules of the stylesheet: comments and palettes left out.
std::string RulesText(const std::string& css) {
  std::string text = std::regex_replace(css, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  return std::regex_replace(text, std::regex(R"(@define-color[^;]*;)"), " ");
}

const std::regex kRule(R"(([^{}]+)\{([^{}]*)\})");

// Every "property: @name" of the stylesheet's rules.
std::vector<Use> NamedUses(const std::string& css) {
  std::string text = RulesText(css);
  static const std::regex kDeclaration(R"(([a-z-]+)\s*:\s*([^;]*))");
  static const std::regex kName(R"(@([A-Za-z0-9_]+))");
  std::vector<Use> uses;
  for (std::sregex_iterator rule(text.begin(), text.end(), kRule), end; rule != end; ++rule) {
    std::string selector = std::regex_replace((*rule)[1].str(), std::regex(R"(^\s+|\s+$)"), "");
    std::string body = (*rule)[2].str();
    for (std::sregex_iterator d(body.begin(), body.end(), kDeclaration); d != end; ++d) {
      std::string value = (*d)[2].str();
      for (std::sregex_iterator n(value.begin(), value.end(), kName); n != end; ++n) {
        uses.push_back({selector, (*d)[1].str(), (*n)[1].str()});
      }
    }
  }
  return uses;
}

struct Pair {
  std::string text;
  std::string background;
  double minimum;
  std::string where;
};

constexpr double kText = 4.5;
// The relay pill's dot is a status mark, not words: the ratio for graphics.
constexpr double kMark = 3.0;

// Text colours on the backgrounds they are drawn on, as the rules nest
// them (a label inherits from a rule of its container; cards and dialogs
// sit on the screen).
const std::vector<Pair> kNestedPairs = {
    {"korvel_on_surface", "korvel_background", kText, "text on the screen"},
    {"korvel_on_surface", "korvel_surface", kText, "cards, header, dialogs, menu, outlined buttons"},
    {"korvel_on_surface", "korvel_field", kText, "text fields, the location list, a hovered menu entry"},
    {"korvel_on_surface", "korvel_sunken", kText, "the terms text"},
    {"korvel_muted", "korvel_background", kText, "secondary text on the screen"},
    {"korvel_muted", "korvel_surface", kText, "body, status, overline and detail labels in cards"},
    {"korvel_muted", "korvel_neutral_container", kText, "the off pill"},
    {"korvel_secondary", "korvel_secondary_container", kText, "the on pill"},
    {"korvel_error", "korvel_surface", kText, "a field's error"},
    {"korvel_error", "korvel_error_container", kText, "the alert"},
    {"korvel_primary_text", "korvel_surface", kText, "text buttons in cards and dialogs"},
    {"korvel_primary_text", "korvel_background", kText, "text buttons on the screen"},
    {"korvel_on_primary", "korvel_primary", kText, "filled buttons"},
    {"korvel_on_primary", "korvel_primary_hover", kText, "hovered filled and strong buttons"},
    {"korvel_on_primary", "korvel_strong", kText, "strong buttons"},
    {"korvel_on_primary", "korvel_slate", kText, "the Disconnect button"},
    {"korvel_on_primary", "korvel_slate_hover", kText, "the hovered Disconnect button"},
    {"korvel_on_inverse_surface", "korvel_inverse_surface", kText, "the message bar"},
    {"korvel_secondary", "korvel_surface", kMark, "the relay pill's online dot"},
    {"korvel_amber", "korvel_surface", kMark, "the relay pill's offline dot"},
};

// Names used by rules that carry no text of their own.
const std::set<std::string> kNotText = {
    "korvel_on_disabled",  // inactive controls: exempt from contrast
    "korvel_disabled",     // their background
    "korvel_logo_plate",   // behind the logo image
    "korvel_divider",      // lines
};

// The nested pairs and every rule that sets both a text colour and a background.
std::vector<Pair> AllPairs(const std::vector<Use>& uses) {
  std::vector<Pair> pairs = kNestedPairs;
  for (const Use& text : uses) {
    if (text.property != "color") continue;
    for (const Use& back : uses) {
      if (back.selector == text.selector && back.property == "background-color") {
        pairs.push_back({text.name, back.name, kText, text.selector});
      }
    }
  }
  return pairs;
}

TEST(ThemeTest, EveryTextIsReadableInBothPalettes) {
  const auto uses = NamedUses(ThemeText());
  ASSERT_FALSE(uses.empty());
  for (const auto& [paletteName, palette] : {std::pair{"light", Light()}, std::pair{"dark", Dark()}}) {
    for (const Pair& p : AllPairs(uses)) {
      auto text = ResolveColor(palette, p.text);
      auto back = ResolveColor(palette, p.background);
      ASSERT_TRUE(text && back) << paletteName << ": " << p.text << " on " << p.background;
      // Blending is not modelled: readable text sits on opaque colours.
      EXPECT_EQ(text->alpha, 1.0) << paletteName << ": " << p.text;
      EXPECT_EQ(back->alpha, 1.0) << paletteName << ": " << p.background;
      double ratio = Contrast(*text, *back);
      EXPECT_GE(ratio, p.minimum) << paletteName << ": " << p.text << " on " << p.background << " (" << p.where
                                  << ") has contrast " << ratio << ":1";
    }
  }
}

// A text colour or background a rule uses but no pair checks would slip past
// the test above.
TEST(ThemeTest, PairsCoverEveryColourTheRulesUse) {
  const auto uses = NamedUses(ThemeText());
  const auto pairs = AllPairs(uses);
  for (const Use& use : uses) {
    if (kNotText.contains(use.name)) continue;
    if (use.property == "color") {
      EXPECT_TRUE(std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.text == use.name; }))
          << use.selector << " draws text in " << use.name << " on no background a pair checks";
    } else if (use.property == "background-color") {
      EXPECT_TRUE(std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.background == use.name; }))
          << use.selector << " paints " << use.name << " under no text a pair checks";
    }
  }
}

// A colour written into a rule is the same in both palettes.
TEST(ThemeTest, RulesTakeEveryColourFromThePalette) {
  static const std::regex kLiteral(R"(#[0-9A-Fa-f]{3,8}\b|rgba?\(|\b(white|black)\b)");
  std::string text = RulesText(ThemeText());
  for (std::sregex_iterator rule(text.begin(), text.end(), kRule), end; rule != end; ++rule) {
    std::string body = (*rule)[2].str();
    std::smatch literal;
    EXPECT_FALSE(std::regex_search(body, literal, kLiteral))
        << (*rule)[1].str() << " writes " << literal.str() << " instead of a palette name";
  }
}

// GTK draws an unknown name in a fallback colour, with only a warning; a
// twin without its light name never applies.
TEST(ThemeTest, EveryNameResolvesInBothPalettesAndEveryTwinHasItsName) {
  const CssPalette light = Light();
  const CssPalette dark = Dark();
  for (const Use& use : NamedUses(ThemeText())) {
    EXPECT_TRUE(ResolveColor(light, use.name)) << use.selector << ": " << use.name << " (light)";
    EXPECT_TRUE(ResolveColor(dark, use.name)) << use.selector << ": " << use.name << " (dark)";
  }
  for (const auto& [name, value] : light) {
    if (!name.ends_with(kDarkTwinSuffix)) continue;
    std::string base = name.substr(0, name.size() - kDarkTwinSuffix.size());
    EXPECT_TRUE(light.contains(base)) << name << " is the twin of no name";
  }
  for (const char* role : {"korvel_background", "korvel_surface", "korvel_on_surface"}) {
    EXPECT_NE(ResolveColor(light, role)->red, ResolveColor(dark, role)->red) << role << " has no dark colour";
  }
}

}  // namespace
}  // namespace korvel::app

/*
 * Runs one sample stylesheet through parsing, lookup and the dark overrides. The sheet mixes plain
 * colours with the awkward cases: a commented-out definition, a repeated name, a reference, a
 * cycle, a colour function and a dark colour with no light name. The second test merges the
 * overrides into the parsed map by hand, so no GTK screen is needed.
 */
#include "src/support/css_palette.h"

#include <gtest/gtest.h>

namespace korvel::app {
namespace {

// GDK's channels as 0..255, for readable failures.
std::string Hex(const std::optional<GdkRGBA>& c) {
  if (!c) return "(none)";
  char out[32];
  // Adding 0.5 rounds where the cast alone would cut off: a channel stored as 41.9999 / 255 still
  // prints as 2A.
  g_snprintf(out, sizeof out, "#%02X%02X%02X/%.2f", int(c->red * 255 + 0.5), int(c->green * 255 + 0.5),
             int(c->blue * 255 + 0.5), c->alpha);
  return out;
}

constexpr char kSheet[] = R"css(
/* @define-color hidden #123456; */
@define-color page #FFFFFF;
@define-color ink   #102A3A ;
@define-color quiet @ink;
@define-color veil rgba(16, 42, 58, 0.5);
@define-color loop_a @loop_b;
@define-color loop_b @loop_a;
@define-color ink #000000;
@define-color odd shade(@page, 0.5);
.card { color: @quiet; background-color: @page; }
@define-color page_dark #0F1720;
@define-color ink_dark #E3EAF1;
@define-color orphan_dark #FF0000;
)css";

TEST(CssPaletteTest, ReadsDefinitionsAsGtkDoes) {
  CssPalette palette = ParseDefinedColors(kSheet);
  EXPECT_FALSE(palette.contains("hidden")) << "a definition inside a comment is not one";
  EXPECT_EQ(palette.at("ink"), "#000000") << "the later definition wins";
  EXPECT_EQ(palette.at("page"), "#FFFFFF");

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"page", "#FFFFFF/1.00"},  {"quiet", "#000000/1.00"}, {"veil", "#102A3A/0.50"},
      {"loop_a", "(none)"},      {"odd", "(none)"},         {"missing", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(ResolveColor(palette, c.name)), c.want) << c.name;
}

TEST(CssPaletteTest, DarkOverridesPointNamesAtTheirTwins) {
  CssPalette light = ParseDefinedColors(kSheet);
  std::string overrides = DarkPaletteOverrides(light);
  // Sorted by name because the palette is a std::map. quiet and veil have no twin, and orphan_dark
  // has no light name, so none of them gets a line.
  EXPECT_EQ(overrides, "@define-color ink @ink_dark;\n@define-color page @page_dark;\n");

  // Loaded above the sheet, the overrides replace the light names.
  CssPalette dark = light;
  for (auto& [name, value] : ParseDefinedColors(overrides)) dark[name] = value;
  EXPECT_EQ(Hex(ResolveColor(dark, "page")), "#0F1720/1.00");
  // The chain is quiet -> @ink -> @ink_dark -> #E3EAF1.
  EXPECT_EQ(Hex(ResolveColor(dark, "quiet")), "#E3EAF1/1.00") << "a reference follows the twin of what it names";
  EXPECT_EQ(Hex(ResolveColor(dark, "veil")), "#102A3A/0.50") << "a name without a twin keeps its colour";
}

}  // namespace
}  // namespace korvel::app

/*
 * Reads named colours out of stylesheet text with one regular expression, not a CSS parser, and
 * works on the resulting map. Comments are cut out first, so a commented-out definition never
 * reaches the expression. Values are kept as written, which lets one name point at another and
 * leaves the chain to be followed at lookup.
 */
#include "src/support/css_palette.h"

#include <regex>
#include <set>

namespace korvel::app {

namespace {

std::string WithoutComments(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  size_t i = 0;
  while (i < css.size()) {
    if (css.compare(i, 2, "/*") == 0) {
      size_t end = css.find("*/", i + 2);
      // A comment that is never closed swallows the rest of the text.
      if (end == std::string_view::npos) break;
      i = end + 2;
      out.push_back(' ');
      continue;
    }
    out.push_back(css[i++]);
  }
  return out;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

CssPalette ParseDefinedColors(std::string_view css) {
  static const std::regex kDefine(R"(@define-color\s+([A-Za-z0-9_-]+)\s+([^;]+);)");
  const std::string text = WithoutComments(css);
  CssPalette palette;
  for (std::sregex_iterator it(text.begin(), text.end(), kDefine), end; it != end; ++it) {
    palette[(*it)[1].str()] = Trimmed((*it)[2].str());
  }
  return palette;
}

std::optional<GdkRGBA> ResolveColor(const CssPalette& palette, std::string_view name) {
  std::set<std::string, std::less<>> seen;
  std::string current(name);
  while (true) {
    // A name met twice is a cycle: loop_a -> loop_b -> loop_a stops at the third insert instead of
    // running forever.
    if (!seen.insert(current).second) return std::nullopt;
    auto it = palette.find(current);
    if (it == palette.end()) return std::nullopt;
    const std::string& value = it->second;
    if (!value.empty() && value[0] == '@') {
      current = value.substr(1);
      continue;
    }
    GdkRGBA rgba;
    if (!gdk_rgba_parse(&rgba, value.c_str())) return std::nullopt;
    return rgba;
  }
}

std::string DarkPaletteOverrides(const CssPalette& palette) {
  std::string out;
  for (const auto& [name, value] : palette) {
    if (name.ends_with(kDarkTwinSuffix)) continue;
    std::string twin = name + std::string(kDarkTwinSuffix);
    if (palette.contains(twin)) out += "@define-color " + name + " @" + twin + ";\n";
  }
  return out;
}

}  // namespace korvel::app

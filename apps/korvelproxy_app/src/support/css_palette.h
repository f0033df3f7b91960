// The named colours of a GTK stylesheet (@define-color), read from its text.
// The app's stylesheet holds both palettes: each name is the light colour,
// and a name with the suffix "_dark" is its twin in the dark palette. A
// small stylesheet of higher priority that points every name at its twin
// turns the dark palette on, since GTK looks a name up through all the
// stylesheets of the screen, highest priority first.
#pragma once

#include <gdk/gdk.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::app {

// Name -> the colour as written ("#FFFFFF", "rgba(0, 0, 0, 0.5)" or
// "@other_name").
using CssPalette = std::map<std::string, std::string>;

inline constexpr std::string_view kDarkTwinSuffix = "_dark";

// Every @define-color of the stylesheet; comments are skipped and a later
// definition of a name replaces an earlier one, as in GTK.
CssPalette ParseDefinedColors(std::string_view css);

// The colour a name stands for, following references to other names.
// nullopt for an unknown name, a reference cycle or text GDK cannot parse
// (GTK's colour functions such as shade() are not evaluated here).
std::optional<GdkRGBA> ResolveColor(const CssPalette& palette, std::string_view name);

// "@define-color NAME @NAME_dark;" for every NAME whose twin is defined:
// loaded above the stylesheet, the dark palette applies. Names without a twin
// keep their colour, or follow the twin of the name they refer to.
std::string DarkPaletteOverrides(const CssPalette& palette);

}  // namespace korvel::app

// Where the running program lies. The program sits at the top of the app's
// bundle, with lib/ (the app library) and data/ (icons, assets) beside it;
// the shell, the embedding layer and the app library all find their files
// from here.
#pragma once

#include <string>

namespace korvel::embedder {

// The running program's path as /proc/self/exe names it; "" when it cannot
// be read.
std::string ProgramPath();

// The directory of the running program, the bundle's top; "" when unknown.
std::string BundleDirectory();

}  // namespace korvel::embedder

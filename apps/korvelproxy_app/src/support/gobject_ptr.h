// The app uses the embedding layer's owning handles for GLib types.
#pragma once

#include "embedder/glib_handles.h"

namespace korvel::app {
using embedder::GErrorPtr;
using embedder::GRef;
using embedder::VariantRef;
}  // namespace korvel::app

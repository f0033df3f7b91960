/*
 * Logs an exception that escaped a background task as a GLib warning, with its text if it has one.
 */
#include "src/support/task.h"

namespace korvel::app::internal {

void LogEscapedException(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    g_warning("unhandled failure in background task: %s", ex.what());
  } catch (...) {
    g_warning("unhandled failure in background task");
  }
}

}  // namespace korvel::app::internal

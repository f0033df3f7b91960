/*
 * Reads the /proc/self/exe link for the program's path and strips the file name; a failed read
 * comes out as an empty string.
 */
#include "embedder/bundle_dir.h"

#include <glib.h>

namespace korvel::embedder {

std::string ProgramPath() {
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  return exe ? exe : "";
}

std::string BundleDirectory() {
  const std::string exe = ProgramPath();
  if (exe.empty()) return "";
  g_autofree char* dir = g_path_get_dirname(exe.c_str());
  return dir;
}

}  // namespace korvel::embedder

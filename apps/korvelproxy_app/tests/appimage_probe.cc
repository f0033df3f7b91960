// Prints the image the app would update and start at login from this
// environment, or "none": run from layouts the test can only make in a
// child process (a private mount namespace).
#include <cstdio>

#include "src/services/app_update_service.h"

int main() {
  std::optional<std::string> image = korvel::app::linuxAppImage();
  std::printf("%s\n", image ? image->c_str() : "none");
  return 0;
}

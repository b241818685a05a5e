// The Qt platform chosen for the environment: a display, or none.
#include "platform/system/gui_platform.h"

#include <cstdlib>
#include <string>

namespace platform::system::gui {

void selectPlatformForEnvironment() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen && *chosen) {
    // The user's own choice comes first, but Qt ends the process when none of the listed platforms can
    // start (xcb without a reachable display), so one that always starts goes last.
    const std::string list = std::string(";") + chosen + ";";
    if (list.find(";offscreen;") == std::string::npos && list.find(";minimal;") == std::string::npos) {
      ::setenv("QT_QPA_PLATFORM", (std::string(chosen) + ";offscreen").c_str(), 1);
    }
    return;
  }
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (w && *w) {
    ::setenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen", 1);
  } else if (x && *x) {
    ::setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
  } else {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

}  // namespace platform::system::gui

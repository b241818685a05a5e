#pragma once

// The start of a shell command that runs what follows under an X server of its own.

#include <cstdlib>
#include <string>

namespace testsupport {

// A shell command prefix: what follows runs with DISPLAY set to an Xvfb server started for it alone, which
// ends with it. The server picks a free display number itself (-displayfd) and says which once it takes
// connections: a search for a free number from outside (xvfb-run -a) races with the searches of tests run
// side by side, and a program could then meet another test's server, which refused it. The server does not
// reset when its last client leaves (-noreset): a reset closes every connection still in its handshake, so
// the program connecting as a driver's short xdotool connection ended was turned away ("could not connect
// to display"). The server writes nowhere the test reads: it must not keep the test's output open.
inline std::string ownDisplay() {
  // The folder that holds the FIFO goes on every way out, a stop while the server starts included.
  return "sh -c '"
         "d=$(mktemp -d) || exit 1\n"
         "trap \"rm -rf \\\"\\$d\\\"\" EXIT\n"
         "mkfifo \"$d/n\" || exit 1\n"
         "Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>\"$d/n\" >/dev/null 2>&1 &\n"
         "x=$!\n"
         "trap \"kill $x 2>/dev/null; wait $x; rm -rf \\\"\\$d\\\"\" EXIT\n"
         "trap \"exit 143\" INT TERM HUP\n"
         "read -r n <\"$d/n\"\n"
         "rm -rf \"$d\"\n"
         "[ -n \"$n\" ] || { echo \"own display: the X server did not start\" >&2; exit 1; }\n"
         "DISPLAY=:$n \"$@\"' own-display";
}

// Why a test that runs a program on a display of its own cannot run here, or "" when it can: Xvfb, and
// xdotool for a test that acts on the program's windows, are installed.
inline std::string missingDisplayTools(bool withXdotool = true) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return "Xvfb is not installed";
  if (withXdotool && std::system("command -v xdotool >/dev/null 2>&1") != 0)
    return "xdotool is not installed";
  return "";
}

}  // namespace testsupport

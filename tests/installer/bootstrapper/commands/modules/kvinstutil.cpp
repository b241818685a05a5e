// The installer utility library a package carries for the port test: its one export asks the system's
// port probe.
#include <cstdint>

#include "platform/system/port_probe.h"

extern "C" __attribute__((visibility("default"))) int32_t KVIsPortInUse(int32_t port) {
  return platform::system::isTcpPortInUse(port);
}

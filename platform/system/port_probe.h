#pragma once

// Whether a TCP port is taken on this machine: binding the IPv4 wildcard, then the IPv6 wildcard (IPv6
// only), fails with "address in use". Nothing listens or connects; the probe sockets are closed at once.

#include <cstdint>

namespace platform::system {

// 1 when the port is in use, 0 when free (ports outside 1 to 65535, and sockets that cannot be made, count
// as free: nothing can be listening there).
int32_t isTcpPortInUse(int32_t port);

}  // namespace platform::system

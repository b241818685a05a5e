#pragma once

#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 that is free now. It is taken below the kernel's ephemeral range when there is
// room, because a server binds it a while later and an outgoing connection of any other test may meanwhile
// be given an ephemeral port as its local one. Throws std::runtime_error when none can be found.
uint16_t freeLoopbackPort();

// True when something accepts connections on 127.0.0.1:port.
bool acceptsOnLoopback(uint16_t port);

}  // namespace testsupport

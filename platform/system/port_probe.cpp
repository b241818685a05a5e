// Whether a TCP port on this machine is in use.
#include "platform/system/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::system {

namespace {

// True when the bind fails because something holds the address.
bool bindRefused(int family, uint16_t port) {
  // SOCK_CLOEXEC keeps the probe socket out of any program started while it is open. A socket that
  // cannot be made counts as free.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = 0;
  if (family == AF_INET) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // errno is read before close(), which may change it. Any other bind failure, such as EACCES,
  // counts as free.
  const bool inUse = rc != 0 && errno == EADDRINUSE;
  ::close(fd);
  return inUse;
}

}  // namespace

int32_t isTcpPortInUse(int32_t port) {
  // For example, 0 or 70000 gives 0 without making any socket.
  if (port < 1 || port > 65535) return 0;
  const auto p = static_cast<uint16_t>(port);
  // The IPv6 probe runs only when the IPv4 bind succeeded.
  return bindRefused(AF_INET, p) || bindRefused(AF_INET6, p) ? 1 : 0;
}

}  // namespace platform::system

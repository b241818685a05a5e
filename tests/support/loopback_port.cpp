#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

// Binds 127.0.0.1:port (0: any) and returns the port bound, or 0 when it is taken.
uint16_t bindLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  uint16_t got = 0;
  // getsockname reads the bound port back, which is the only way to learn it when port 0 let the
  // kernel choose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    got = ntohs(a.sin_port);
  }
  ::close(fd);
  return got;
}

}  // namespace

uint16_t freeLoopbackPort() {
  // These bounds stand when the /proc file is missing.
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A partial read could leave low half-set, so it is reset; high is read but not used further.
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  constexpr unsigned kFirst = 10000;
  // With the default low of 32768, ports 10000 to 32767 are drawn; below 1000 ports of room (low
  // at most 11000), the random search is skipped.
  if (low > kFirst + 1000 && low <= 65535) {
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(kFirst, low - 1);
    // A taken port binds to 0, so up to 100 draws are made before falling back.
    for (int i = 0; i < 100; ++i) {
      if (uint16_t p = bindLoopback(static_cast<uint16_t>(pick(rng)))) return p;
    }
  }
  // Port 0 makes the kernel pick, most likely inside the ephemeral range this function otherwise
  // avoids.
  if (uint16_t p = bindLoopback(0)) return p;
  throw std::runtime_error("cannot find a free port");
}

bool acceptsOnLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport

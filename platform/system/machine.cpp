// The machine: its memory, administrator rights and restart.
#include "platform/system/machine.h"

#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace platform::system {

namespace {

std::mutex g_mutex;
std::function<bool()> g_adminCheck;
SystemRestart* g_restart = nullptr;

// MemTotal and MemAvailable, read together from one read of /proc/meminfo so the pair belongs to one moment
// and one view of the machine (a container's meminfo can differ from sysinfo's). MemAvailable counts
// reclaimable caches as free, as the Windows figure does. Zero where a figure is missing.
struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};

MemInfo readMemInfo() {
  MemInfo info;
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemTotal:") info.total = kb * 1024;
    if (key == "MemAvailable:") info.available = kb * 1024;
  }
  return info;
}

class SystemctlRestart : public SystemRestart {
 public:
  bool restart() override {
    // By its absolute path: a PATH entry of the caller's choice must not decide what runs.
    const char* program = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    const char* argv[] = {program, "reboot", nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

}  // namespace

uint32_t memoryLoadPercent(uint64_t total, uint64_t available) {
  if (total == 0) return 0;
  if (available >= total) return 0;
  // In 128-bit arithmetic: total * 100 overflows 64 bits on no real machine, but the figures are outside
  // input.
  return static_cast<uint32_t>(100 - static_cast<unsigned __int128>(available) * 100 / total);
}

bool memoryStatus(MemoryStatus* out) {
  struct sysinfo si;
  if (::sysinfo(&si) != 0) return false;
  const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  const MemInfo info = readMemInfo();
  if (info.total && info.available) {
    out->totalPhysical = info.total;
    out->availablePhysical = info.available;
  } else {
    out->totalPhysical = static_cast<uint64_t>(si.totalram) * unit;
    out->availablePhysical = static_cast<uint64_t>(si.freeram) * unit;
  }
  if (out->availablePhysical > out->totalPhysical) out->availablePhysical = out->totalPhysical;
  out->totalSwap = static_cast<uint64_t>(si.totalswap) * unit;
  out->freeSwap = static_cast<uint64_t>(si.freeswap) * unit;
  out->loadPercent = memoryLoadPercent(out->totalPhysical, out->availablePhysical);
  return true;
}

bool isAdministrator() {
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    check = g_adminCheck;
  }
  return check ? check() : ::geteuid() == 0;
}

void setAdministratorCheckForTesting(std::function<bool()> check) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_adminCheck = std::move(check);
}

SystemRestart& systemRestart() {
  std::lock_guard<std::mutex> lock(g_mutex);
  static SystemctlRestart real;
  return g_restart ? *g_restart : real;
}

void setSystemRestartForTesting(SystemRestart* replacement) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_restart = replacement;
}

}  // namespace platform::system

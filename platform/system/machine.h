#pragma once

// The machine and the user: memory, rights, restart.

#include <cstdint>
#include <functional>
#include <string>

// The machine and the user as the installer asks about them: memory, rights, restart.
namespace platform::system {

struct MemoryStatus {
  uint32_t loadPercent = 0;  // share of physical memory in use
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
  uint64_t totalSwap = 0;
  uint64_t freeSwap = 0;
};

// False when the system cannot tell.
bool memoryStatus(MemoryStatus* out);

// The share of memory in use, 0..100, for a total and the part of it still available; an available figure
// above the total (two sources out of step) counts as nothing in use.
uint32_t memoryLoadPercent(uint64_t total, uint64_t available);

// Whether the caller may change the system as a whole (the counterpart of the administrators' group): the
// effective user is root. Tests put an identity of their own in place.
bool isAdministrator();
void setAdministratorCheckForTesting(std::function<bool()> check);

// Restarting the machine, behind an interface so that nothing but a real run ever restarts anything.
class SystemRestart {
 public:
  virtual ~SystemRestart() = default;
  // Asks the service manager to restart the machine; false when the request could not be made.
  virtual bool restart() = 0;
};

// The restart in force (systemctl, run with an argument vector); tests replace it.
SystemRestart& systemRestart();
void setSystemRestartForTesting(SystemRestart* replacement);

}  // namespace platform::system

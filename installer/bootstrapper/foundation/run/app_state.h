#pragma once

// The process-wide state record that operation modules share.

#include <atomic>
#include <cstdint>

class CHtmlUI;
class CConfigurationFile;
class IPackageManager;
class CCommandLine;
class CNamedMutex;
struct lua_State;

// The process-wide state record, one per process. Operation modules receive a pointer to it and use its
// fields directly, so the fields and their order are an interface. Every field is atomic: the operation
// threads and the interface thread read and write them without a lock.
class CAppState {
 public:
  std::atomic<bool> silent{false};
  std::atomic<bool> noSilentReboot{false};
  std::atomic<bool> deleteInstallerOnExit{false};
  std::atomic<void*> uiWindow{nullptr};
  std::atomic<void*> instance{nullptr};
  std::atomic<CHtmlUI*> htmlUi{nullptr};
  std::atomic<CConfigurationFile*> configuration{nullptr};
  std::atomic<IPackageManager*> packageManager{nullptr};
  std::atomic<CCommandLine*> commandLine{nullptr};
  std::atomic<CNamedMutex*> instanceMutex{nullptr};
  std::atomic<uint32_t> localeId{1033};
  std::atomic<uint16_t> languageId{1033};
  std::atomic<uint32_t> mainThreadId{0};
  std::atomic<lua_State*> luaState{nullptr};

  // Creates the record on first call (no lock); every user calls GetInstance, which takes a spin lock.
  static CAppState* CreateInstance();
  static CAppState* GetInstance();
};

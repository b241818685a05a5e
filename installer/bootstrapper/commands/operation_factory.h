#pragma once

// Operation modules: loading them and making their operations.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "installer/bootstrapper/operation_module.h"

// One loaded operation module.
class COperationModule {
 public:
  // Loads the module at once; flag 0 loads it plainly (the module's own run path finds its libraries).
  COperationModule(const std::string& path, uint32_t flags);
  ~COperationModule();
  COperationModule(const COperationModule&) = delete;
  COperationModule& operator=(const COperationModule&) = delete;

  // Raises 19 when loaded already, 20 when the library cannot be loaded.
  void Load(const std::string& path, uint32_t flags);
  // Raises 21 when the library cannot be freed.
  void Free();
  // The export of that name; raises 2 for a null name, 24 when it is missing.
  void* GetProcA(const char* name);

  int32_t InitModule(CLog* log, CAppState* state);
  CDelimitedList GetOperationNames();
  IOperation* CreateOperation(const std::string& name);
  void DeleteOperation(IOperation* operation);

  bool IsLoaded() const { return loaded_; }
  const std::string& GetFileName() const { return fileName_; }

 private:
  void requireLoaded() const;

  bool loaded_ = false;
  void* handle_ = nullptr;
  std::string fileName_;
};

// The loaded modules, which module offers each operation, and the operation objects made from them. The
// script's thread uses the factory; a stop's backstop, which rolls back from another thread, reads it too:
// every member takes the factory's lock for its whole call (module code it calls included), so a reader on
// another thread never sees the lists change under it, nor an operation deleted while it calls it.
class OperationFactory {
 public:
  OperationFactory() = default;
  ~OperationFactory();
  OperationFactory(const OperationFactory&) = delete;
  OperationFactory& operator=(const OperationFactory&) = delete;

  // Loads the module and maps its operations to it (a later module wins a name); returns the names.
  CDelimitedList LoadModule(const std::string& path);
  // Raises 28 for a name no module offers, 24 when the module makes no object. `serial`, when given, gets the
  // number of this making, which IsLive asks for.
  IOperation* CreateOperation(const std::string& name, uint64_t* serial = nullptr);
  // Deletes the operation of the making numbered `serial` at once (one made after the run was asked to stop,
  // which never runs); an operation this factory no longer holds is left alone.
  void DeleteOperation(const IOperation* operation, uint64_t serial);
  // Deletes every created operation (newest first), then frees every module (newest first). An operation is
  // no longer live from the moment its module is asked to delete it, even when that fails.
  void UnloadAll();
  // True while the object of the making numbered `serial` is one this factory made and has not deleted: a
  // later operation that a module made at the address of a deleted one is not taken for it.
  bool IsLive(const IOperation* operation, uint64_t serial) const;
  // For a thread other than the factory's user: waits up to `limit` for whoever is inside the factory (or
  // inside a module's code it called) to leave, then keeps everybody else out while the returned lock is
  // held; the lock does not own its mutex when the factory stayed busy. Members stay callable by the holder.
  std::unique_lock<std::recursive_timed_mutex> HoldWithin(std::chrono::milliseconds limit) const;
  // A worker still runs an operation's code: the factory's end deletes no operation and frees no module.
  void KeepLoaded() { keepLoaded_ = true; }

 private:
  struct OperationModulePair_t {
    COperationModule* module;
    IOperation* operation;
    uint64_t serial;
  };

  mutable std::recursive_timed_mutex busy_;
  std::list<COperationModule*> modules_;
  std::map<std::string, COperationModule*> operations_;
  std::list<OperationModulePair_t> created_;
  uint64_t lastSerial_ = 0;
  bool keepLoaded_ = false;
};

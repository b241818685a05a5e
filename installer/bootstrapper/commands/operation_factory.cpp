// Operation modules: loading a module's library, making its operations and freeing both.
#include "installer/bootstrapper/commands/operation_factory.h"

#include <dlfcn.h>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/system/error_codes.h"
#include "platform/text/text.h"

namespace {

CLog& log() {
  return *CLog::GetInstance();
}

uint32_t lastError() {
  return platform::system::lastError();
}

// Returns the text after the last '/' or '\\', or the whole path when there is neither: "a/b.so"
// gives "b.so".
std::string fileNamePart(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns the text before the last separator, or an empty string when there is none: "a/b.so"
// gives "a".
std::string folderPart(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// ---- COperationModule ----

COperationModule::COperationModule(const std::string& path, uint32_t flags) {
  Load(path, flags);
}

COperationModule::~COperationModule() {
  // Free can throw CFatalException, so the throw is caught here and the destructor never throws.
  try {
    Free();
  } catch (const CFatalException&) {
    // Already logged; a destructor cannot report further.
  }
}

void COperationModule::Load(const std::string& path, uint32_t /*flags*/) {
  // A second Load on the same object is refused rather than replacing its handle.
  if (loaded_) throw CFatalException(kErrInvalidFunction, lastError());
  // Only an absolute path: a bare name would send dlopen through the system's library search.
  void* handle = path.empty() || path[0] != '/' ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // When dlopen was never tried, as for a relative path, dlerror may return null, hence the
    // fallback text.
    const char* reason = ::dlerror();
    log().Error("COperationModule::Load: Failed to load module %s: %s", fileNamePart(path).c_str(),
                reason ? reason : "not an absolute path");
    throw CFatalException(kErrLoadModule, path, lastError());
  }
  handle_ = handle;
  loaded_ = true;
  fileName_ = fileNamePart(path);
}

void COperationModule::Free() {
  // Calling Free before a load, or a second time, does nothing.
  if (!handle_) return;
  if (::dlclose(handle_) != 0) {
    const char* reason = ::dlerror();
    log().Error("COperationModule::Free: %s: %s", fileName_.c_str(), reason ? reason : "");
    throw CFatalException(kErrFreeModule, fileName_, lastError());
  }
  // The handle and the flag are cleared only after a successful dlclose. A failed Free leaves the
  // module marked loaded, and another Free tries again.
  handle_ = nullptr;
  loaded_ = false;
}

void COperationModule::requireLoaded() const {
  if (!loaded_) throw CFatalException(kErrNoModule, lastError());
}

void* COperationModule::GetProcA(const char* name) {
  if (!name) throw CFatalException(kErrBadArguments, lastError());
  requireLoaded();
  void* address = ::dlsym(handle_, name);
  if (!address) throw CFatalException(kErrFunctionNotFound, fileName_, name, lastError());
  return address;
}

int32_t COperationModule::InitModule(CLog* logger, CAppState* state) {
  requireLoaded();
  // Every call looks its export up again through GetProcA, so a missing export is raised at its
  // first call, not at load.
  return reinterpret_cast<InitModuleFunction>(GetProcA("InitModule"))(logger, state);
}

CDelimitedList COperationModule::GetOperationNames() {
  requireLoaded();
  const char* names = reinterpret_cast<GetOperationNamesFunction>(GetProcA("GetOperationNames"))();
  // A null return from the module gives an empty list.
  return CDelimitedList(names ? std::string(names) : std::string());
}

IOperation* COperationModule::CreateOperation(const std::string& name) {
  requireLoaded();
  if (name.empty()) throw CFatalException(kErrInvalidData, lastError());
  const std::u16string wide = platform::text::utf8ToUtf16(name);
  return reinterpret_cast<CreateOperationFunction>(GetProcA("CreateOperation"))(wide.c_str());
}

void COperationModule::DeleteOperation(IOperation* operation) {
  requireLoaded();
  if (!operation) throw CFatalException(kErrInvalidData, lastError());
  reinterpret_cast<DeleteOperationFunction>(GetProcA("DeleteOperation"))(operation);
}

// ---- OperationFactory ----

OperationFactory::~OperationFactory() {
  if (keepLoaded_) return;
  try {
    UnloadAll();
  } catch (const CFatalException&) {
    // Logged where it arose.
  }
}

CDelimitedList OperationFactory::LoadModule(const std::string& path) {
  std::lock_guard<std::recursive_timed_mutex> inside(busy_);
  log().Info("OperationFactory: Loading operation module %s from %s", fileNamePart(path).c_str(),
             folderPart(path).c_str());
  auto* module = new COperationModule(path, 0);
  module->InitModule(CLog::GetInstance(), CAppState::GetInstance());
  // The newest module goes to the front of the list, which is why UnloadAll frees modules newest
  // first.
  modules_.push_front(module);
  const CDelimitedList names = module->GetOperationNames();
  CDelimitedListReader reader(names);
  for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
    const std::string name = Unquote(item);
    if (name.empty()) continue;
    log().Debug("OperationFactory: loading operation %s", name.c_str());
    // A later module takes over a name already mapped. The earlier module stays loaded and keeps
    // its other names.
    operations_[name] = module;
  }
  return names;
}

IOperation* OperationFactory::CreateOperation(const std::string& name, uint64_t* serial) {
  std::lock_guard<std::recursive_timed_mutex> inside(busy_);
  auto found = operations_.find(name);
  if (found == operations_.end()) throw CFatalException(kErrOperationNotFound, name, lastError());
  COperationModule* module = found->second;
  IOperation* operation = module->CreateOperation(name);
  if (!operation) throw CFatalException(kErrFunctionNotFound, module->GetFileName(), name, lastError());
  // The serial is incremented before it is stored, so the first making is numbered 1. The newest
  // operation goes to the front of the list.
  created_.push_front({module, operation, ++lastSerial_});
  if (serial) *serial = lastSerial_;
  return operation;
}

void OperationFactory::DeleteOperation(const IOperation* operation, uint64_t serial) {
  std::lock_guard<std::recursive_timed_mutex> inside(busy_);
  for (auto it = created_.begin(); it != created_.end(); ++it) {
    // Both the address and the serial must match. A newer operation made at a deleted one's
    // address carries another serial and is skipped, and a pair with no match returns without
    // doing anything.
    if (it->operation != operation || it->serial != serial) continue;
    // It leaves the list first, as under UnloadAll: a deletion that fails never leaves it listed.
    const OperationModulePair_t pair = *it;
    created_.erase(it);
    if (pair.module && pair.operation) pair.module->DeleteOperation(pair.operation);
    return;
  }
}

void OperationFactory::UnloadAll() {
  std::lock_guard<std::recursive_timed_mutex> inside(busy_);
  log().Info("OperationFactory: Preparing to unload all modules");
  // Each leaves the list before it is deleted: a deletion that fails leaves none that was deleted listed.
  while (!created_.empty()) {
    const OperationModulePair_t pair = created_.front();
    created_.pop_front();
    if (pair.module && pair.operation) pair.module->DeleteOperation(pair.operation);
  }
  // The name map is emptied before any module is freed, so no name still leads to a module being
  // freed.
  operations_.clear();
  while (!modules_.empty()) {
    COperationModule* module = modules_.front();
    // If Free throws here, this module stays at the front of the list and is not deleted.
    module->Free();  // a failure leaves this module and the older ones loaded
    modules_.pop_front();
    delete module;
  }
  log().Info("OperationFactory: Unloaded all modules");
}

bool OperationFactory::IsLive(const IOperation* operation, uint64_t serial) const {
  std::lock_guard<std::recursive_timed_mutex> inside(busy_);
  for (const OperationModulePair_t& pair : created_) {
    if (pair.operation == operation && pair.serial == serial) return true;
  }
  return false;
}

std::unique_lock<std::recursive_timed_mutex> OperationFactory::HoldWithin(
    std::chrono::milliseconds limit) const {
  // The timed constructor waits up to `limit` for the lock; owns_lock() is false when the factory
  // stayed busy. Because the mutex is recursive, the holder's own calls into the factory re-enter
  // it at once.
  return std::unique_lock<std::recursive_timed_mutex>(busy_, limit);
}

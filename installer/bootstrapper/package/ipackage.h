#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "installer/bootstrapper/foundation/system/system_mutex.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"

// Progress of one file: called once with 0 and the file's size before the data, then after every block
// with that block's byte count (an increment). Returning false asks for a cancel where the caller honours
// it (extraction does, adding does not). May be null. The name is UTF-8.
using PackageProgressCallback = bool (*)(void* context, const char* name, uint64_t bytes, uint64_t total);

// A source of packaged files: a package file or a plain folder. Every operation runs under the object's
// lock.
class IPackage {
 public:
  IPackage();
  virtual ~IPackage();
  IPackage(const IPackage&) = delete;
  IPackage& operator=(const IPackage&) = delete;

  // Copies the named file into `outputFd`.
  virtual void GetFile(const char* name, int outputFd, PackageProgressCallback callback, void* context) = 0;
  // The names held, comma-separated, in no defined order.
  virtual CDelimitedList GetAllFilenames() = 0;
  virtual uint64_t GetFileSize(const char* name) = 0;
  virtual bool FileExists(const char* name) = 0;

  // The same names as GetAllFilenames, one item each (names may hold the list's separator).
  virtual std::vector<std::string> ListFilenames() = 0;

 protected:
  CNamedMutex lock_;
};

#pragma once

// The interface of a package: its entries, their extraction and writing.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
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

  // A file `create` has just made for an entry, open for writing.
  struct ExtractionOutput {
    std::string path;
    int fd = -1;
  };
  // Extracts the named entries in groups small enough to stay within the open-file limit, each group through
  // ExtractGroup. `create` makes each entry's output file (or throws). When a group fails or is cancelled,
  // `discard` (if set) hears each entry's name before the files its `create` calls made are closed and
  // removed, and the error goes on; the groups finished before it stay, and `kept` (if set) hears each
  // entry's name of a group once the group is finished. Every output is closed however the call ends.
  // (ReplacingOutputs makes outputs that leave the files they replace as they were until `kept`.)
  void ExtractInGroups(const std::vector<std::string>& names,
                       const std::function<ExtractionOutput(const std::string& name)>& create,
                       const std::function<void(const std::string& name)>& discard,
                       PackageProgressCallback callback, void* context,
                       const std::function<void(const std::string& name)>& kept = nullptr);

 protected:
  // Writes each entry (name, output) of one group into its output from offset 0, or throws (a cancel from
  // the callback too: id 29). By default one entry after the other through GetFile.
  virtual void ExtractGroup(const std::vector<std::pair<std::string, int>>& outputs,
                            PackageProgressCallback callback, void* context);

  CNamedMutex lock_;
};

#pragma once

// A plain folder read as a package: its files are the regular files directly inside it, found by name
// without regard to case.

#include <string>
#include <vector>

#include "installer/bootstrapper/package/ipackage.h"

class CFolderPackage : public IPackage {
 public:
  CFolderPackage();
  ~CFolderPackage() override;

  // Raises id 2 ("folder", "CFolderPackage::SetFolder") unless the path names an existing folder.
  void SetFolder(const std::string& path);
  const std::string& GetFolder() const { return folder_; }

  // Copies from the output's current position; neither rewinds it nor checks the size.
  void GetFile(const char* name, int outputFd, PackageProgressCallback callback, void* context) override;
  CDelimitedList GetAllFilenames() override;
  std::vector<std::string> ListFilenames() override;
  uint64_t GetFileSize(const char* name) override;
  bool FileExists(const char* name) override;

 private:
  // The folder's file for a name: the file of exactly that name, else the one whose name matches without
  // regard to case (names reach us lower-cased from the package manager, as package entries are), the
  // first in byte order when several do.
  std::string PathOf(const char* name) const;
  std::string folder_;
};

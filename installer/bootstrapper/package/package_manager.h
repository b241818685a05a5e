#pragma once

// The run's packages, its output folder and the files extracted into it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/run/package_manager_interface.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/package/ipackage.h"

// The one way to the content of the run's packages: an ordered list of package files and folders, an
// output folder, and the files already extracted into it (each extracted once per run).
class CPackageManager : public IPackageManager {
 public:
  using ExtractionNotification = void (*)(CPackageManager* manager, const std::string& name,
                                          const std::string& target);

  CPackageManager();
  ~CPackageManager() override;

  // Registers a package once per path (case ignored): a folder as a folder package, a file as a package
  // file opened read-only. A path that is neither is logged and not registered.
  void AddPackage(const std::string& path);
  void SetOutputDirectory(const std::string& path);
  // Uses a folder the caller has just created for this run as the output folder; Cleanup removes it. With
  // `folder` (an O_PATH descriptor the manager then owns) the folder as the caller made it.
  void AdoptOutputDirectory(const std::string& path, int folder = -1);
  std::string GetOutputDirectory() const;

  // Extracts the file once into the output folder and returns its path.
  std::string GetFile(const std::string& name, PackageProgressCallback callback, void* context);
  uint64_t GetFileSize(const std::string& name);
  bool FileExists(const std::string& name);
  // Lower-cased names, sorted, without repeats.
  CDelimitedList GetAllFilenames();
  std::vector<std::string> ListAllFilenames();
  // Names the expression matches (case ignored), in descending order; empty for a bad expression.
  CDelimitedList GetMatchingFilenames(const std::string& expression);
  std::vector<std::string> ListMatchingFilenames(const std::string& expression);
  // Registers the package and extracts every file it holds.
  void ExtractPackage(const std::string& path, PackageProgressCallback callback, void* context);
  void Cleanup() override;

  // The package registered under that path (case ignored); null when none.
  IPackage* FindPackage(const std::string& path);

  static void OnFileExtracted(CPackageManager* manager, const std::string& name, const std::string& target);

 private:
  // Where `name` goes in the output folder, with a stale file or link of that name removed.
  std::string PrepareTarget(const std::string& name);
  // Checks the space, records the target in the extracted map and creates it.
  int CreateTarget(const std::string& name, const std::string& target, uint64_t size);
  // Removes the file CreateTarget made at `target`, inside its folder as the walk that refuses another
  // user's link in a shared folder reaches it, and only while the name still holds that file. False (errno
  // set) when it stays.
  bool RemoveMadeFile(const std::string& target);
  // `target`, a path in the output folder, as reached through the folder as opened when it was set: every
  // file is made and removed there, whatever the folder's name leads to meanwhile.
  std::string InFolder(const std::string& target) const;
  // Takes `folder` (-1: none) as the output folder's descriptor, closing the one held before.
  void HoldFolder(int folder);

  std::vector<std::pair<std::string, std::unique_ptr<IPackage>>> packages_;
  std::map<std::string, std::string> extracted_;
  // Each file CreateTarget made (device and inode), by its path: what RemoveMadeFile may remove.
  std::map<std::string, std::pair<dev_t, ino_t>> made_;
  // The topmost folder SetOutputDirectory had to create, and that folder as made; Cleanup removes this one
  // and nothing else (nothing when it could not tell which folder it made).
  std::string createdDirectory_;
  std::optional<CFilePath::FolderMade> createdFolder_;
  int outputFd_ = -1;
  // The output folder as opened when it was set (-1 when it could not be opened).
  int folder_ = -1;
  ExtractionNotification notification_;
  std::string outputDirectory_;
  mutable CNamedMutex lock_;
};

// ECMAScript form of an expression written for the installer's scripts: the class abbreviations \a \b \c
// \d \h \n \q \w \z become their sets and { } match groups become ( ).
std::string TranslateScriptExpression(const std::string& expression);

#pragma once

#include <memory>
#include <string>

#include "installer/bootstrapper/foundation/bootstrapper_command.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/ui/splash.h"

namespace platform::system {
class ReplacingFile;
}

// /p: builds an installer program carrying a package of the files the configuration's sections
// "Manifest.zip" (compressed) and "Manifest.raw" (stored) name.
class CPackCmd : public IBootstrapperCommand {
 public:
  CPackCmd();
  ~CPackCmd() override;
  void Do() override;
  // Deletes an output that was started but not finished.
  void Rollback() override;

  const std::string& GetOutputPath() const { return outputFile_; }

 protected:
  void MergeCommandLineOverridesWithConfigDB();
  std::string GetOutputFile();
  void PrepareOutputFile(const std::string& basePath);
  void PackSection(const std::string& section);
  void ShowPackingFile(const std::string& path);

 private:
  void OpenWorkingCopy();
  void RemoveWorkingCopy();
  // With /X onto an existing output, the package is built in a private copy beside it that replaces it
  // only once complete, so a failed or killed run leaves the output as it found it.
  void StageExistingOutput();
  void CommitStagedOutput();
  // Drops the unfinished copy (when there is one) and what a signal would have removed.
  void DiscardStagedOutput();

  CBzipPackage output_;
  std::string outputFile_;
  std::string workingCopy_;
  CSplash splash_;
  bool started_ = false;
  bool done_ = false;
  // The private folder (mkdtemp) that holds the working copy of the configuration.
  std::string workingFolder_;
  // The staged copy being packed (none when packing in place), ".pack-XXXXXX-<output name>" beside the
  // file it replaces (the one the output's link names).
  std::unique_ptr<platform::system::ReplacingFile> staged_;
};

#pragma once

// The /p command: packs the files a configuration names.

#include <functional>
#include <memory>
#include <string>

#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/ui/splash.h"
#include "platform/system/file_io.h"

// /p: builds an installer program carrying a package of the files the configuration's sections
// "Manifest.zip" (compressed) and "Manifest.raw" (stored) name.
class CPackCmd : public IBootstrapperCommand {
 public:
  CPackCmd();
  ~CPackCmd() override;
  void Do() override;
  // Removes the unfinished copy of the output; the output stays as it was.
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
  // Does `work`, which writes files in the working folder, where a stop cannot come in between: a stop
  // either comes first (the pack ends here) or removes the folder with what `work` made in it.
  void InWorkingFolder(const std::function<void()>& work);
  // The package is built in a private copy beside the output's name as given (`target`) that
  // replaces it only once complete, so a failed, stopped or killed run never leaves a half-made package
  // under the output's name and leaves an existing output as it found it. The copy starts as `source`
  // (the base program, or the existing output with /X), or empty. The existing output (`source` is
  // `target`) is read only where the walk to it follows no link of another user in a shared folder.
  void StageOutput(const std::string& target, const std::string& source);
  void CommitStagedOutput();
  // Drops the unfinished copy (when there is one) and what a signal would have removed.
  void DiscardStagedOutput();
  // The pack's working files are gone: signals and exits are ordinary again.
  void endRun();

  CBzipPackage output_;
  std::string outputFile_;
  std::string workingCopy_;
  CSplash splash_;
  bool started_ = false;
  bool done_ = false;
  bool inProgress_ = false;
  // The private folder (mkdtemp) that holds the working copy of the configuration.
  std::string workingFolder_;
  // The staged copy being packed (none when packing in place), ".pack-XXXXXX-<output name>" beside the
  // output's name.
  std::unique_ptr<platform::system::ReplacingFile> staged_;
  // The live-pack lock on the working folder, held until it is removed; the staged copy's is taken on
  // its own descriptor and goes with it.
  platform::system::FileLock workingLock_;
  // The temporary folder as opened at the start, and the working folder made in it (-1 when none).
  int tempFolder_ = -1;
  int workingFolderFd_ = -1;
};

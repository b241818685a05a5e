// The extraction work of /e: every packaged file into the folder, beside a copy of the program without
// its package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "installer/bootstrapper/commands/unpack_cmd.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/package/package_format.h"
#include "installer/bootstrapper/package/replacing_outputs.h"
#include "installer/bootstrapper/ui/splash.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/scope_guard.h"

namespace sys = platform::system;

namespace {

// True when `file` and the entry `name` of the open folder `folder` are one file.
bool sameFile(const std::string& file, int folder, const std::string& name) {
  struct stat sa, sb;
  return ::stat(file.c_str(), &sa) == 0 && ::fstatat(folder, name.c_str(), &sb, 0) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Set when the process is asked to end (SIGINT, SIGTERM, SIGHUP) while it extracts.
std::atomic<bool> g_stopRequested{false};

// A stop cancels the extraction at its next block, so the group in progress takes back its files.
bool goOnUnlessStopped(void*, const char*, uint64_t, uint64_t) {
  return !g_stopRequested.load();
}

}  // namespace

namespace {

// The copy without the package, then every entry into the folder.
void extractPackage(const std::string& packagePath, const std::string& extractionDirectory,
                    std::string& strippedCopy) {
  CLog& log = *CLog::GetInstance();

  CFilePath dir(extractionDirectory);
  // The folder is made and opened by the walk that never follows another user's link in a shared folder;
  // every file below is made, put in place and removed inside that folder as opened, through its
  // descriptor: a folder renamed or swapped for a link meanwhile steers nothing.
  const int dirFd = dir.OpenDirectory(true);
  sys::ScopeGuard closeDir([dirFd] { ::close(dirFd); });
  const std::string opened = sys::descriptorPath(dirFd);
  const auto inFolder = [&](const std::string& name) { return opened + "/" + name; };

  CFilePath copy(dir);
  copy.Append(CFilePath(packagePath).GetFileName());
  strippedCopy = copy;
  const std::string copyName = copy.GetFileName();
  // Each file is written to a temporary beside its target and replaces the target (a link is replaced,
  // never followed) only once its group is finished: a group that is stopped or fails leaves every file
  // that was in the folder as it was. The program copy goes with the first group, as one of its entries
  // would. Until its group is finished a temporary is the run's: a second stop request, which ends the
  // process at once, removes it rather than leaving it written in part.
  ReplacingOutputs outputs(".extract-", MakeRunPath, ForgetRunPath);
  const auto copyFailed = [&] {
    log.Error("Unpack: Failed to create copy of package");
    throw CFatalException(kErrOpenFile, copy, sys::lastError());
  };
  // Copying the package onto itself would strip the only copy of it; a folder or a read-only file of the
  // copy's name is not replaced.
  struct stat st;
  if (sameFile(packagePath, dirFd, copyName)) {
    sys::setLastError(sys::kErrorSharingViolation);
    copyFailed();
  }
  if (::fstatat(dirFd, copyName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(st.st_mode) ||
       (S_ISREG(st.st_mode) && ::faccessat(dirFd, copyName.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0))) {
    sys::setLastError(sys::kErrorAccessDenied);
    copyFailed();
  }
  if (::stat(packagePath.c_str(), &st) != 0) {
    sys::setLastErrorFromErrno();
    copyFailed();
  }
  // The copy may run, but never with its owner's or group's rights, and nobody else may change it.
  mode_t copyMode = (st.st_mode & 07777) | S_IWUSR;
  if (copyMode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) copyMode &= 0755;
  const IPackage::ExtractionOutput copyOutput = outputs.Create(copyName, inFolder(copyName), copyMode, copy);
  sys::ScopeGuard closeCopy([fd = copyOutput.fd] { ::close(fd); });
  // The copy is written, stripped and put in place only as the file made for it, through its descriptor:
  // whatever stands under the temporary's name meanwhile is never opened.
  {
    const int in = CFilePath(packagePath).OpenForReading();
    if (in < 0) copyFailed();
    const int err = CFilePath::CopyData(in, copyOutput.fd);
    ::close(in);
    if (err) {
      errno = err;
      const uint32_t e = sys::setLastErrorFromErrno();
      log.Error("Unpack: Failed to create copy of package");
      throw CFatalException(kErrWrite, copy, e);
    }
  }
  // The package as given is read before its copy is: damage in it is named there, not in the copy.
  CBzipPackage package;
  package.OpenPackage(packagePath, CBzipPackage::kReadOnly);
  const std::string copyDescriptor = outputs.DescriptorPath(copyName);

  std::vector<std::string> names;
  {
    CBzipPackage stripped;
    stripped.OpenPackage(copyDescriptor, CBzipPackage::kReadWriteExisting, copy);
    names = stripped.ListFilenames();
    // One pass, however many entries: the copy is the program without its package.
    stripped.RemoveFiles(names);
    stripped.ClosePackage();
  }
  // A plain package file (`/p OUT /X`) holds no program: stripped of its entries nothing is left, and an
  // empty file named after the package is no program copy anyone wants.
  struct stat copied;
  const bool holdsProgram = ::fstat(copyOutput.fd, &copied) != 0 || copied.st_size > 0;
  if (!holdsProgram) {
    log.Info("Unpack: %s holds no program; no copy of it is written", packagePath.c_str());
    outputs.Discard(copyName);
    strippedCopy.clear();
  }
  // Temporaries that runs of this package killed before their clean-up left: only names this run makes.
  std::vector<std::string> made = names;
  made.push_back(copyName);
  outputs.RemoveStale(dirFd, dir, made);
  // An entry of the copy's own name would replace the program just made; nothing is extracted then.
  if (holdsProgram && std::find(names.begin(), names.end(), copyName) != names.end()) {
    log.Error("Unpack: the entry '%s' has the name of the program copy and would replace it",
              copyName.c_str());
    throw CFatalException(kErrFileExists, copy, sys::kErrorFileExists);
  }

  // Each entry becomes one file directly inside the folder, or nothing at all.
  const auto targetOf = [&](const std::string& name) {
    CFilePath target(dir);
    target.Append(name);
    return target;
  };
  // Entries whose output was made so far, and whether the group written last is being put in place.
  size_t created = 0;
  bool keeping = false;
  const auto stopped = [&] {
    log.Error("Unpack: stopped before the files of the group were put in place: they are taken back");
    throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);
  };
  // The last group's entries, put in place once the package is read to its end.
  std::vector<std::string> lastGroup;
  const auto create = [&](const std::string& name) {
    keeping = false;
    ++created;
    if (!package::isSafeFileName(name)) {
      log.Error("Unpack: refusing the unsafe entry name '%s'", name.c_str());
      throw CFatalException(kErrFileInvalidData, name, sys::kErrorInvalidName);
    }
    const CFilePath target = targetOf(name);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      errno = EEXIST;  // a folder of the entry's name is never replaced
      throw CFatalException(kErrOpenFile, target, sys::setLastErrorFromErrno());
    }
    return outputs.Create(name, inFolder(name), 0644 & sys::ReplacingFile::defaultMode(), target);
  };
  const auto discard = [&](const std::string& name) { outputs.Discard(name); };
  bool copyKept = !holdsProgram;
  const auto keepCopy = [&] {
    if (!copyKept) outputs.Keep(copyName);
    copyKept = true;
  };
  // A stop reaches the writing only between blocks: a group's files replace theirs only when none came
  // meanwhile. The last group's make the run's result: they are put in place all together or not at all as
  // far as a stop goes, and the run counts as finished only once the last is there, so a success always
  // has every entry in place.
  const auto keep = [&](const std::string& name) {
    if (created == names.size()) {
      lastGroup.push_back(name);
      return;
    }
    if (!keeping && RequestedStopSignal() != 0) stopped();
    keeping = true;
    keepCopy();
    outputs.Keep(name);
  };
  package.ExtractInGroups(names, create, discard, &goOnUnlessStopped, nullptr, keep);
  const bool finished = FinishRun(dir, [&] {
    keepCopy();
    for (const std::string& name : lastGroup) outputs.Keep(name);
  });
  if (!finished) stopped();
  package.ClosePackage();
}

}  // namespace

void CUnpackCmd::Do() {
  CAppState* state = CAppState::GetInstance();
  CSplash splash(state->silent.load(), state->uiWindow.load(), state->instance.load());
  splash.SetText("Extracting package contents...");
  splash.Show();
  // A signal stops the extraction instead of ending the process in the middle of a group, whose files
  // would stay written in part; the process then ends by that signal.
  g_stopRequested = false;
  BeginRunInProgress(
      "",
      [](int) -> std::string {
        g_stopRequested = true;
        return "the files of the group being extracted are taken back";
      },
      "the files of the group being extracted");
  platform::system::ScopeGuard endRun([] { EndRunInProgress(); });
  // A package that is not there is named as the user gave it, before the folder is made.
  RequirePackage();
  RequireDescriptorPaths();
  // On an error the splash closes as it goes out of scope.
  extractPackage(packagePath, extractionDirectory_, strippedCopy_);
  splash.Close();
}

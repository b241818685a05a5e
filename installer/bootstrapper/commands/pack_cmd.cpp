// /p: packing files into a package in a working folder; the output is replaced only when whole.
#include "installer/bootstrapper/commands/pack_cmd.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/config/configuration_file.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/messages/string_table.h"
#include "installer/bootstrapper/foundation/messages/user_message.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "installer/bootstrapper/package/replacing_outputs.h"
#include "installer/bootstrapper/package/resource.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"

namespace sys = platform::system;

namespace {

CConfigurationFile& configuration() {
  CConfigurationFile* c = CAppState::GetInstance()->configuration.load();
  if (!c) throw CFatalException(kErrConfiguration, sys::kErrorInvalidFunction);
  return *c;
}

bool samePath(const std::string& a, const std::string& b) {
  if (platform::text::equalsIgnoreCase(a, b)) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// "kvpack.XXXXXX", the folder of the configuration's working copy (OpenWorkingCopy), as mkdtemp fills it in.
constexpr char kWorkingFolderStem[] = "kvpack.";
bool isWorkingFolderName(std::string_view name) {
  constexpr std::string_view prefix = kWorkingFolderStem;
  return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix &&
         sys::isTemplateFill(name.substr(prefix.size()));
}

// Working files of packs that were killed before their clean-up were removed from `folder`, `n` of them.
void logRemovedStale(int n, const std::string& folder) {
  if (n > 0)
    CLog::GetInstance()->Info(
        "CPackCmd: removed %d working file(s) of earlier packs that did not finish in %s", n, folder.c_str());
}

}  // namespace

IBootstrapperCommand* CreatePackCommand() {
  return new CPackCmd();
}

CPackCmd::CPackCmd()
    : splash_(CAppState::GetInstance()->silent.load(), CAppState::GetInstance()->uiWindow.load(),
              CAppState::GetInstance()->instance.load()) {}

CPackCmd::~CPackCmd() {
  RemoveWorkingCopy();
  DiscardStagedOutput();
  endRun();
  if (tempFolder_ >= 0) ::close(tempFolder_);
}

void CPackCmd::endRun() {
  if (inProgress_) EndRunInProgress();
  inProgress_ = false;
}

void CPackCmd::OpenWorkingCopy() {
  // The working copy is private to this run: a fresh 0700 folder, removed at the end. A /T folder gets the
  // check an ordinary run's gets: one that other users may change is refused.
  if (IBootstrapperCommand::CommandLine().HasOption(Options::Temp) && OthersMayTamperWith(tempDirectory)) {
    CLog::GetInstance()->Error("CPackCmd: '%s' may be changed by other users", tempDirectory.c_str());
    throw CFatalException(kErrInvalidTempDir, tempDirectory, sys::kErrorAccessDenied);
  }
  // The temporary folder is opened once, by the walk under the shared-folder rule (another user's link on
  // the way is refused by name); the working folder and everything in it are made, written and removed
  // inside it as opened, whatever its name leads to meanwhile.
  tempFolder_ = CFilePath(tempDirectory).OpenDirectory(false);
  logRemovedStale(sys::removeStaleOwnEntries(tempFolder_, sys::LeftoverKind::Folder, isWorkingFolderName),
                  tempDirectory);
  // A signal ends the pack at once; its working files go with it, and nothing stands under the output's
  // name before the package is complete.
  BeginRunInProgress(
      std::string(),
      [](int signal) -> std::string {
        EndProcessDuringRun("signal " + std::to_string(signal) + " during the pack", signal);
      },
      "the pack's working files");
  inProgress_ = true;
  std::string name;
  int error = 0;
  const bool made = MakeRunPath([&] {
    error = sys::makeLiveFolder(tempFolder_, kWorkingFolderStem, name, workingFolderFd_, workingLock_);
    return error ? std::string() : sys::descriptorPath(tempFolder_) + "/" + name;
  });
  if (!made) throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);  // the pack is ending
  if (error) {
    errno = error;
    throw CFatalException(kErrOpenFile, CFilePath(tempDirectory) + "/" + kWorkingFolderStem + "XXXXXX",
                          sys::setLastErrorFromErrno());
  }
  workingFolder_ = sys::descriptorPath(tempFolder_) + "/" + name;
  CFilePath copy(sys::descriptorPath(workingFolderFd_));
  copy.Append(CFilePath(configurationFile).GetFileName());
  workingCopy_ = copy;
  InWorkingFolder([&] {
    if (CFilePath(configurationFile).CopyTo(workingCopy_, false))
      CFilePath(workingCopy_).SetAttributes(CFilePath::kAttributeNormal);
    CConfigurationFile& cfg = configuration();
    cfg.GetIniFile().Open(workingCopy_);
    // Each value written replaces the working copy through a new file beside it.
    cfg.InitBuiltInVariables();
  });
}

void CPackCmd::InWorkingFolder(const std::function<void()>& work) {
  if (!WorkInRunPath(work)) throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);  // ending
}

void CPackCmd::RemoveWorkingCopy() {
  if (workingFolder_.empty()) return;
  if (CConfigurationFile* c = CAppState::GetInstance()->configuration.load();
      c && c->GetIniFile().GetPath() == workingCopy_)
    c->GetIniFile().Close();
  CFilePath(workingFolder_).DeleteDirectory(3);
  workingLock_ = sys::FileLock();
  ForgetRunPath(workingFolder_);
  workingFolder_.clear();
  // Its path reached the folders through these descriptors: closed only once nothing names them any more.
  ::close(workingFolderFd_);
  workingFolderFd_ = -1;
}

void CPackCmd::MergeCommandLineOverridesWithConfigDB() {
  const std::string overrides = IBootstrapperCommand::CommandLine().GetOptionValue(Options::Var);
  std::vector<std::pair<std::string, std::string>> items;
  std::string shown;
  CDelimitedListReader reader(overrides);
  for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
    item = Unquote(item);
    if (item.empty()) continue;
    const std::string key = SplitLeft(item, '=');
    const std::string value = SplitRight(item, '=');
    WarnIfSeveralEquals("CPackCmd::MergeCommandLineOverridesWithConfigDB", key, item);
    items.emplace_back(key, value);
    // /z values may hold passwords under any key name, so none of them reaches the log.
    shown += (shown.empty() ? "" : ",") + key + "=" + std::string(kMaskedValue);
  }
  CLog::GetInstance()->Info(
      "CPackCmd::MergeCommandLineOverridesWithConfigDB: Merging command line overrides with Configuration "
      "Database, overrides: '%s'",
      shown.c_str());
  CConfigurationFile& cfg = configuration();
  // Stored as secrets: neither the setting nor any later look-up of these keys logs their values. Each one
  // written into the working copy replaces it through a new file in the working folder; a stop waits for one
  // write at most.
  for (const auto& [key, value] : items) {
    InWorkingFolder([&] {
      if (!key.empty() && key.find(':') != std::string::npos)
        cfg.SetIn(SplitLeft(key, ':'), SplitRight(key, ':'), value, true);
      else
        cfg.SetIn(CConfigurationFile::kDataStore, key, value, true);
    });
  }
}

std::string CPackCmd::GetOutputFile() {
  std::string output = "Setup.exe";
  const CCommandLine& cl = IBootstrapperCommand::CommandLine();
  if (cl.HasOption(Options::Pack) && !Unquote(cl.GetOptionValue(Options::Pack)).empty()) {
    output = GetPathArgument(Options::Pack, "");
    if (CFilePath(output).IsDirectory()) {
      CFilePath p(output);
      p.Append("Setup.exe");
      output = p;
    }
  }
  CFilePath full(output);
  if (!full.MakeFullPath()) {
    CLog::GetInstance()->Error("Pack: invalid output file '%s'", output.c_str());
    throw CFatalException(kErrFileNotInPackage, output, sys::kErrorFileNotFound);
  }
  if (full.Exists() && !full.IsDirectory() && !full.IsRegularFile()) {
    // A pipe, a device or a socket is never written as a package.
    CLog::GetInstance()->Error("Pack: invalid output file '%s'", output.c_str());
    throw CFatalException(kErrAccess, full, sys::kErrorFileInvalid);
  }
  if (full.Exists() && (full.IsDirectory() || !full.IsWritable())) {
    // A folder, or an output that may not be written (a read-only file system, no right, no write
    // permission), is an invalid output as a malformed name is; the system's words say why.
    const int err = full.IsDirectory() ? EISDIR : ::access(full.c_str(), W_OK) != 0 ? errno : EACCES;
    const std::string reason = std::strerror(err);
    CLog::GetInstance()->Error("Pack: invalid output file '%s': %s", output.c_str(), reason.c_str());
    throw CFatalException(kErrFileNotInPackage, full + " (" + reason + ")", sys::errorFromErrno(err));
  }
  return full;
}

void CPackCmd::PrepareOutputFile(const std::string& basePath) {
  CLog& log = *CLog::GetInstance();
  outputFile_ = GetOutputFile();
  // The package is built in a copy beside the output's name as given and renamed onto that name: a link
  // standing there is replaced, and the file it leads to stays as it was.
  const std::string& target = outputFile_;
  log.Write(kLogNotice, "CPackCmd::PrepareOutputFile: Base File: %s, Output File: %s", basePath.c_str(),
            outputFile_.c_str());
  if (!basePath.empty() && samePath(basePath, outputFile_)) {
    log.Error("CPackCmd::PrepareOutputFile: the base and destination files are the same");
    throw CFatalException(kErrFileExists, outputFile_, sys::kErrorAlreadyExists);
  }
  const CCommandLine& cl = IBootstrapperCommand::CommandLine();
  if (basePath.empty() || cl.HasOption(Options::NoBase)) {
    // Packing onto the existing output, if there is one.
    StageOutput(target, CFilePath(target).Exists() ? target : std::string());
    return;
  }

  CFilePath folder(CFilePath(target).GetDirectory());
  if (!folder.empty() && !folder.Exists()) folder.CreateDirectories();
  StageOutput(target, basePath);

  // The resources are written into the copy through its own descriptor's path: only the file made as the
  // copy, whatever its name has become meanwhile.
  const std::u16string output16 = platform::text::utf8ToUtf16(staged_->descriptorPath());
  CResource updater;
  // Only a value is written: an option given without one would blank out the base's version strings.
  const std::u16string version =
      platform::text::utf8ToUtf16(StripQuotes(cl.GetOptionValue(Options::ProductVersion)));
  const std::u16string name =
      platform::text::utf8ToUtf16(StripQuotes(cl.GetOptionValue(Options::ProductName)));
  if (!version.empty()) {
    for (bool fixed : {false, true}) {
      CResource::VersionValue v{fixed, version.c_str()};
      if (const uint32_t rc =
              updater.UpdateFileResource(CResource::kTypeVersion, output16.c_str(), u"ProductVersion", &v))
        log.Error("CPackCmd::PrepareOutputFile: Failed to write ProductVersion err=%d", int(rc));
    }
  }
  if (!name.empty()) {
    CResource::VersionValue v{false, name.c_str()};
    if (const uint32_t rc =
            updater.UpdateFileResource(CResource::kTypeVersion, output16.c_str(), u"ProductName", &v))
      log.Error("CPackCmd::PrepareOutputFile: Failed to write ProductName err=%d", int(rc));
  }
}

void CPackCmd::StageOutput(const std::string& target, const std::string& source) {
  CLog& log = *CLog::GetInstance();
  // The existing output is reached only under the shared-folder rule: a link another user left in a shared
  // folder, at its name or on the way, is refused by name and stays as it is.
  std::string refused;
  const int in =
      source.empty() ? -1 : CFilePath(source).OpenForReading(source == target ? &refused : nullptr);
  if (!refused.empty()) CFilePath::RefuseLink(refused);
  sys::ScopeGuard closeIn([in] {
    if (in >= 0) ::close(in);
  });
  struct stat st {};
  const bool readable = in >= 0 && ::fstat(in, &st) == 0;
  // The copy keeps the output's name at its end, so it is read as the same kind of file (program or plain
  // package); it stays private (0600) until it replaces the output, which then gets the source's mode.
  // Made under the ending's lock: an ending in the middle of the pack either comes first (nothing is made)
  // or finds the copy in its list, never a copy it does not know of.
  const mode_t mode = readable ? st.st_mode & 0777 : sys::ReplacingFile::defaultMode();
  const bool made = MakeRunPath([&] {
    staged_ = std::make_unique<sys::ReplacingFile>(target, mode, ".pack-");
    return staged_->ok() ? staged_->temporaryPath() : std::string();
  });
  if (!made) throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);  // the pack is ending
  if (!staged_->ok()) {
    const std::unique_ptr<sys::ReplacingFile> unmade = std::move(staged_);
    log.Error("CPackCmd::PrepareOutputFile: Failed to create a working copy of the output beside it");
    RaiseUnmadeFile(*unmade, outputFile_);
  }
  // Copies that packs of this output killed before their clean-up left beside it; this one is live.
  logRemovedStale(staged_->removeStaleTemporaries(), CFilePath(target).GetDirectory());
  const int out = staged_->fd();
  int err = source.empty() || readable ? 0 : EINVAL;
  if (!err && in >= 0) err = CFilePath::CopyData(in, out);
  closeIn.runNow();
  if (err) {
    errno = err;
    const uint32_t e = sys::setLastErrorFromErrno();
    log.Error("CPackCmd::PrepareOutputFile: Failed to copy '%s' to the output file '%s'", source.c_str(),
              outputFile_.c_str());
    // A source that could be read failed on the way into the output (a full disk, say): the output is named.
    if (!readable && !source.empty()) throw CFatalException(kErrOpenFile, source, e);
    throw CFatalException(kErrWrite, outputFile_, e);
  }
}

void CPackCmd::CommitStagedOutput() {
  if (!staged_) return;
  // A pack asked to stop leaves the output as it was, however late its ending gets to run.
  bool committed = false;
  if (!FinishRunPath(staged_->temporaryPath(), [&] { return committed = staged_->commit(); }))
    throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);  // the pack is ending
  if (!committed) {
    errno = staged_->errorNumber();
    const uint32_t e = sys::setLastErrorFromErrno();
    CLog::GetInstance()->Error("CPackCmd::Do: Failed to replace '%s' with the new package",
                               outputFile_.c_str());
    throw CFatalException(kErrWrite, outputFile_, e);
  }
  DiscardStagedOutput();
}

void CPackCmd::DiscardStagedOutput() {
  if (!staged_) return;
  const std::string path = staged_->temporaryPath();
  staged_.reset();  // removes the copy (its lock with it) unless it replaced the output
  ForgetRunPath(path);
}

void CPackCmd::ShowPackingFile(const std::string& path) {
  splash_.SetText(LoadLocalizedString(kStrPacking, CAppState::GetInstance()->languageId.load()) + "\n" +
                  path);
}

void CPackCmd::PackSection(const std::string& section) {
  CLog& log = *CLog::GetInstance();
  CConfigurationFile& cfg = configuration();
  std::vector<std::string> paths;
  bool missing = false;
  std::string missingKey, missingPath;
  {
    // Nothing writes the configuration while the manifest is resolved, so each section it needs is read
    // once: a look-up per key that read the file again made large manifests quadratic.
    CConfigurationFile::Snapshot snapshot(cfg);
    for (const auto& entry : snapshot.Entries(section)) {
      // A quoted key names its file without the quotes; one of nothing but quotes names none.
      const std::string key = StripQuotes(entry.key);
      if (key.empty()) continue;
      std::string path = cfg.GetValueOr(section, key, "");
      if (path.empty()) path = key;
      CFilePath full(path);
      if (!full.MakeFullPath() || !full.IsRegularFile()) {
        missing = true;
        missingKey = key;
        missingPath = path;
        break;
      }
      paths.push_back(full);
    }
  }
  // One stream of blocks for the files before the first missing one keeps every worker busy across file
  // boundaries; each file is still logged in its turn, and the missing one fails after them.
  output_.AddFiles(
      paths, nullptr, nullptr, [this](const std::string& path) { ShowPackingFile(path); },
      [&log](const std::string& path, int result) {
        if (result == CBzipPackage::kDuplicateName) {
          log.Warning(
              "Pack: file %s's filename conflicts with another file in the package, and was not packed",
              path.c_str());
          // The run still succeeds, so whoever packs onto an existing package learns here that the file of
          // that name in the package was kept, not replaced by this one.
          WriteStderrLine(
              CFilePath(CFilePath::GetSystemPath(9)).GetFileName() + ": warning: " + ShownValue(path) +
              " was not packed: the package already holds a file named " +
              ShownValue(platform::text::asciiLower(CFilePath(path).GetFileName())) + ", which is kept");
        }
        log.Info("Pack: packed: %s", path.c_str());
      });
  if (missing) {
    log.Error("Pack: Unable to find file %s, path %s", missingKey.c_str(), missingPath.c_str());
    if (!CFilePath(missingPath).Exists())
      throw CFatalException::NotFound(missingPath, sys::kErrorFileNotFound);
    throw CFatalException(kErrFileNotInPackage, missingPath, sys::kErrorFileNotFound);
  }
}

void CPackCmd::Do() {
  splash_.Show();
  RequireDescriptorPaths();
  OpenWorkingCopy();
  MergeCommandLineOverridesWithConfigDB();
  PrepareOutputFile(packagePath);
  CLog::GetInstance()->Write(kLogNotice, "CPackCmd::Do: Opening output package '%s'", outputFile_.c_str());
  // The copy made for it, through its descriptor (never created here: a copy that an ending removed
  // meanwhile stays removed), named as the output the user gave.
  output_.OpenPackage(staged_->descriptorPath(), CBzipPackage::kReadWriteExisting, outputFile_);
  started_ = true;
  output_.SetCompress(true);
  PackSection("Manifest.zip");
  output_.SetCompress(false);
  PackSection("Manifest.raw");
  output_.ClosePackage();
  CommitStagedOutput();
  done_ = true;
  RemoveWorkingCopy();
  endRun();
  splash_.SetText("Packing...\ncomplete.");
  splash_.Close();
}

void CPackCmd::Rollback() {
  splash_.Close();
  RemoveWorkingCopy();
  if (done_) {
    endRun();
    return;
  }
  if (started_) {
    try {
      output_.ClosePackage();
    } catch (const CFatalException&) {
      // The copy is removed below either way.
    }
  }
  // The output was never touched: only the unfinished copy goes.
  DiscardStagedOutput();
  endRun();
}

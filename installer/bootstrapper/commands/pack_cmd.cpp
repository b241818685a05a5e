#include "installer/bootstrapper/commands/pack_cmd.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "installer/bootstrapper/commands/command_factory.h"
#include "installer/bootstrapper/foundation/app_state.h"
#include "installer/bootstrapper/foundation/config/configuration_file.h"
#include "installer/bootstrapper/foundation/config/delimited_list.h"
#include "installer/bootstrapper/foundation/fatal_exception.h"
#include "installer/bootstrapper/foundation/file_path.h"
#include "installer/bootstrapper/foundation/log.h"
#include "installer/bootstrapper/foundation/string_table.h"
#include "installer/bootstrapper/foundation/text/text_utf16.h"
#include "installer/bootstrapper/foundation/text/value_text.h"
#include "installer/bootstrapper/package/resource.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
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

}  // namespace

IBootstrapperCommand* CreatePackCommand() {
  return new CPackCmd();
}

CPackCmd::CPackCmd()
    : m_splash(CAppState::GetInstance()->silent.load(), CAppState::GetInstance()->uiWindow.load(),
               CAppState::GetInstance()->instance.load()) {}

CPackCmd::~CPackCmd() {
  RemoveWorkingCopy();
  if (!m_stagingFile.empty()) ::unlink(m_stagingFile.c_str());
}

void CPackCmd::OpenWorkingCopy() {
  // The working copy is private to this run: a fresh 0700 folder, removed at the end.
  CFilePath base(tempDirectory);
  base.AddBackslash();
  std::string tmpl = base + "kvpack.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw CFatalException(kErrOpenFile, tmpl, sys::setLastErrorFromErrno());
  m_workingFolder = tmpl;
  CFilePath copy(m_workingFolder);
  copy.Append(CFilePath(configurationFile).GetFileName());
  m_workingCopy = copy;
  if (CFilePath(configurationFile).CopyTo(m_workingCopy, false))
    CFilePath(m_workingCopy).SetAttributes(CFilePath::kAttributeNormal);
  CConfigurationFile& cfg = configuration();
  cfg.GetIniFile().Open(m_workingCopy);
  cfg.InitBuiltInVariables();
}

void CPackCmd::RemoveWorkingCopy() {
  if (m_workingFolder.empty()) return;
  if (CConfigurationFile* c = CAppState::GetInstance()->configuration.load();
      c && c->GetIniFile().GetPath() == m_workingCopy)
    c->GetIniFile().Close();
  CFilePath(m_workingFolder).DeleteDirectory(3);
  m_workingFolder.clear();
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
    items.emplace_back(key, value);
    // /z values may hold passwords under any key name, so none of them reaches the log.
    shown += (shown.empty() ? "" : ",") + key + "=" + kMaskedValue;
  }
  CLog::GetInstance()->Info(
      "CPackCmd::MergeCommandLineOverridesWithConfigDB: Merging command line overrides with Configuration "
      "Database, overrides: '%s'",
      shown.c_str());
  CConfigurationFile& cfg = configuration();
  // Stored as secrets: neither the setting nor any later look-up of these keys logs their values.
  for (const auto& [key, value] : items) {
    if (!key.empty() && key.find(':') != std::string::npos)
      cfg.SetIn(SplitLeft(key, ':'), SplitRight(key, ':'), value, true);
    else
      cfg.SetIn(CConfigurationFile::kDataStore, key, value, true);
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
  if (!full.MakeFullPath() || (full.Exists() && (!full.IsRegularFile() || !full.IsWritable()))) {
    CLog::GetInstance()->Error("Pack: invalid output file '%s'", output.c_str());
    throw CFatalException(kErrFileNotInPackage, output, sys::kErrorFileNotFound);
  }
  return full;
}

void CPackCmd::PrepareOutputFile(const std::string& basePath) {
  CLog& log = *CLog::GetInstance();
  m_outputFile = GetOutputFile();
  log.Write(kLogNotice, "CPackCmd::PrepareOutputFile: Base File: %s, Output File: %s", basePath.c_str(),
            m_outputFile.c_str());
  if (!basePath.empty() && samePath(basePath, m_outputFile)) {
    log.Error("CPackCmd::PrepareOutputFile: the base and destination files are the same");
    throw CFatalException(kErrFileExists, m_outputFile, sys::kErrorAlreadyExists);
  }
  const CCommandLine& cl = IBootstrapperCommand::CommandLine();
  if (basePath.empty() || cl.HasOption(Options::NoBase)) {
    if (CFilePath(m_outputFile).Exists()) StageExistingOutput();
    return;
  }

  CFilePath output(m_outputFile);
  if (output.Exists() && !output.Delete()) {
    log.Error("CPackCmd::PrepareOutputFile: Failed to delete the destination file");
    throw CFatalException(kErrWrite, m_outputFile, sys::lastError());
  }
  CFilePath folder(output.GetDirectory());
  if (!folder.empty() && !folder.Exists()) folder.CreateDirectories();
  if (!CFilePath(basePath).CopyTo(m_outputFile, false)) {
    log.Error("CPackCmd::PrepareOutputFile: Failed to copy the base file to the destination file");
    throw CFatalException(kErrOpenFile, m_outputFile, sys::lastError());
  }
  m_started = true;
  output.SetAttributes(CFilePath::kAttributeNormal);

  const std::u16string output16 = Utf8ToUtf16(m_outputFile);
  CResource updater;
  // Only a value is written: an option given without one would blank out the base's version strings.
  const std::u16string version = Utf8ToUtf16(StripQuotes(cl.GetOptionValue(Options::ProductVersion)));
  const std::u16string name = Utf8ToUtf16(StripQuotes(cl.GetOptionValue(Options::ProductName)));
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

void CPackCmd::StageExistingOutput() {
  CLog& log = *CLog::GetInstance();
  // A link keeps pointing at the package: the file it names is the one replaced.
  char resolved[PATH_MAX];
  m_stagingTarget = ::realpath(m_outputFile.c_str(), resolved) ? std::string(resolved) : m_outputFile;
  const CFilePath target(m_stagingTarget);
  // The copy keeps the output's name at its end, so it is read as the same kind of file (program or
  // plain package).
  std::string staging = target.GetDirectory() + "/.pack-XXXXXX-" + target.GetFileName();
  const int out = ::mkostemps(staging.data(), int(target.GetFileName().size() + 1), O_CLOEXEC);
  if (out < 0) {
    const uint32_t e = sys::setLastErrorFromErrno();
    log.Error("CPackCmd::PrepareOutputFile: Failed to create a working copy of the output beside it");
    throw CFatalException(kErrOpenFile, m_outputFile, e);
  }
  m_stagingFile = staging;
  const int in = target.OpenForReading();
  struct stat st;
  int err = in < 0 || ::fstat(in, &st) != 0 ? EINVAL : 0;
  for (off_t copied = 0; !err;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
      // No kernel copy between these files: copy through a buffer.
      std::vector<char> buffer(size_t(1) << 20);
      for (ssize_t got; (got = sys::readUpTo(in, buffer.data(), buffer.size())) != 0;) {
        if (got < 0 || (err = sys::writeFully(out, buffer.data(), size_t(got))) != 0) {
          if (!err) err = errno;
          break;
        }
      }
      break;
    }
    if (n < 0) err = errno;
    if (n <= 0) break;
    copied += n;
  }
  if (!err && ::fchmod(out, st.st_mode & 0777) != 0) err = errno;
  if (in >= 0) ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    errno = err;
    const uint32_t e = sys::setLastErrorFromErrno();
    log.Error("CPackCmd::PrepareOutputFile: Failed to copy the output file '%s'", m_outputFile.c_str());
    throw CFatalException(kErrOpenFile, m_outputFile, e);
  }
}

void CPackCmd::CommitStagedOutput() {
  if (m_stagingFile.empty()) return;
  const int fd = ::open(m_stagingFile.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(m_stagingFile.c_str(), m_stagingTarget.c_str()) != 0) {
    const uint32_t e = sys::setLastErrorFromErrno();
    CLog::GetInstance()->Error("CPackCmd::Do: Failed to replace '%s' with the new package",
                               m_outputFile.c_str());
    throw CFatalException(kErrWrite, m_outputFile, e);
  }
  m_stagingFile.clear();
  // The rename itself reaches the disk with the folder.
  const int folder =
      ::open(CFilePath(m_stagingTarget).GetDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void CPackCmd::ShowPackingFile(const std::string& path) {
  m_splash.SetText(LoadLocalizedString(kStrPacking, CAppState::GetInstance()->languageId.load()) + "\n" +
                   path);
}

void CPackCmd::PackSection(const std::string& section) {
  CLog& log = *CLog::GetInstance();
  CConfigurationFile& cfg = configuration();
  const CDelimitedList keys = cfg.GetIniFile().GetKeys(section, "");
  CDelimitedListReader reader(keys);
  std::vector<std::string> paths;
  bool missing = false;
  std::string missingKey, missingPath;
  for (std::string item = reader.Begin(); !reader.IsEnd(); item = reader.Next()) {
    const std::string key = StripQuotes(item);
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
  // One stream of blocks for the files before the first missing one keeps every worker busy across file
  // boundaries; each file is still logged in its turn, and the missing one fails after them.
  m_output.AddFiles(
      paths, nullptr, nullptr, [this](const std::string& path) { ShowPackingFile(path); },
      [&log](const std::string& path, int result) {
        if (result == CBzipPackage::kDuplicateName)
          log.Warning(
              "Pack: file %s's filename conflicts with another file in the package, and was not packed",
              path.c_str());
        log.Info("Pack: packed: %s", path.c_str());
      });
  if (missing) {
    log.Error("Pack: Unable to find file %s, path %s", missingKey.c_str(), missingPath.c_str());
    throw CFatalException(kErrFileNotInPackage, missingPath, sys::kErrorFileNotFound);
  }
}

void CPackCmd::Do() {
  m_splash.Show();
  OpenWorkingCopy();
  MergeCommandLineOverridesWithConfigDB();
  PrepareOutputFile(packagePath);
  CLog::GetInstance()->Write(kLogNotice, "CPackCmd::Do: Opening output package '%s'", m_outputFile.c_str());
  m_output.OpenPackage(m_stagingFile.empty() ? m_outputFile : m_stagingFile, CBzipPackage::kReadWrite);
  m_started = true;
  m_output.SetCompress(true);
  PackSection("Manifest.zip");
  m_output.SetCompress(false);
  PackSection("Manifest.raw");
  m_output.ClosePackage();
  CommitStagedOutput();
  m_done = true;
  RemoveWorkingCopy();
  m_splash.SetText("Packing...\ncomplete.");
  m_splash.Close();
}

void CPackCmd::Rollback() {
  m_splash.Close();
  RemoveWorkingCopy();
  if (!m_started || m_done) return;
  try {
    m_output.ClosePackage();
  } catch (const CFatalException&) {
    // The output is deleted below either way.
  }
  if (!m_stagingFile.empty()) {
    // The output was never touched: only the unfinished copy goes.
    ::unlink(m_stagingFile.c_str());
    m_stagingFile.clear();
    return;
  }
  CFilePath(m_outputFile).Delete();
}

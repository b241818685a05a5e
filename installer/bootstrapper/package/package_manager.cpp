// The package manager: the packages of a run, the output folder and each file extracted once when asked for.
#include "installer/bootstrapper/package/package_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/package/folder_package.h"
#include "installer/bootstrapper/package/package_format.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"

namespace sys = platform::system;

namespace {

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The folder open as `fd` as it stands, for removing exactly it later.
std::optional<CFilePath::FolderMade> folderAsMade(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return CFilePath::FolderMade{st.st_dev, st.st_ino};
}

// The folder `path` names, reached as the run reaches its folders, as it stands just after it was made.
std::optional<CFilePath::FolderMade> folderAsMade(const std::string& path) {
  int fd = -1;
  if (sys::openFolder(path, fd) != 0) return std::nullopt;
  const std::optional<CFilePath::FolderMade> made = folderAsMade(fd);
  ::close(fd);
  return made;
}

}  // namespace

std::string TranslateScriptExpression(const std::string& e) {
  std::string out;
  bool inSet = false;
  for (size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '\\' && i + 1 < e.size()) {
      const char n = e[++i];
      const char* set = nullptr;
      if (!inSet) {
        switch (n) {
          case 'a':
            set = "[a-zA-Z0-9]";
            break;
          case 'b':
            set = "[ \\t]";
            break;
          case 'c':
            set = "[a-zA-Z]";
            break;
          case 'd':
            set = "[0-9]";
            break;
          case 'h':
            set = "[0-9a-fA-F]";
            break;
          case 'n':
            set = "(?:\\r|\\r?\\n)";
            break;
          case 'q':
            set = "(?:\"[^\"]*\"|'[^']*')";
            break;
          case 'w':
            set = "[a-zA-Z]+";
            break;
          case 'z':
            set = "[0-9]+";
            break;
          default:
            break;
        }
      }
      if (set) {
        out += set;
      } else {
        out += '\\';
        out += n;
      }
    } else if (inSet) {
      if (c == ']') inSet = false;
      out += c;
    } else if (c == '[') {
      inSet = true;
      out += c;
      // A leading "]" or "^]" belongs to the set.
      if (i + 1 < e.size() && e[i + 1] == '^') out += e[++i];
      if (i + 1 < e.size() && e[i + 1] == ']') out += e[++i];
    } else if (c == '{') {
      out += '(';
    } else if (c == '}') {
      out += ')';
    } else {
      out += c;
    }
  }
  return out;
}

CPackageManager::CPackageManager()
    : notification_(&CPackageManager::OnFileExtracted), outputDirectory_(CFilePath::GetSystemPath(0)) {
  lock_.Create(nullptr, false, nullptr);
}

CPackageManager::~CPackageManager() {
  try {
    Cleanup();
  } catch (...) {
    // Nothing can report from here; Cleanup logs what it could not do.
  }
}

void CPackageManager::OnFileExtracted(CPackageManager* manager, const std::string& name,
                                      const std::string& target) {
  manager->extracted_[package::lowerName(name)] = target;
}

IPackage* CPackageManager::FindPackage(const std::string& path) {
  CNamedMutexLock hold(lock_);
  for (auto& [p, pkg] : packages_)
    if (platform::text::equalsIgnoreCase(p, path)) return pkg.get();
  return nullptr;
}

void CPackageManager::AddPackage(const std::string& path) {
  CNamedMutexLock hold(lock_);
  if (FindPackage(path)) return;
  CFilePath p(path);
  std::unique_ptr<IPackage> pkg;
  if (p.IsDirectory()) {
    auto folder = std::make_unique<CFolderPackage>();
    folder->SetFolder(path);
    pkg = std::move(folder);
  } else if (p.IsRegularFile()) {
    auto file = std::make_unique<CBzipPackage>();
    file->OpenPackage(path, CBzipPackage::kReadOnly);
    pkg = std::move(file);
  } else {
    CLog::GetInstance()->Warning("CPackageManager::AddPackage: %s is neither a package file nor a folder",
                                 path.c_str());
    return;
  }
  packages_.emplace_back(path, std::move(pkg));
}

void CPackageManager::SetOutputDirectory(const std::string& path) {
  CNamedMutexLock hold(lock_);
  CFilePath full(path);
  if (!full.MakeFullPath() || full.IsFile()) {
    CLog::GetInstance()->Error("CPackageManager::SetOutputDirectory: %s is not a valid directory",
                               path.c_str());
    return;
  }
  if (!full.Exists()) {
    // Remember the topmost level this call creates, so clean-up removes exactly what the run made.
    CFilePath top(withoutTrailingSlash(full));
    for (CFilePath parent(withoutTrailingSlash(top.GetDirectory())); parent.size() > 1 && !parent.Exists();
         parent = CFilePath(withoutTrailingSlash(parent.GetDirectory())))
      top = parent;
    full.CreateDirectories();
    createdDirectory_ = top;
    createdFolder_ = folderAsMade(top);
  }
  if (!full.IsWritable()) {
    CLog::GetInstance()->Error(
        "CPackageManager::SetOutputDirectory: %s is read only, and thus not a valid directory", path.c_str());
    return;
  }
  outputDirectory_ = full;
  // Opened once, by the walk that refuses another user's link in a shared folder (a refused link is told
  // when a file is first asked for).
  int folder = -1;
  HoldFolder(sys::openFolder(full, folder) == 0 ? folder : -1);
}

void CPackageManager::AdoptOutputDirectory(const std::string& path, int folder) {
  SetOutputDirectory(path);
  CNamedMutexLock hold(lock_);
  CFilePath full(path);
  if (full.MakeFullPath() && outputDirectory_ == full) {
    createdDirectory_ = withoutTrailingSlash(full);
    if (folder >= 0) {
      createdFolder_ = folderAsMade(folder);
      HoldFolder(folder);
      return;
    }
    createdFolder_ = folderAsMade(createdDirectory_);
  }
  if (folder >= 0) ::close(folder);
}

void CPackageManager::HoldFolder(int folder) {
  if (folder_ >= 0) ::close(folder_);
  folder_ = folder;
}

std::string CPackageManager::InFolder(const std::string& target) const {
  if (folder_ < 0) return target;
  return sys::descriptorPath(folder_) + "/" + CFilePath(target).GetFileName();
}

std::string CPackageManager::GetOutputDirectory() const {
  return outputDirectory_;
}

std::string CPackageManager::PrepareTarget(const std::string& name) {
  // Only the name's file-name part is written, and only as one plain entry of the output folder.
  const std::string leaf = package::fileNamePart(package::lowerName(name));
  if (!package::isSafeFileName(leaf)) {
    CLog::GetInstance()->Error("CPackageManager::GetFile: refusing the unsafe file name '%s'", name.c_str());
    throw CFatalException(kErrFileInvalidData, name, sys::kErrorInvalidName);
  }
  CFilePath target(outputDirectory_);
  target.Append(leaf);
  // What stands at the name is cleared inside the output folder as it was opened when it was set: nothing
  // in a folder a link swapped in since leads to is removed. One that could not be opened then is tried
  // again by the same walk, which tells a refused link.
  if (folder_ < 0) HoldFolder(CFilePath(outputDirectory_).OpenDirectory(false, true));
  const int folder = folder_;
  struct stat st;
  if (folder >= 0 && ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) throw CFatalException(kErrOpenFile, target, sys::kErrorFileInvalid);
    if (::unlinkat(folder, leaf.c_str(), 0) != 0)
      throw CFatalException(kErrOpenFile, target, sys::setLastErrorFromErrno());
    // Another name with the same file-name part was served from the file just removed: asked for again, it
    // is extracted again rather than handed a missing file or this name's content.
    std::erase_if(extracted_, [&](const auto& entry) { return entry.second == target; });
  }
  return target;
}

int CPackageManager::CreateTarget(const std::string& name, const std::string& target, uint64_t size) {
  if (size >= CFilePath(target).GetFreeSpace()) throw CFatalException(kErrDiskSpace, sys::lastError());
  notification_(this, name, target);
  // O_EXCL with O_NOFOLLOW: nothing planted at the target since it was cleared is followed, and the folder
  // is reached under the shared-folder rule.
  std::string refused;
  const int fd = sys::openInFolder(InFolder(target), O_WRONLY | O_CREAT | O_EXCL, 0644, &refused);
  if (fd < 0) {
    const uint32_t e = sys::setLastErrorFromErrno();
    extracted_.erase(package::lowerName(name));
    if (!refused.empty()) CFilePath::RefuseLink(refused);
    throw CFatalException(kErrOpenFile, target, e);
  }
  struct stat st;
  if (::fstat(fd, &st) == 0)
    made_[target] = {st.st_dev, st.st_ino};
  else
    made_.erase(target);
  return fd;
}

bool CPackageManager::RemoveMadeFile(const std::string& target) {
  const auto it = made_.find(target);
  if (it == made_.end()) return true;  // nothing this run made stands there
  const auto [device, inode] = it->second;
  made_.erase(it);
  // A file made read-only since is kept, as a read-only file is never deleted.
  errno = sys::removeFileMade(InFolder(target), device, inode, true);
  return errno == 0;
}

std::string CPackageManager::GetFile(const std::string& name, PackageProgressCallback callback,
                                     void* context) {
  CNamedMutexLock hold(lock_);
  CLog::GetInstance()->Info("CPackageManager::GetFile: %s", name.c_str());
  const std::string key = package::lowerName(name);
  if (auto it = extracted_.find(key); it != extracted_.end()) return it->second;
  const std::string target = PrepareTarget(name);
  for (auto& [path, pkg] : packages_) {
    if (!pkg->FileExists(name.c_str())) continue;
    outputFd_ = CreateTarget(name, target, pkg->GetFileSize(name.c_str()));
    // A failed or cancelled extraction is never served later as a finished file.
    sys::ScopeGuard removePartial([&] {
      RemoveMadeFile(target);
      extracted_.erase(key);
    });
    sys::ScopeGuard closeOutput([this] {
      ::close(outputFd_);
      outputFd_ = -1;
    });
    pkg->GetFile(name.c_str(), outputFd_, callback, context);
    removePartial.dismiss();
    return target;
  }
  throw CFatalException(kErrFileNotInPackage, name, sys::kErrorFileNotFound);
}

uint64_t CPackageManager::GetFileSize(const std::string& name) {
  CNamedMutexLock hold(lock_);
  if (auto it = extracted_.find(name); it != extracted_.end()) {
    struct stat st;
    if (::stat(it->second.c_str(), &st) == 0) return uint64_t(st.st_size);
  }
  for (auto& [path, pkg] : packages_)
    if (pkg->FileExists(name.c_str())) return pkg->GetFileSize(name.c_str());
  return 0;
}

bool CPackageManager::FileExists(const std::string& name) {
  CNamedMutexLock hold(lock_);
  if (extracted_.count(name)) return true;
  for (auto& [path, pkg] : packages_)
    if (pkg->FileExists(name.c_str())) return true;
  return false;
}

std::vector<std::string> CPackageManager::ListAllFilenames() {
  CNamedMutexLock hold(lock_);
  // Sorted by UTF-16 code units, as the names are stored.
  std::map<std::u16string, std::string> sorted;
  auto add = [&](const std::string& n) {
    const std::string lower = package::lowerName(n);
    const std::string rec = package::encodeNameRecord(lower);
    std::u16string key;
    for (size_t i = 4; i + 1 < rec.size(); i += 2)
      key += char16_t(uint8_t(rec[i]) | (uint8_t(rec[i + 1]) << 8));
    sorted.emplace(std::move(key), lower);
  };
  for (const auto& [k, v] : extracted_) add(k);
  for (auto& [path, pkg] : packages_)
    for (const std::string& n : pkg->ListFilenames()) add(n);
  std::vector<std::string> names;
  for (auto& [k, n] : sorted) names.push_back(n);
  return names;
}

CDelimitedList CPackageManager::GetAllFilenames() {
  CDelimitedList list;
  for (const std::string& n : ListAllFilenames()) list.AppendItem(n, ',');
  return list;
}

std::vector<std::string> CPackageManager::ListMatchingFilenames(const std::string& expression) {
  CNamedMutexLock hold(lock_);
  std::regex re;
  try {
    re = std::regex(TranslateScriptExpression(expression), std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error&) {
    CLog::GetInstance()->Warning("CPackageManager::GetMatchingFilenames: bad expression '%s'",
                                 expression.c_str());
    return {};
  }
  std::vector<std::string> matches;
  for (const std::string& n : ListAllFilenames())
    if (std::regex_search(n, re)) matches.insert(matches.begin(), n);
  return matches;
}

CDelimitedList CPackageManager::GetMatchingFilenames(const std::string& expression) {
  CDelimitedList list;
  for (const std::string& n : ListMatchingFilenames(expression)) list.AppendItem(n, ',');
  return list;
}

void CPackageManager::ExtractPackage(const std::string& path, PackageProgressCallback callback,
                                     void* context) {
  CNamedMutexLock hold(lock_);
  AddPackage(path);
  IPackage* pkg = FindPackage(path);
  if (!pkg) throw CFatalException(kErrFileNotInPackage, path, sys::kErrorFileNotFound);
  // Files this package serves are extracted in groups (a package file writes each group as one stream of
  // blocks); the others one by one, as GetFile finds them.
  std::vector<std::string> batch;
  for (const std::string& n : pkg->ListFilenames()) {
    IPackage* first = nullptr;
    for (auto& [p, candidate] : packages_) {
      if (candidate->FileExists(n.c_str())) {
        first = candidate.get();
        break;
      }
    }
    if (first != pkg || extracted_.count(package::lowerName(n)))
      GetFile(n, callback, context);
    else
      batch.push_back(n);
  }
  const auto create = [&](const std::string& name) {
    CLog::GetInstance()->Info("CPackageManager::GetFile: %s", name.c_str());
    const std::string target = PrepareTarget(name);
    return IPackage::ExtractionOutput{InFolder(target),
                                      CreateTarget(name, target, pkg->GetFileSize(name.c_str()))};
  };
  // A file of a failed group is never served later as a finished file.
  const auto discard = [&](const std::string& name) { extracted_.erase(package::lowerName(name)); };
  pkg->ExtractInGroups(batch, create, discard, callback, context);
}

void CPackageManager::Cleanup() {
  CNamedMutexLock hold(lock_);
  if (outputFd_ >= 0) {
    ::close(outputFd_);
    outputFd_ = -1;
  }
  packages_.clear();
  for (const auto& [name, target] : extracted_) {
    if (!RemoveMadeFile(target))
      CLog::GetInstance()->Warning("CPackageManager::Cleanup: could not delete %s", target.c_str());
  }
  extracted_.clear();
  made_.clear();
  const std::string temp = withoutTrailingSlash(CFilePath::GetSystemPath(0));
  if (!createdDirectory_.empty() && withoutTrailingSlash(createdDirectory_) != temp) {
    // Only the folder made: another one put under its name since (the one made moved away) stays.
    if (!createdFolder_ || !CFilePath(createdDirectory_).DeleteDirectory(3, &*createdFolder_))
      CLog::GetInstance()->Warning("CPackageManager::Cleanup: could not remove the folder %s it made",
                                   createdDirectory_.c_str());
    if (withoutTrailingSlash(outputDirectory_).rfind(withoutTrailingSlash(createdDirectory_), 0) == 0)
      outputDirectory_ = CFilePath::GetSystemPath(0);
  }
  createdDirectory_.clear();
  createdFolder_.reset();
  HoldFolder(-1);
}

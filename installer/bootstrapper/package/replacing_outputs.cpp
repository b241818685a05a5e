// Extraction outputs written to temporaries that replace their targets once their group is finished.
#include "installer/bootstrapper/package/replacing_outputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "platform/system/error_codes.h"

namespace sys = platform::system;

void RaiseUnmadeFile(const sys::ReplacingFile& file, const std::string& target) {
  errno = file.errorNumber();
  const uint32_t error = sys::setLastErrorFromErrno();
  CLog::GetInstance()->Error("Cannot make a file in place of '%s': %s", target.c_str(), file.error().c_str());
  if (file.refusedLink()) throw CFatalException(kErrGeneric, file.error(), error);
  throw CFatalException(kErrOpenFile, target, error);
}

ReplacingOutputs::ReplacingOutputs(std::string temporaryPrefix, Own own, Disown disown)
    : prefix_(std::move(temporaryPrefix)), own_(std::move(own)), disown_(std::move(disown)) {}

ReplacingOutputs::~ReplacingOutputs() {
  if (disown_)
    for (const auto& [name, pending] : pending_) disown_(pending.file->temporaryPath());
}

IPackage::ExtractionOutput ReplacingOutputs::Create(const std::string& name, const std::string& target,
                                                    mode_t mode, const std::string& shown) {
  const std::string& named = shown.empty() ? target : shown;
  int fd = -1;
  uint32_t error = 0;
  std::unique_ptr<sys::ReplacingFile> unmade;
  const auto make = [&] {
    auto file = std::make_unique<sys::ReplacingFile>(target, mode, prefix_);
    // The package writes through a descriptor of its own, which it closes; the file keeps its own open
    // until it commits, so the temporary is only ever used as the file it made, marked live until then.
    if (file->ok()) fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      if (!file->ok())
        unmade = std::move(file);  // nothing made: told below with its reason
      else
        error = sys::setLastErrorFromErrno();
      return std::string();
    }
    const std::string temporary = file->temporaryPath();
    pending_[name] = Pending{named, std::move(file)};
    return temporary;
  };
  const bool made = own_ ? own_(make) : (make(), true);
  if (!made) throw CFatalException(kErrUserCancel, sys::kErrorInvalidFunction);  // the owner is ending
  if (unmade) RaiseUnmadeFile(*unmade, named);
  if (fd < 0) throw CFatalException(kErrOpenFile, named, error);
  return {pending_[name].file->temporaryPath(), fd};
}

std::string ReplacingOutputs::DescriptorPath(const std::string& name) const {
  const auto it = pending_.find(name);
  return it == pending_.end() ? std::string() : it->second.file->descriptorPath();
}

int ReplacingOutputs::RemoveStale(int folder, const std::string& shown,
                                  const std::vector<std::string>& names) const {
  // The ends of names a temporary of this prefix has for those targets: anything else of the form stays,
  // whoever made it.
  std::set<std::string, std::less<>> tails;
  for (const std::string& name : names) tails.emplace(sys::temporaryNameTail(prefix_, name));
  const auto isOwnTemporary = [&](std::string_view entry) {
    return sys::isTemporaryName(entry, prefix_) && tails.count(entry.substr(prefix_.size() + 7)) > 0;
  };
  // Private (0600) until they are put in place; a live run holds each one's lock until then.
  const int removed =
      // The folder as it was opened, whatever its name leads to now.
      sys::removeStaleOwnEntries(folder, sys::LeftoverKind::File, isOwnTemporary);
  if (removed)
    CLog::GetInstance()->Info(
        "ReplacingOutputs: removed %d temporary file(s) of earlier runs that did not finish in %s", removed,
        shown.c_str());
  return removed;
}

void ReplacingOutputs::Discard(const std::string& name) {
  const auto it = pending_.find(name);
  if (it == pending_.end()) return;
  if (disown_) disown_(it->second.file->temporaryPath());
  pending_.erase(it);
}

void ReplacingOutputs::Keep(const std::string& name) {
  const auto it = pending_.find(name);
  if (it == pending_.end()) return;
  sys::ReplacingFile& file = *it->second.file;
  if (!file.commit()) {
    errno = file.errorNumber();
    const uint32_t error = sys::setLastErrorFromErrno();
    const std::string target = it->second.target;
    CLog::GetInstance()->Error("ReplacingOutputs::Keep: cannot put '%s' in place: %s", name.c_str(),
                               file.error().c_str());
    Discard(name);
    throw CFatalException(kErrOpenFile, target, error);
  }
  if (disown_) disown_(file.temporaryPath());
  pending_.erase(it);
}

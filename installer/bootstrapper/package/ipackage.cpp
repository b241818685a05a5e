// What every package does the same way: its lock, and extraction in groups that finish whole or not at all.
#include "installer/bootstrapper/package/ipackage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/system/file_io.h"
#include "platform/system/scope_guard.h"

namespace sys = platform::system;

IPackage::IPackage() {
  lock_.Create(nullptr, false, nullptr);
}
IPackage::~IPackage() = default;

void IPackage::ExtractGroup(const std::vector<std::pair<std::string, int>>& outputs,
                            PackageProgressCallback callback, void* context) {
  for (const auto& [name, fd] : outputs) GetFile(name.c_str(), fd, callback, context);
}

void IPackage::ExtractInGroups(const std::vector<std::string>& names,
                               const std::function<ExtractionOutput(const std::string&)>& create,
                               const std::function<void(const std::string&)>& discard,
                               PackageProgressCallback callback, void* context,
                               const std::function<void(const std::string&)>& kept) {
  // Every output of a group is open until the group is written.
  constexpr size_t kGroup = 64;
  for (size_t first = 0; first < names.size(); first += kGroup) {
    const size_t end = std::min(names.size(), first + kGroup);
    // Everything the lists need is allocated before the first file is made, so that every file made is
    // in them when the group is undone.
    std::vector<std::pair<std::string, int>> outputs;
    for (size_t i = first; i < end; ++i) outputs.emplace_back(names[i], -1);
    std::vector<std::string> made;
    made.reserve(outputs.size());
    // Each file as made: only that file is taken back, never one that its name leads to by then.
    std::vector<std::pair<dev_t, ino_t>> identities;
    identities.reserve(outputs.size());
    sys::ScopeGuard removeMade([&] {
      for (size_t i = 0; i < made.size(); ++i) {
        // Disowned first: whoever tracks the file never holds a name that someone else may take meanwhile.
        if (discard) discard(outputs[i].first);
        sys::removeFileMade(made[i], identities[i].first, identities[i].second);
      }
    });
    sys::ScopeGuard closeOutputs([&] {
      for (const auto& [name, fd] : outputs)
        if (fd >= 0) ::close(fd);
    });
    for (auto& [name, fd] : outputs) {
      ExtractionOutput output = create(name);
      fd = output.fd;
      made.push_back(std::move(output.path));
      struct stat st {};
      (void)::fstat(fd, &st);  // a file it cannot tell (no inode 0) is left, never one it did not make
      identities.emplace_back(st.st_dev, st.st_ino);
    }
    ExtractGroup(outputs, callback, context);
    removeMade.dismiss();
    if (kept)
      for (const auto& output : outputs) kept(output.first);
  }
}

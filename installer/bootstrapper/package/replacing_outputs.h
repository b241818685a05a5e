#pragma once

// Extraction outputs that replace their files only once their group is done.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/bootstrapper/package/ipackage.h"
#include "platform/system/file_io.h"

// Raises why `file` could not be made: id 37 with its error() when the walk to its folder refused a link of
// another user in a shared folder (named there), else id 16 with `target` and the reason's error number (no
// right to the folder among them).
[[noreturn]] void RaiseUnmadeFile(const platform::system::ReplacingFile& file, const std::string& target);

// Outputs for IPackage::ExtractInGroups that leave every file in the folder as it was until their group is
// finished: each entry is written to a temporary beside its target ("<prefix>XXXXXX-<name>"), which replaces
// the target (a link is replaced, never followed) only when the group is kept. A group that is taken back
// removes its temporaries, so a file that stood at a target stays byte for byte.
class ReplacingOutputs {
 public:
  // `own` makes a temporary by calling the function it is given (which returns the temporary's path, empty
  // when none was made) and says whether it called it (false: the caller is ending and nothing may be made
  // any more). `disown` hears each temporary's path once it is no longer there to be removed by the owner.
  // Without them the temporaries are this object's alone.
  using Own = std::function<bool(const std::function<std::string()>& make)>;
  using Disown = std::function<void(const std::string& temporary)>;
  explicit ReplacingOutputs(std::string temporaryPrefix, Own own = {}, Disown disown = {});
  // Removes the temporaries still pending.
  ~ReplacingOutputs();
  ReplacingOutputs(const ReplacingOutputs&) = delete;
  ReplacingOutputs& operator=(const ReplacingOutputs&) = delete;

  // `create` of ExtractInGroups: the entry's temporary for `target`; the file gets `mode` once kept. Raises
  // as RaiseUnmadeFile when it cannot be made, 29 when `own` refuses. A writer that opened the folder gives
  // `target` under the folder's descriptor path (platform::system::descriptorPath), so that every file is
  // made in that folder whatever its name leads to meanwhile, and `shown`, the target as the user named it,
  // for messages.
  IPackage::ExtractionOutput Create(const std::string& name, const std::string& target,
                                    mode_t mode = 0644 & platform::system::ReplacingFile::defaultMode(),
                                    const std::string& shown = {});
  // A path that reaches exactly the open temporary of `name` (ReplacingFile::descriptorPath), for a reader
  // that takes a path; valid until the entry is kept or discarded.
  std::string DescriptorPath(const std::string& name) const;
  // Removes, in the folder open as `folder` (named `shown` in the log), the temporaries of this prefix for
  // targets named in `names` that runs killed before their clean-up left: only names such a run could have
  // made, of this user's private files that no live run holds (platform::system::removeStaleOwnEntries).
  // Returns how many went.
  int RemoveStale(int folder, const std::string& shown, const std::vector<std::string>& names) const;
  // `discard`: the entry's temporary goes.
  void Discard(const std::string& name);
  // `kept`: the entry's file takes its place; raises 3 (the target) when it cannot, its temporary gone.
  void Keep(const std::string& name);

 private:
  struct Pending {
    std::string target;
    std::unique_ptr<platform::system::ReplacingFile> file;
  };
  std::string prefix_;
  Own own_;
  Disown disown_;
  std::map<std::string, Pending> pending_;
};

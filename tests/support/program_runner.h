#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProgramOptions {
  std::string workingDirectory;                                  // empty: the caller's
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child on top of ours
  bool asNobody = false;                                         // drop to the user nobody before exec
  // Called on a thread of its own with the child's process id while the child runs (to signal it, say);
  // joined before runProgram returns.
  std::function<void(int pid)> whileRunning;
  // The child's output and error streams are pipes nobody reads: their reading ends are closed at once, as
  // when the program's output goes to a reader that has ended.
  bool closedOutput = false;
  // Above 0: the program runs under this file-size limit (RLIMIT_FSIZE, in bytes), with SIGXFSZ at its
  // default action as a shell leaves it, so a write past the limit ends it unless it sets the signal aside.
  long long fileSizeLimit = 0;
};

struct ProgramRun {
  int exitStatus = -1;  // -1 when the program did not end normally (then `signal` tells why) or never ran
  int signal = 0;
  long maxRssKiB = 0;  // the program's peak resident memory
  std::string out;
  std::string err;
};

// Runs a program (argv[0] is its path; no shell) and collects what it writes.
ProgramRun runProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// A temporary folder under /tmp that every user may read and enter (0755), for the files a child running as
// nobody must reach (the private environment is closed to other users). Removed with its contents.
class ReadableTempDir {
 public:
  ReadableTempDir();
  ~ReadableTempDir();
  ReadableTempDir(const ReadableTempDir&) = delete;
  ReadableTempDir& operator=(const ReadableTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// True when children can be run as nobody (this process is root and the user exists).
bool canRunAsNobody();
// The user id and group id of nobody; false when there is no such user.
bool nobodyIds(unsigned* uid, unsigned* gid);

// Another user's links, as a writer running as root meets them: `folder` is made like /tmp (sticky and
// writable by all, owned by this process or by nobody with `ownedByNobody`), and plantLinkAsNobody makes
// a link at `link` to `target` that belongs to nobody. Both false when this process cannot give files away
// (it is not root, or there is no user nobody): tests skip then.
bool makeSharedFolder(const std::filesystem::path& folder, bool ownedByNobody = false);
bool plantLinkAsNobody(const std::filesystem::path& link, const std::filesystem::path& target);

// The two cases every shared-folder test runs: another user's link (refused) and the folder owner's
// (followed, as the kernel would).
struct SharedFolderLinkCase {
  const char* what;
  bool ownedByNobody;  // the folder's owner planted the link
  bool followed;
};
inline constexpr SharedFolderLinkCase kSharedFolderLinkCases[] = {{"another user's link", false, false},
                                                                  {"the folder owner's link", true, true}};
// For one such case: `victims` made anew as a private folder, and `shared` anew as a shared folder (owned
// by nobody for the folder owner's case) holding at `link` nobody's link to `victims`. false when this
// process cannot give files away.
bool plantSharedFolderLink(const SharedFolderLinkCase& c, const std::filesystem::path& shared,
                           const std::filesystem::path& link, const std::filesystem::path& victims);

}  // namespace testsupport

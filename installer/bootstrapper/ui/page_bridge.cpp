// The page bridge: what the installer page asks by clicking its hidden DEX_* elements. Runs on the GUI
// thread while the page waits for the answer.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <lua.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "installer/bootstrapper/script/lua_environment.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "installer/bootstrapper/script/settings_store.h"
#include "installer/bootstrapper/ui/html_ui.h"
#include "platform/text/text.h"

namespace {

CLog& log() {
  return *CLog::GetInstance();
}

// Names are lowercased before the lookup, so the request's map must hold lowercase keys:
// "RootFolder" is looked up as "rootfolder". A missing attribute reads as an empty string.
std::string attribute(const std::map<std::string, std::string>& attributes, const std::string& name) {
  auto it = attributes.find(platform::text::asciiLower(name));
  return it == attributes.end() ? std::string() : it->second;
}

// /proc/self/mounts escapes blanks and a few other bytes as \ooo.
std::string unescapeMount(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(text[i + 1]) && std::isdigit(text[i + 2]) &&
        std::isdigit(text[i + 3])) {
      // Three octal digits make one byte. "\040" gives 0*64 + 4*8 + 0 = 32, a blank, so
      // "My\040Disk" becomes "My Disk". A backslash without three digits after it is kept as it
      // is.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  // A path that cannot be resolved, such as a device field like "tmpfs", comes back unchanged, so
  // it still works as a key.
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Volume labels by device, from /dev/disk/by-label.
std::map<std::string, std::string> labelsByDevice() {
  std::map<std::string, std::string> labels;
  DIR* dir = ::opendir("/dev/disk/by-label");
  if (!dir) return labels;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Each entry is a link to a device node. Its resolved target is the key, so a lookup must
    // resolve the device the same way.
    labels[realPath("/dev/disk/by-label/" + name)] = unescapeMount(name);
  }
  ::closedir(dir);
  return labels;
}

bool isRemovable(const std::string& device) {
  // /dev/sdb1 -> /sys/class/block/sdb1/../removable, or the disk's own entry.
  const std::string leaf = device.substr(device.find_last_of('/') + 1);
  // The partition's own flag is tried first. The kernel resolves ".." against the link's target,
  // so the second path reaches the parent disk's flag. If neither can be read, the device counts
  // as not removable.
  for (const std::string& candidate :
       {"/sys/class/block/" + leaf + "/removable", "/sys/class/block/" + leaf + "/../removable"}) {
    std::ifstream in(candidate);
    int flag = 0;
    if (in >> flag) return flag == 1;
  }
  return false;
}

// Drive types as the page knows them: 2 removable, 3 fixed, 4 network, 5 optical, 6 RAM; 0 to skip.
int driveType(const std::string& device, const std::string& type) {
  static const std::set<std::string> pseudo = {
      "proc",       "sysfs",    "devtmpfs",  "devpts",          "cgroup",      "cgroup2",
      "securityfs", "debugfs",  "tracefs",   "mqueue",          "hugetlbfs",   "pstore",
      "bpf",        "autofs",   "configfs",  "fusectl",         "binfmt_misc", "rpc_pipefs",
      "nsfs",       "efivarfs", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "ramfs"};
  static const std::set<std::string> network = {"nfs",   "nfs4", "cifs",       "smb3",
                                                "smbfs", "9p",   "fuse.sshfs", "afs"};
  // Order matters: pseudo types are skipped first, so ramfs is never reported as RAM and only
  // tmpfs gets 6.
  if (pseudo.count(type)) return 0;
  if (type == "tmpfs") return 6;
  if (network.count(type)) return 4;
  if (type == "iso9660" || type == "udf") return 5;
  // Only a device node under /dev/ is checked for the removable flag. Any other type not named
  // above counts as fixed.
  if (device.rfind("/dev/", 0) == 0 && isRemovable(realPath(device))) return 2;
  return 3;
}

std::string driveList() {
  const auto labels = labelsByDevice();
  CDelimitedList list;
  std::ifstream mounts("/proc/self/mounts");
  std::set<std::string> seen;
  // Each mount line starts with device, mount point and type. A line with fewer fields is skipped.
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    const int kind = driveType(device, type);
    mountPoint = unescapeMount(mountPoint);
    // The type filter runs before the seen check, so a skipped pseudo mount never claims a mount
    // point. Of several mounts on one point, only the first one listed is reported.
    if (kind == 0 || !seen.insert(mountPoint).second) continue;
    std::string root = mountPoint;
    // Every root ends with a slash: "/media/usb" becomes "/media/usb/", and "/" stays "/".
    if (root.empty() || root.back() != '/') root += '/';
    auto label = labels.find(realPath(unescapeMount(device)));
    // Each mount adds three items (root, type number, label). A device without a label gets a
    // single blank rather than an empty item.
    list.AppendItem(root);
    list.AppendItem(std::to_string(kind));
    list.AppendItem(label == labels.end() || label->second.empty() ? std::string(" ") : label->second);
  }
  return list;
}

std::string folderList(std::string root) {
  CFilePath path(root);
  path.AddBackslash();
  log().Debug("%s: Getting folder list for %s", "CHtmlDialog::GetFolderList", path.c_str());
  // A path that is not a folder yields an empty string. A folder that cannot be opened yields an
  // empty list as well.
  if (!path.IsDirectory()) {
    log().Warning("%s: '%s' is not a directory", "CHtmlDialog::GetFolderList", path.c_str());
    return std::string();
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // stat follows links, so a link to a folder is listed as a folder. An entry that cannot be
      // stat'ed is left out.
      if (::stat((path + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
  }
  // Byte order, so "Zeta" sorts before "alpha".
  std::sort(names.begin(), names.end());
  CDelimitedList list;
  for (const std::string& name : names) list.AppendItem(name);
  log().Info("%s: %s contains the following folders %s", "CHtmlDialog::GetFolderList", path.c_str(),
             list.c_str());
  return list;
}

// Both paths are resolved first, so links and ".." cannot lead outside. The path must be strictly
// longer and go on with a slash: with folder /opt/ui, /opt/ui/page.html is inside, while
// /opt/uix/page.html and /opt/ui itself are not.
bool insideFolder(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string realFolder = realPath(folder);
  const std::string real = realPath(path);
  return real.size() > realFolder.size() && real.compare(0, realFolder.size(), realFolder) == 0 &&
         real[realFolder.size()] == '/';
}

}  // namespace

// Dispatches on the element's id. An unknown id, like a setting save, returns an empty map. The
// output keys keep the case the page reads.
std::map<std::string, std::string> CHtmlUI::HandleBridgeRequest(
    const std::string& id, const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  if (id == "DEX_GetSetting") {
    out["value"] = GetSetting(attribute(in, "key"), attribute(in, "def"));
  } else if (id == "DEX_SaveSetting") {
    SaveSetting(attribute(in, "key"), attribute(in, "value"));
  } else if (id == "DEX_GetDriveList") {
    const std::string list = driveList();
    log().Info("%s: This computer has the following drives available: %s", "CHtmlDialog::GetDriveList",
               list.c_str());
    out["DriveList"] = list;
  } else if (id == "DEX_GetFolderList") {
    out["FolderList"] = folderList(attribute(in, "RootFolder"));
  } else if (id == "DEX_SignalComplete") {
    const std::string exitCode = attribute(in, "exitCode");
    const std::string dataCode = attribute(in, "dataCode");
    log().Warning("%s: Received UI Complete message from JS, with exitCode %s and dataCode %s",
                  "CHtmlDialog::SignalComplete", exitCode.c_str(), dataCode.c_str());
    // Both codes reach the sequence as integers through ToInt.
    OnSequenceComplete(ToInt(exitCode), ToInt(dataCode));
  } else if (id == "DEX_RunCode") {
    const std::string code = attribute(in, "luaCode");
    lua_State* state = GetSequenceState();
    // Page code reaches every Lua library: only our own page, and only while the script waits for it.
    const std::string page = host_ ? host_->currentPath() : std::string();
    // Access is refused when there is no sequence state or the page on show is not under the
    // allowed folder. The page then gets an empty result.
    if (!state || !insideFolder(page, GetAllowedFolder())) {
      log().Warning("CHtmlDialog::RunCode: Access Denied to the Lua Environment for '%s'",
                    ShownValue(code).c_str());
      out["luaResult"] = "";
      return out;
    }
    log().Warning("CHtmlDialog::RunCode: Running the following Lua code '%s'", ShownValue(code).c_str());
    // Held until the branch ends, covering the run, the reading of results and the stack reset.
    CScriptStateLock hold;
    // The stack height before the run. Anything above it belongs to this run.
    const int top = lua_gettop(state);
    CDelimitedList results;
    CDelimitedList shown;  // the results as the log shows them: a secret value stands masked
    try {
      CLuaEnvironment environment(state, false);
      environment.ExecuteString(code);
      // Results are read from the second slot above the saved height onward. Booleans become "1"
      // or "0", text-like values become their text, and any other type is skipped.
      for (int i = top + 2; i <= lua_gettop(state); ++i) {
        const int type = lua_type(state, i);
        std::string item;
        if (type == LUA_TBOOLEAN) {
          item = lua_toboolean(state, i) ? "1" : "0";
        } else if (IsTextLike(state, i)) {
          item = CLuaValue(state, i).ToCString();
        } else {
          continue;
        }
        results.AppendItem(item);
        shown.AppendItem(ShownValue(item));
      }
      log().Info("CHtmlDialog::RunCode: Code executed successfully with the result set: '%s'", shown.c_str());
    } catch (const CFatalException& e) {
      // The page lives on: the error is logged and the page gets no result.
      log().Error("CHtmlDialog::RunCode: the page's code failed with error %d: %s", e.id,
                  ShownValue(e.payloadOne).c_str());
      // Results gathered before the failure are dropped, so the page sees an empty list rather
      // than part of a set.
      results.clear();
    }
    // Restores the height after success and failure alike, so the shared sequence state does not
    // grow with each page call.
    lua_settop(state, top);
    out["luaResult"] = results;
    // "__redraw" defaults to "1". With nothing saved, the first run redraws and then stores "0".
    // Later runs redraw only after something sets it back to "1".
    if (GetSetting("__redraw", "1") == "1") {
      if (host_) host_->redraw();
      SaveSetting("__redraw", "0");
    }
  } else if (id == "DEX_Log") {
    // Page messages are masked like every other logged value.
    log().Info("Javascript: %s", ShownValue(attribute(in, "message")).c_str());
  } else if (id == "DEX_SetWindowTitle") {
    // Shown on the screen as the script's title is: the run's secrets masked.
    if (host_) host_->setWindowTitle(MaskSecretValues(attribute(in, "title")));
  }
  return out;
}

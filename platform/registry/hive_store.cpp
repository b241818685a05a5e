// Hives on disk: the file format, where each hive lives, and loading and storing it under its lock.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/registry/internal/hive.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/system/folders.h"
#include "platform/system/scope_guard.h"
#include "platform/text/text.h"

namespace platform::registry {

using namespace platform::system;
using namespace internal;

namespace {

// ---- file format ------------------------------------------------------------------------------------------

const char kHeader[] = "KVREG 1";
const char kVolatileHeader[] = "KVREGV 1";
const char kPrivateHeader[] = "KVREGP 1";

std::string encode(const std::string& s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '%' || c == '\\' || u == 0x7F) {
      out += '%';
      text::appendHex(out, std::string_view(&c, 1), text::HexLetters::Upper);
    } else {
      out += c;
    }
  }
  return out;
}

bool decode(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int h = text::hexValue(s[i + 1]), l = text::hexValue(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Values are written as hexadecimal text; hives hold texts of a megabyte and more (counter names), and
// every transaction reads and writes the whole hive, so these run straight over the bytes.
void appendHex(std::string& out, const std::vector<uint8_t>& d) {
  text::appendHex(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()),
                  text::HexLetters::Lower);
}

bool fromHex(std::string_view s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  out.resize(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = text::hexValue(s[i]), l = text::hexValue(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out[i / 2] = static_cast<uint8_t>(h * 16 + l);
  }
  return true;
}

std::string encodePath(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += encode(parts[i]);
  }
  return out;
}

// What one file of a hive holds: the persistent keys with their shared values, the volatile keys, or the
// private values of persistent keys.
enum class Part { Persistent, Volatile, Private };

void serializeNode(const Node& n, std::vector<std::string>& path, Part part, std::string& out) {
  const bool wantVolatile = part == Part::Volatile;
  const bool anyPrivate =
      std::any_of(n.values.begin(), n.values.end(), [](const Value& v) { return v.isPrivate; });
  const bool listed = n.isVolatile == wantVolatile && (!path.empty() || part == Part::Persistent) &&
                      (part != Part::Private || anyPrivate);
  if (listed) {
    out += "K ";
    out += encodePath(path);
    out += '\n';
    for (const auto& v : n.values) {
      // The volatile file is private already (the user's runtime folder, 0600).
      if (part == Part::Persistent && v.isPrivate) continue;
      if (part == Part::Private && !v.isPrivate) continue;
      out += "V ";
      out += std::to_string(v.type);
      out += ' ';
      if (v.data.empty()) {
        out += '-';
      } else {
        appendHex(out, v.data);
      }
      out += ' ';
      out += encode(v.name);
      out += '\n';
    }
  }
  for (const auto& c : n.children) {
    // Below a volatile key everything is volatile; the persistent file never holds them.
    if (!wantVolatile && c->isVolatile) continue;
    path.push_back(c->name);
    serializeNode(*c, path, part, out);
    path.pop_back();
  }
}

bool anyPrivate(const Node& n) {
  if (n.isVolatile) return false;
  for (const auto& v : n.values) {
    if (v.isPrivate) return true;
  }
  for (const auto& c : n.children) {
    if (anyPrivate(*c)) return true;
  }
  return false;
}

bool anyVolatile(const Node& n) {
  if (n.isVolatile) return true;
  for (const auto& c : n.children) {
    if (anyVolatile(*c)) return true;
  }
  return false;
}

// Reads records into the tree. Persistent records create missing keys; volatile ones are dropped when their
// persistent parent has gone; private ones when their key has gone. Returns 0, or the number of the first
// line (counted from the first record) that is no record of this format: a writer would lose what it holds.
size_t parseInto(Node& root, std::string_view records, Part part) {
  const bool isVolatile = part == Part::Volatile;
  Node* current = nullptr;
  bool inKey = false;  // a key line came first (`current` is null for a key whose records are dropped)
  size_t number = 0;
  while (!records.empty()) {
    ++number;
    const size_t eol = records.find('\n');
    std::string_view line = records.substr(0, eol);
    // A CR is always written escaped, so one that ends a line is the line end of a Windows tool.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    records.remove_prefix(eol == std::string_view::npos ? records.size() : eol + 1);
    if (line.empty()) continue;  // a blank line an editor left holds nothing
    // The root's key line is "K " alone, and an editor may have taken its blank away.
    if (line == "K") line = "K ";
    if (line.size() >= 2 && line[0] == 'K' && line[1] == ' ') {
      std::vector<std::string> parts;
      std::string enc(line.substr(2)), comp, dec;
      bool ok = true;
      size_t start = 0;
      while (start <= enc.size() && !enc.empty()) {
        size_t end = enc.find('\\', start);
        if (end == std::string::npos) end = enc.size();
        if (!decode(enc.substr(start, end - start), dec) || dec.empty()) {
          ok = false;
          break;
        }
        parts.push_back(dec);
        start = end + 1;
      }
      current = nullptr;
      if (!ok) return number;
      inKey = true;
      Node* n = &root;
      for (size_t i = 0; i < parts.size() && n; ++i) {
        Node* c = child(*n, parts[i]);
        if (!c) {
          if (part == Part::Private || (isVolatile && i + 1 < parts.size() && !n->isVolatile)) {
            n = nullptr;
            break;
          }
          c = addChild(*n, parts[i], isVolatile);
        }
        n = c;
      }
      current = n;
    } else if (inKey && line.size() >= 2 && line[0] == 'V' && line[1] == ' ') {
      // "V <type> <hex, or - when empty> <encoded name>"
      std::string_view fields = line.substr(2);
      auto skipBlanks = [&] {
        while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
      };
      skipBlanks();
      uint32_t type = 0;
      const auto [typeEnd, typeError] = std::from_chars(fields.data(), fields.data() + fields.size(), type);
      if (typeError != std::errc()) return number;
      fields.remove_prefix(static_cast<size_t>(typeEnd - fields.data()));
      skipBlanks();
      const std::string_view hex = fields.substr(0, fields.find(' '));
      fields.remove_prefix(hex.size());
      if (!fields.empty()) fields.remove_prefix(1);
      std::string name;
      Value v;
      if (!fromHex(hex == "-" ? std::string_view() : hex, v.data) || !decode(std::string(fields), name))
        return number;
      if (!current) continue;
      v.type = type;
      v.name = name;
      v.isPrivate = part == Part::Private;
      // A value in both the hive file and the companion (a writer killed between replacing the two) is the
      // companion's, read last: saveHive puts them in place in an order that makes it the old or the new one.
      if (Value* old = findValue(*current, name)) {
        *old = std::move(v);
      } else {
        current->values.push_back(std::move(v));
      }
    } else {
      return number;
    }
  }
  return 0;
}

void seed(Node& root, Hive hive) {
  static const char* const machine[] = {"HARDWARE", "SAM", "SECURITY", "SOFTWARE", "SYSTEM"};
  static const char* const user[] = {"Control Panel", "Environment", "Software"};
  if (hive == Hive::LocalMachine) {
    for (const char* k : machine) {
      if (!child(root, k)) addChild(root, k, false);
    }
    Node* software = child(root, "SOFTWARE");
    if (!child(*software, "Classes")) addChild(*software, "Classes", false);
  } else {
    for (const char* k : user) {
      if (!child(root, k)) addChild(root, k, false);
    }
  }
}

// ---- locations ------------------------------------------------------------------------------------------

Hive storageHive(Hive h) {
  return h == Hive::ClassesRoot ? Hive::LocalMachine : h;
}

std::string hiveFile(Hive h) {
  return hiveDirectory(h) + "/hive.reg";
}
std::string companionFile(Hive h) {
  return hiveDirectory(h) + "/hive.private";
}
constexpr char kLockName[] = "hive.lock";
std::string lockFile(Hive h) {
  return hiveDirectory(h) + "/" + kLockName;
}

mode_t fileMode(Hive h) {
  return storageHive(h) == Hive::LocalMachine ? 0644 : 0600;
}

// Makes the folder `dir` and those missing above it, each inside its parent as opened: the levels that stand
// are reached through openFolder (another user's link in a shared folder is refused), each missing one is
// made in the folder above and opened without following a link, so nothing is made where such a link leads. 0
// with `fd` an O_PATH descriptor of `dir` (the caller closes it), else the errno (EACCES with `refused`
// naming the link refused).
int makeDirectories(const std::string& dir, mode_t mode, int& fd, std::string* refused = nullptr) {
  fd = -1;
  std::vector<std::string> missing;
  std::string standing = dir;
  int err = 0;
  while ((err = openFolder(standing, fd, refused)) == ENOENT) {
    while (standing.size() > 1 && standing.back() == '/') standing.pop_back();
    if (standing == "/" || standing == ".") return ENOENT;
    const size_t slash = standing.find_last_of('/');
    missing.push_back(slash == std::string::npos ? standing : standing.substr(slash + 1));
    // A relative path's first name is made in the working folder.
    standing = slash == std::string::npos ? "." : standing.substr(0, slash == 0 ? 1 : slash);
  }
  if (err) return err;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (name->empty() || *name == ".") continue;
    int next = -1;
    if (::mkdirat(fd, name->c_str(), mode) == 0 || errno == EEXIST)
      next = ::openat(fd, name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = next < 0 ? errno : 0;
    ::close(fd);
    fd = next;
    if (err) return err;
  }
  return 0;
}

// ---- transactions ---------------------------------------------------------------------------------------

// What lockHive gives for a lock file that is there but no regular file (a FIFO, a folder, a device).
constexpr int kLockNotARegularFile = -1;

// Readers of a hive share its lock file; a writer holds it alone from reading the hive to replacing it.
// Only a regular file serves: the open never waits (a FIFO's would, for a writer that never comes) and what
// it opened is looked at before it is locked, as a link is refused by the open itself.
// The lock file is opened (by a writer made) inside the hive's folder as opened, `folder`.
FileLock lockHive(int folder, Hive h, bool exclusive, int& err) {
  const int fd =
      ::openat(folder, kLockName,
               (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, fileMode(h));
  if (fd < 0) {
    err = errno;
    return FileLock();
  }
  FileLock lock(fd);
  struct stat st;
  if (::fstat(lock.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = kLockNotARegularFile;
    return FileLock();
  }
  err = lock.lock(exclusive ? FileLock::Kind::Exclusive : FileLock::Kind::Shared);
  return lock;
}

// Why the last transaction of this thread failed on a hive file, in words.
thread_local std::string t_problem;

uint32_t problem(uint32_t status, const std::string& path, const std::string& why) {
  t_problem = path + ": " + why;
  return status;
}

// One file of a hive as read: absent (no file, nothing to keep), or its records after the header line (in
// `records`, a view into `data`). A file that is there but cannot be read as a hive of this format is never
// taken for an empty one: the caller gets a named error and the file stays as it is.
struct HiveFile {
  bool present = false;
  std::string data;
  std::string_view records;
  std::string headerRest;  // what follows the expected header name and version on the first line
};

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// A hive file past this size is refused, not taken into memory: every transaction reads the whole hive, and
// a sparse file of a terabyte would end the program. Hives of counter texts take some megabytes.
constexpr size_t kMaxHiveBytes = size_t{256} << 20;

// `header` is the kind and version ("KVREG 1"); the first line is that, alone or followed by a blank and
// more (the volatile file's boot id). A UTF-8 byte-order mark before it and CR LF line ends (a hive
// edited with a Windows tool) read as what they are.
uint32_t readHiveFile(const std::string& path, std::string_view header, HiveFile& out) {
  out = HiveFile();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kErrorSuccess;  // no file there: nothing to keep
    const int err = errno;
    if (err == ELOOP) return problem(kErrorRegistryCorrupt, path, "is a symbolic link, not a hive file");
    return problem(errorFromErrno(err), path, std::string("cannot be read: ") + std::strerror(err));
  }
  ScopeGuard closeFile([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return problem(errorFromErrno(err), path, std::string("cannot be read: ") + std::strerror(err));
  }
  if (S_ISDIR(st.st_mode)) return problem(kErrorRegistryCorrupt, path, "is a folder, not a hive file");
  if (!S_ISREG(st.st_mode)) return problem(kErrorRegistryCorrupt, path, "is not a regular file");
  if (const int err = readToEnd(fd, out.data, kMaxHiveBytes); err == EFBIG) {
    return problem(kErrorFileTooLarge, path,
                   "holds " + std::to_string(st.st_size) + " bytes, more than the " +
                       std::to_string(kMaxHiveBytes) + " a hive file may have");
  } else if (err != 0) {
    return problem(errorFromErrno(err), path, std::string("cannot be read: ") + std::strerror(err));
  }
  out.present = true;
  std::string_view rest(out.data);
  if (rest.empty()) return kErrorSuccess;  // an empty file holds nothing to keep
  if (rest.substr(0, 3) == kByteOrderMark) rest.remove_prefix(3);
  const size_t eol = rest.find('\n');
  std::string_view first = rest.substr(0, eol);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string_view kind = header.substr(0, header.find(' '));
  const auto quoted = [](std::string_view line) {
    return "\"" + std::string(line.substr(0, 40)) + (line.size() > 40 ? "...\"" : "\"");
  };
  if (first.substr(0, kind.size() + 1) != std::string(kind) + " ") {
    if (eol == std::string_view::npos && std::string_view(header).substr(0, first.size()) == first) {
      return problem(kErrorRegistryCorrupt, path, "the header line is cut short (" + quoted(first) + ")");
    }
    return problem(kErrorRegistryCorrupt, path,
                   "is not a hive of this kind: the first line is " + quoted(first) + ", not \"" +
                       std::string(header) + "\"");
  }
  std::string_view version = first.substr(kind.size() + 1);
  const size_t blank = version.find(' ');
  const std::string_view wanted = header.substr(kind.size() + 1);
  if (version.substr(0, blank) != wanted) {
    return problem(kErrorRegistryCorrupt, path,
                   "the first line is " + quoted(first) + ": version " +
                       std::string(version.substr(0, blank)) +
                       " of the hive format, which this program does not read (it reads version " +
                       std::string(wanted) + ")");
  }
  if (blank != std::string_view::npos) out.headerRest = std::string(version.substr(blank + 1));
  out.records = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  return kErrorSuccess;
}

// False when the hive has a private companion that this user cannot read.
bool companionReadable(Hive h) {
  const int fd = ::open(companionFile(h).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  ::close(fd);
  return true;
}

// Reads a hive file's records into the tree; a line that is no record fails it, as a file of another format
// would: rewriting the hive would drop what that line holds.
uint32_t readRecords(Node& root, const std::string& path, const HiveFile& file, Part part) {
  const size_t bad = parseInto(root, file.records, part);
  if (bad == 0) return kErrorSuccess;
  std::string_view line = file.records;
  for (size_t i = 1; i < bad; ++i) line.remove_prefix(line.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return problem(kErrorRegistryCorrupt, path,
                 "line " + std::to_string(bad + 1) + " is no record of this hive format: \"" +
                     std::string(line.substr(0, 40)) + (line.size() > 40 ? "...\"" : "\""));
}

// Loads the three files of a hive. A file that is there but cannot be read fails the load with a named error,
// except a companion another user keeps from a reader (`forWrite` false): that reader just sees no private
// value.
uint32_t loadHive(Hive h, Node& root, bool forWrite) {
  HiveFile file;
  if (uint32_t e = readHiveFile(hiveFile(h), kHeader, file)) return e;
  if (!file.headerRest.empty()) {
    return problem(kErrorRegistryCorrupt, hiveFile(h),
                   "the header line has more than \"" + std::string(kHeader) + "\"");
  }
  if (uint32_t e = readRecords(root, hiveFile(h), file, Part::Persistent)) return e;
  seed(root, h);
  if (forWrite || companionReadable(h)) {
    if (uint32_t e = readHiveFile(companionFile(h), kPrivateHeader, file)) return e;
    if (uint32_t e = readRecords(root, companionFile(h), file, Part::Private)) return e;
  }
  const std::string vfile = volatileFile(h);
  if (!vfile.empty()) {
    if (uint32_t e = readHiveFile(vfile, kVolatileHeader, file)) return e;
    // Volatile keys of an earlier boot are gone, as they would be after a restart.
    if (file.headerRest == bootId()) {
      if (uint32_t e = readRecords(root, vfile, file, Part::Volatile)) return e;
    }
  }
  return kErrorSuccess;
}

// The temporaries a writer of this hive leaves when it is killed part way (".hive.reg.XXXXXX" and the
// like, private until put in place) are removed by the next writer. A live writer's temporary is marked on
// its own descriptor and stays; only the exact names of this hive's own files go, of this user.
void removeStaleTemporaries(Hive h) {
  const auto sweep = [](const std::string& target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return;
    removeStaleOwnEntries(target.substr(0, slash), LeftoverKind::File, [&](std::string_view name) {
      return isTemporaryName(name, "", std::string_view(target).substr(slash + 1));
    });
  };
  sweep(hiveFile(h));
  sweep(companionFile(h));
  const std::string vfile = volatileFile(h);
  if (!vfile.empty()) sweep(vfile);
}

// A store that failed, with the file and the reason in the words of the failing step.
uint32_t failed(const ReplacingFile& file) {
  t_problem = file.error();
  return errorFromErrno(file.errorNumber());
}

// A file that would pass the size readers take is never written: it would refuse every later read and
// change of the hive.
uint32_t tooLarge(const std::string& path, size_t size) {
  return problem(kErrorFileTooLarge, path,
                 "would hold " + std::to_string(size) + " bytes, more than the " +
                     std::to_string(kMaxHiveBytes) + " a hive file may have; the hive is left as it was");
}

// A value the companion held when the hive was loaded, and where: after a change it tells which private
// values became shared, and what they were.
struct PrivateValueAt {
  std::vector<std::string> key;
  Value value;
};

void collectPrivate(const Node& n, std::vector<std::string>& path, std::vector<PrivateValueAt>& out) {
  if (n.isVolatile) return;  // the volatile file holds these, whatever their mark
  for (const auto& v : n.values) {
    if (v.isPrivate) out.push_back({path, v});
  }
  for (const auto& c : n.children) {
    path.push_back(c->name);
    collectPrivate(*c, path, out);
    path.pop_back();
  }
}

std::function<void(const std::string&)> g_replacedHook;

// Each file of a hive put in place or removed by a write.
void replaced(const std::string& path) {
  if (g_replacedHook) g_replacedHook(path);
}

// `wasPrivate` is what the companion held as the hive was loaded.
uint32_t saveHive(Hive h, Node& root, std::vector<PrivateValueAt>& wasPrivate) {
  std::vector<std::string> path;
  // Every file is written in full beside its target before any replaces its target, so a write that fails
  // (a full disk or runtime folder, a size limit) leaves the hive, its companion and its volatile keys as
  // they were. A run killed between two replacements leaves every value old or new, never in neither file:
  // the file that gains a value is put in place before the one that loses it, and a value found in both is
  // the companion's (loadHive reads it last). So the companion goes first, with the values that became
  // private and still with the old form of those that became shared; then the hive file; then, when some
  // became shared, the companion without them. A value that becomes private never waits in the shared file.
  const std::string vfile = volatileFile(h);
  std::optional<ReplacingFile> volatileOut;
  if (anyVolatile(root)) {
    if (vfile.empty()) return kErrorPathNotFound;
    int folder = -1;
    const int err = makeDirectories(vfile.substr(0, vfile.rfind('/')), 0700, folder);
    if (err) return problem(errorFromErrno(err), vfile.substr(0, vfile.rfind('/')), std::strerror(err));
    ::close(folder);
    std::string vout = std::string(kVolatileHeader) + ' ' + bootId() + '\n';
    serializeNode(root, path, Part::Volatile, vout);
    if (vout.size() > kMaxHiveBytes) return tooLarge(vfile, vout.size());
    volatileOut.emplace(vfile, 0600);
    if (!volatileOut->write(vout)) return failed(*volatileOut);
  }
  // The values that were private and are shared now; while the first companion is written they stand as
  // they were.
  std::vector<std::pair<Value*, Value*>> madeShared;
  for (PrivateValueAt& at : wasPrivate) {
    Node* n = findNode(root, at.key);
    Value* now = n && !n->isVolatile ? findValue(*n, at.value.name) : nullptr;
    if (now && !now->isPrivate) madeShared.emplace_back(now, &at.value);
  }
  const std::string companion = companionFile(h);
  const auto writeCompanion = [&](std::optional<ReplacingFile>& file) -> uint32_t {
    std::string secret = std::string(kPrivateHeader) + '\n';
    serializeNode(root, path, Part::Private, secret);
    if (secret.size() > kMaxHiveBytes) return tooLarge(companion, secret.size());
    file.emplace(companion, 0600);
    return file->write(secret) ? kErrorSuccess : failed(*file);
  };
  std::optional<ReplacingFile> firstCompanion, lastCompanion;
  if (!madeShared.empty()) {
    for (auto& [now, before] : madeShared) std::swap(*now, *before);
    const uint32_t status = writeCompanion(firstCompanion);
    for (auto& [now, before] : madeShared) std::swap(*now, *before);
    if (status != kErrorSuccess) return status;
    if (anyPrivate(root)) {
      if (uint32_t e = writeCompanion(lastCompanion)) return e;
    }
  } else if (anyPrivate(root)) {
    if (uint32_t e = writeCompanion(firstCompanion)) return e;
  }
  std::string out = std::string(kHeader) + '\n';
  serializeNode(root, path, Part::Persistent, out);
  if (out.size() > kMaxHiveBytes) return tooLarge(hiveFile(h), out.size());
  ReplacingFile sharedFile(hiveFile(h), fileMode(h));
  if (!sharedFile.write(out)) return failed(sharedFile);
  if (firstCompanion) {
    if (!firstCompanion->commit()) return failed(*firstCompanion);
    replaced(companion);
  }
  if (!sharedFile.commit()) return failed(sharedFile);
  replaced(hiveFile(h));
  if (lastCompanion) {
    if (!lastCompanion->commit()) return failed(*lastCompanion);
    replaced(companion);
  } else if (!madeShared.empty() || !firstCompanion) {
    // A companion with nothing left to hold goes only once the hive holds what became shared.
    if (::unlink(companion.c_str()) == 0) replaced(companion);
  }
  if (volatileOut) return volatileOut->commit() ? kErrorSuccess : failed(*volatileOut);
  if (!vfile.empty()) ::unlink(vfile.c_str());
  return kErrorSuccess;
}

// Whose a file or folder is and its mode, for a refusal that names them.
std::string ownerAndMode(const struct stat& st) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  std::string user = std::to_string(st.st_uid);
  if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    user = std::string(found->pw_name) + " (" + user + ")";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "it belongs to user " + user + ", mode " + mode;
}

// A write the file system or the owner refuses, in words: `what` and why.
std::string deniedBecause(const std::string& what, int err, const struct stat& st) {
  if (err == EROFS) return what + ": the file system is read-only";
  return what + ": " + ownerAndMode(st) + " (" + std::strerror(err) + ")";
}

// 0 when this user may change the hive; else 5 and, in `why`, the file or folder that keeps it from doing so
// and the reason.
uint32_t writableOrWhy(Hive s, std::string* why) {
  const auto refuse = [&](const std::string& path, const std::string& reason) {
    if (why) *why = path + ": " + reason;
    return kErrorAccessDenied;
  };
  const std::string dir = hiveDirectory(s);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return refuse(dir, "is not a folder, so it cannot hold the hive");
    if (::access(dir.c_str(), W_OK) != 0)
      return refuse(dir, deniedBecause("this user may not write in this folder", errno, st));
    const std::string file = hiveFile(s);
    if (::stat(file.c_str(), &st) == 0 && ::access(file.c_str(), W_OK) != 0)
      return refuse(file, deniedBecause("this user may not write it", errno, st));
    return kErrorSuccess;
  }
  // No folder yet: the nearest one that stands must take the folders to be made.
  for (std::string p = dir;;) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || p == "/") return refuse(dir, "no folder above it stands");
    p = slash == 0 ? "/" : p.substr(0, slash);
    if (::stat(p.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) return refuse(p, "is not a folder, so the hive's folder cannot be made in it");
    if (::access(p.c_str(), W_OK) != 0)
      return refuse(p, deniedBecause("the hive's folder cannot be made in it", errno, st));
    return kErrorSuccess;
  }
}

// Why the hive's lock could not be taken for a writer.
uint32_t lockRefused(Hive s, int err) {
  const std::string path = lockFile(s);
  struct stat st;
  if (err == ELOOP) return problem(errorFromErrno(err), path, "is a symbolic link, not the hive's lock file");
  if (err == kLockNotARegularFile || err == EISDIR) {
    const char* kind = "not a regular file";
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISFIFO(st.st_mode)) kind = "a FIFO, not a regular file";
      if (S_ISDIR(st.st_mode)) kind = "a folder, not a regular file";
      if (S_ISSOCK(st.st_mode)) kind = "a socket, not a regular file";
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) kind = "a device, not a regular file";
    }
    return problem(kErrorAccessDenied, path,
                   std::string("is ") + kind + ", so it is not the hive's lock file");
  }
  if (::lstat(path.c_str(), &st) == 0)
    return problem(errorFromErrno(err), path, deniedBecause("cannot be opened and locked", err, st));
  return problem(errorFromErrno(err), path, std::string("cannot be made: ") + std::strerror(err));
}

}  // namespace

namespace internal {

void setReplacedHookForTesting(std::function<void(const std::string& path)> hook) {
  g_replacedHook = std::move(hook);
}

uint32_t readTransaction(Hive h, const std::function<uint32_t(Node&)>& f) {
  Hive s = storageHive(h);
  // A hive nobody has written yet has no lock file: nothing to race with. One a writer would refuse (a link,
  // no regular file) is passed over too: every file is replaced whole, so a read without it sees each whole.
  t_problem.clear();
  int err = 0;
  int folder = -1;
  FileLock lock;
  if (openFolder(hiveDirectory(s), folder) == 0) {
    lock = lockHive(folder, s, false, err);
    ::close(folder);
  }
  Node root;
  if (uint32_t e = loadHive(s, root, false)) return e;
  return f(root);
}

uint32_t checkWritable(Hive h) {
  t_problem.clear();
  return writableOrWhy(storageHive(h), &t_problem);
}

uint32_t writeTransaction(Hive h, const std::function<uint32_t(Node&, bool&)>& f) {
  Hive s = storageHive(h);
  if (uint32_t e = checkWritable(s)) return e;
  mode_t dirMode = s == Hive::LocalMachine ? 0755 : 0700;
  int folder = -1;
  std::string refused;
  if (const int err = makeDirectories(hiveDirectory(s), dirMode, folder, &refused)) {
    if (!refused.empty()) return problem(errorFromErrno(err), hiveDirectory(s), foreignLinkReason(refused));
    return problem(errorFromErrno(err), hiveDirectory(s),
                   std::string("the hive's folder cannot be made: ") + std::strerror(err));
  }
  int err = 0;
  FileLock lock = lockHive(folder, s, true, err);
  ::close(folder);
  if (err != 0) return lockRefused(s, err);
  // Rewriting the hive without the private values one cannot read would lose them.
  if (!companionReadable(s)) {
    return problem(kErrorAccessDenied, companionFile(s),
                   "cannot be read by this user, whose write would lose it");
  }
  Node root;
  if (uint32_t e = loadHive(s, root, true)) return e;
  removeStaleTemporaries(s);
  std::vector<PrivateValueAt> wasPrivate;
  std::vector<std::string> path;
  collectPrivate(root, path, wasPrivate);
  bool changed = false;
  uint32_t status = f(root, changed);
  if (status == kErrorSuccess && changed) status = saveHive(s, root, wasPrivate);
  return status;
}

}  // namespace internal

// ---- public ---------------------------------------------------------------------------------------------

const std::string& lastStoreProblem() {
  return t_problem;
}

std::string hiveDirectory(Hive hive) {
  const Hive s = storageHive(hive);
  const char* root = std::getenv("PLATFORM_REGISTRY_ROOT");
  if (root && *root) return std::string(root) + (s == Hive::LocalMachine ? "/HKLM" : "/HKCU");
  if (s == Hive::LocalMachine) return "/var/lib/korvane/registry/HKLM";
  return xdgStateHome() + "/korvane/registry/HKCU";
}

std::string privateFile(Hive hive) {
  return companionFile(storageHive(hive));
}

std::string volatileFile(Hive hive) {
  const Hive s = storageHive(hive);
  std::string runtime = runtimeDirectory();
  if (runtime.empty()) return {};
  std::string dir = hiveDirectory(s);
  return runtime + "/korvane-registry/" + (s == Hive::LocalMachine ? "HKLM-" : "HKCU-") +
         std::to_string(std::hash<std::string>{}(dir)) + ".volatile";
}

bool hiveWritable(Hive hive) {
  return writableOrWhy(storageHive(hive), nullptr) == kErrorSuccess;
}

bool hiveIsPrivateToCurrentUser(Hive hive) {
  const Hive s = storageHive(hive);
  const unsigned uid = ::geteuid();
  if (!isPrivateDirectory(hiveDirectory(s), uid)) return false;
  struct stat st;
  std::string file = hiveFile(s);
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace platform::registry

// The installer's log file: opening it, its lines with their time, escapes and masking.
#include "installer/bootstrapper/foundation/system/log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <thread>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/messages/user_message.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/text/text.h"

namespace {

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

bool writeAll(int fd, const std::string& bytes) {
  return platform::system::writeFully(fd, bytes.data(), bytes.size()) == 0;
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  std::vsnprintf(s.data(), s.size() + 1, format, args);
  return s;
}

// One conversion of a format written with the given spec ("%-5.3s" and the like) and value.
template <typename T>
void appendConversion(std::string& out, const std::string& spec, T value) {
  const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (n <= 0) return;
  std::string piece(static_cast<size_t>(n), '\0');
  std::snprintf(piece.data(), piece.size() + 1, spec.c_str(), value);
  out += piece;
}

// A number's conversion with the secrets it shows masked: a number the script or a user supplies (a PIN, a
// numeric password) is written as digits, which may be a secret's. The program's own numbers (a language, a
// count) are no plain value of a key, so those are not looked for.
template <typename T>
void appendNumber(std::string& out, const std::string& spec, T value) {
  std::string piece;
  appendConversion(piece, spec, value);
  out += MaskSecretValues(piece, SecretReach::kEverywhere);
}

// The read-only parts of the program image that holds this code: its string literals and the names of its
// own tables (functions, modules, options) lie there, and nothing the script, a module or a user supplies
// ever does.
bool isProgramText(const char* text) {
  using Span = std::pair<uintptr_t, uintptr_t>;
  static const std::vector<Span> spans = [] {
    struct Search {
      uintptr_t code;
      std::vector<Span> found;
    } search{reinterpret_cast<uintptr_t>(&isProgramText), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
          auto* s = static_cast<Search*>(data);
          std::vector<Span> readOnly;
          bool holdsCode = false;
          for (size_t i = 0; i < object->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = object->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) continue;
            const uintptr_t from = object->dlpi_addr + segment.p_vaddr, to = from + segment.p_memsz;
            if (s->code >= from && s->code < to) holdsCode = true;
            if (!(segment.p_flags & PF_W)) readOnly.emplace_back(from, to);
          }
          if (!holdsCode) return 0;
          s->found = std::move(readOnly);
          return 1;
        },
        &search);
    return search.found;
  }();
  const auto at = reinterpret_cast<uintptr_t>(text);
  for (const auto& [from, to] : spans) {
    if (at >= from && at < to) return true;
  }
  return false;
}

// The line a format and its arguments make, with the secret values of the run masked inside the texts it
// takes in (each %s argument, and the secrets in the digits of each number), never inside the format's own
// words nor in a text of the program's own (isProgramText: a function's or an option's name it inserts). A
// format that is no text of the program's own (one a module made up from what it was given) is masked as a
// whole, as is a format this cannot read conversion by conversion (positional arguments).
std::string formatMasked(const char* format, va_list args) {
  std::string out;
  va_list ap;
  va_copy(ap, args);
  const char* p = format;
  bool readable = true;
  while (*p && readable) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    std::string spec = "%";
    ++p;
    while (*p && std::strchr("-+ #0'", *p)) spec += *p++;
    auto number = [&]() {
      if (*p == '*') {
        spec += std::to_string(va_arg(ap, int));
        ++p;
        return;
      }
      while (*p >= '0' && *p <= '9') spec += *p++;
    };
    number();
    if (*p == '$') {
      readable = false;
      break;
    }
    if (*p == '.') {
      spec += *p++;
      number();
    }
    std::string length;
    while (*p && std::strchr("hljztLq", *p)) length += *p++;
    const char conversion = *p ? *p++ : '\0';
    spec += length;
    if (conversion != '\0') spec += conversion;  // a lone '%' at the format's end stays as it is
    const bool l = length == "l", ll = length == "ll" || length == "q";
    switch (conversion) {
      case 'd':
      case 'i':
        if (ll || length == "j") {
          appendNumber(out, spec, va_arg(ap, long long));
        } else if (l || length == "z" || length == "t") {
          appendNumber(out, spec, va_arg(ap, long));
        } else {
          appendNumber(out, spec, va_arg(ap, int));
        }
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (ll || length == "j") {
          appendNumber(out, spec, va_arg(ap, unsigned long long));
        } else if (l || length == "z" || length == "t") {
          appendNumber(out, spec, va_arg(ap, unsigned long));
        } else {
          appendNumber(out, spec, va_arg(ap, unsigned int));
        }
        break;
      case 'c':
        if (l) {
          appendConversion(out, spec, va_arg(ap, wint_t));
        } else {
          appendConversion(out, spec, va_arg(ap, int));
        }
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") {
          appendNumber(out, spec, va_arg(ap, long double));
        } else {
          appendNumber(out, spec, va_arg(ap, double));
        }
        break;
      case 'p':
        appendConversion(out, spec, va_arg(ap, void*));
        break;
      case 's':
        if (l) {
          const wchar_t* wide = va_arg(ap, const wchar_t*);
          std::string text;
          if (wide) {
            // Converted as printf would, then masked like any other text.
            const int n = std::snprintf(nullptr, 0, "%ls", wide);
            if (n > 0) {
              text.assign(static_cast<size_t>(n), '\0');
              std::snprintf(text.data(), text.size() + 1, "%ls", wide);
            }
          }
          spec.erase(spec.size() - 2, 1);
          appendConversion(out, spec, wide ? MaskSecretValues(text).c_str() : "(null)");
        } else {
          const char* text = va_arg(ap, const char*);
          if (!text) {
            appendConversion(out, spec, "(null)");
          } else if (isProgramText(text)) {
            appendConversion(out, spec, text);
          } else {
            appendConversion(out, spec, MaskSecretValues(text).c_str());
          }
        }
        break;
      case 'n':
        // Writes nothing into the line; the count it would store is not ours to give.
        (void)va_arg(ap, void*);
        break;
      default:
        // No conversion: the directive stays as the format wrote it.
        out += spec;
        break;
    }
  }
  va_end(ap);
  if (!readable) return MaskSecretValues(vformat(format, args));
  if (!isProgramText(format)) return MaskSecretValues(out);
  return out;
}

const std::string kRule(65, '=');

CLog* g_log = nullptr;
std::atomic<int> g_logSpin{0};

}  // namespace

CLog::CLog() {
  mutex_ = std::make_unique<CNamedMutex>();
  try {
    mutex_->Create(nullptr, false, "CLog_LogMutex");
  } catch (const CFatalException&) {
    // No runtime folder to share the lock through: the log still serves this process, so the run can
    // report why it cannot go on.
    mutex_->Create(nullptr, false, nullptr);
  }
}

CLog::~CLog() {
  Close();
  std::lock_guard<std::recursive_mutex> lock(guard_);
  if (mutex_) mutex_->Close();
}

void CLog::SetStopOnFileSizeLimit(std::function<void(const std::string& path, int err)> stop) {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  stopOnLimit_ = std::move(stop);
}

bool CLog::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  return fd_ >= 0;
}

namespace {

// Why the file open as `fd` at `path` (or what stands there when the open failed with `err`) is no log of
// this user's: a log is appended to only when it is a regular file of the user's own with one name, so
// nothing another user planted, no pipe (which would hold the run until someone reads it) and no file
// reached through a link is written. Empty when it may be the log.
std::string refusalOf(const std::string& path, int fd, int err) {
  struct stat st;
  if (fd < 0) {
    if (err == ELOOP) return "is a symbolic link";
    // A pipe or a socket nobody reads, or a folder (anybody may make one under a name known in advance).
    if (err == ENXIO || err == EISDIR) return "is not a regular file";
    // A name this user may not open (another user's file in a shared folder, with the system's protection
    // of such files or without the right to write it) is taken as much as one it may open but not use.
    if (err != EACCES && err != EPERM) return {};
    int folder = -1;
    std::string name;
    if (platform::system::openFolderOf(path, folder, name) != 0) return {};
    const bool there = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(folder);
    if (!there) return {};  // the folder refused the new file: no name of its own would fare better
    if (st.st_uid != ::geteuid()) return "belongs to another user";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    return std::string("cannot be written: ") + std::strerror(err);
  }
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  if (st.st_nlink != 1) return "has more than one name";
  return {};
}

}  // namespace

int CLog::openChecked(const std::string& path, std::string& reason) {
  // O_NONBLOCK: an open of a pipe that nobody reads fails instead of waiting for a reader.
  const int fd = platform::system::openInFolder(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
  const int err = errno;
  reason = refusalOf(path, fd, err);
  if (!reason.empty()) {
    if (fd >= 0) ::close(fd);
    platform::system::setLastError(platform::system::kErrorAccessDenied);
    return -1;
  }
  if (fd < 0) {
    errno = err;
    uint32_t code = platform::system::setLastErrorFromErrno();
    if (err == ENOENT && !CFilePath(CFilePath(path).GetDirectory()).IsDirectory()) {
      code = platform::system::kErrorPathNotFound;
      platform::system::setLastError(code);
    }
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

void CLog::adopt(int fd, const std::string& path) {
  {
    CNamedMutexLock fileLock(*mutex_);
    path_ = path;
    fd_ = fd;
    writeAll(fd_, std::string("\xFF\xFE", 2));
  }
  // From now on writers in other processes that use a file of this name share the lock.
  auto named = std::make_unique<CNamedMutex>();
  try {
    named->Create(nullptr, false, ("CLog_" + CFilePath(path).GetFileName()).c_str());
    mutex_ = std::move(named);
  } catch (const CFatalException&) {
    // The process-wide lock keeps serving.
  }
}

void CLog::Open(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  int fd = -1;
  {
    CNamedMutexLock fileLock(*mutex_);
    if (fd_ >= 0) return;
    path_ = path;
    std::string reason;
    fd = openChecked(path, reason);
    if (fd < 0) {
      throw CFatalException(kErrOpenFile, reason.empty() ? path : path + " (" + reason + ")",
                            platform::system::lastError());
    }
  }
  adopt(fd, path);
}

void CLog::OpenDefault() {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  if (fd_ >= 0) return;
  CFilePath temp(CFilePath::GetSystemPath(0));
  if (!temp.IsDirectory()) {
    throw CFatalException(kErrInvalidTempDir, temp, platform::system::lastError());
  }
  const std::string stem = "voverud." + localTime("%Y%m%d%H%M%S");
  CFilePath path(temp);
  path.Append(stem + ".log");
  std::string reason;
  int fd = openChecked(path, reason);
  if (fd < 0 && !reason.empty()) {
    // The name is known in advance, and in a shared folder anybody may take it first: the log goes to a
    // name of its own beside it, made new (never an existing file, pipe or link), so a planted name neither
    // stops nor holds the run.
    int folder = -1;
    std::string name;
    if (platform::system::openFolderOf(path, folder, name) == 0) {
      fd = platform::system::makeFileWithFill(
          folder, [&](std::string_view fill) { return stem + "." + std::string(fill) + ".log"; },
          O_WRONLY | O_APPEND, 0600, name);
      const int err = errno;
      ::close(folder);
      if (fd >= 0) {
        const std::string taken = path;
        path = CFilePath(temp);
        path.Append(name);
        WriteStderrLine(CFilePath(CFilePath::GetSystemPath(9)).GetFileName() + ": the log file " + taken +
                        " " + reason + ", so the log is " + std::string(path));
      } else {
        errno = err;
        platform::system::setLastErrorFromErrno();
      }
    }
  }
  if (fd < 0) {
    throw CFatalException(kErrOpenFile, reason.empty() ? path : path + " (" + reason + ")",
                          platform::system::lastError());
  }
  adopt(fd, path);
  Info("%s", kRule.c_str());
  Info("%s", (std::string(30, ' ') + "Begin").c_str());
  Info("%s", kRule.c_str());
}

void CLog::Close() {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  if (fd_ < 0) return;
  Info("%s", kRule.c_str());
  Info("%s", (std::string(31, ' ') + "End").c_str());
  Info("%s", kRule.c_str());
  {
    CNamedMutexLock fileLock(*mutex_);
    ::close(fd_);
    fd_ = -1;
  }
  // Nothing is written any more, so no other process needs to share the lock; dropping the named one also
  // lets its lock file go.
  auto unnamed = std::make_unique<CNamedMutex>();
  unnamed->Create(nullptr, false, nullptr);
  mutex_ = std::move(unnamed);
}

std::string CLog::FormatLine(const std::string& timeStamp, const std::string& tag,
                             const std::string& message) {
  std::string flat;
  flat.reserve(message.size());
  for (char c : message) {
    if (c != '\r' && c != '\n') flat += c;
  }
  // Text from scripts, settings, pages and modules may hold controls (a terminal escape, a bidirectional
  // override): they are written visibly, so whoever reads the log sees what was there; a backslash is
  // written doubled, so that no text reads as such an escape.
  return timeStamp + tag + " " + EscapeShownText(flat) + "\r\n";
}

void CLog::writeLineLocked(int level, const std::string& message) {
  std::string line = FormatLine(localTime("%Y%m%d%H%M%S:"), LevelName(level), message);
  const std::string bytes = platform::text::utf8ToUtf16le(line);
  const int err = platform::system::writeFully(fd_, bytes.data(), bytes.size());
  if (err == EFBIG && !limitReached_) {
    limitReached_ = true;
    if (stopOnLimit_) stopOnLimit_(path_, err);
  }
  // A log that lost a line (a full disk) says so once where the user looks: its later lines may be lost too.
  if (err != 0 && !incompleteTold_) {
    incompleteTold_ = true;
    WriteStderrLine(CFilePath(CFilePath::GetSystemPath(9)).GetFileName() + ": the log file " + path_ +
                    " is incomplete: " + std::strerror(err));
  }
}

void CLog::WriteV(int level, const char* format, va_list args) {
  if (!format) return;
  std::lock_guard<std::recursive_mutex> lock(guard_);
  if (fd_ < 0 || level > level_) return;
  // Whatever a module or a script puts in a line, no secret value of the run reaches the file.
  const std::string message = formatMasked(format, args);
  CNamedMutexLock fileLock(*mutex_);
  writeLineLocked(level, message);
}

void CLog::WriteShown(int level, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  if (fd_ < 0 || level > level_) return;
  CNamedMutexLock fileLock(*mutex_);
  writeLineLocked(level, text);
}

#define CLOG_FORWARD(level)    \
  if (!format) return;         \
  va_list args;                \
  va_start(args, format);      \
  WriteV(level, format, args); \
  va_end(args)

void CLog::Write(int level, const char* format, ...) {
  CLOG_FORWARD(level);
}
void CLog::Error(const char* format, ...) {
  CLOG_FORWARD(kLogError);
}
void CLog::Warning(const char* format, ...) {
  CLOG_FORWARD(kLogWarning);
}
void CLog::Info(const char* format, ...) {
  CLOG_FORWARD(kLogInfo);
}
void CLog::Debug(const char* format, ...) {
  CLOG_FORWARD(kLogDebug);
}
void CLog::DebugError(const char* format, ...) {
  CLOG_FORWARD(kLogDebugError);
}

#undef CLOG_FORWARD

void CLog::SetLevel(int level) {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  level_ = level;
}

int CLog::GetLevel() const {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  return level_;
}

std::string CLog::GetPath() const {
  std::lock_guard<std::recursive_mutex> lock(guard_);
  return path_;
}

std::string CLog::LevelName(int level) const {
  switch (level) {
    case kLogNotice:
      return "NOTICE ";
    case kLogError:
      return "ERROR**";
    case kLogWarning:
      return "WARNING";
    case kLogInfo:
      return "INFO   ";
    case kLogDebugError:
      return "**ERROR**";
    case kLogDebug:
      return "DEBUG  ";
    default:
      return "";
  }
}

CLog* CLog::CreateInstance() {
  if (!g_log) {
    try {
      g_log = new CLog();
    } catch (...) {
      g_log = nullptr;
    }
  }
  return g_log;
}

CLog* CLog::GetInstance() {
  int expected = 0;
  while (!g_logSpin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
  CLog* log = CreateInstance();
  g_logSpin.store(0, std::memory_order_release);
  return log;
}

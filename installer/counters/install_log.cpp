// The counter actions' install log: opened once per action, every line written whole.
#include "installer/counters/install_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/misc/mem.h"
#include "lib/misc/win32u.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"

namespace {

using namespace platform::system;

constexpr size_t kLineSize = 2048;
constexpr char kLogName[] = "kvinst.log";
constexpr char kFallbackLogName[] = "kvinstutil.log";

struct InstallLog {
  int32_t refCount = 0;
  int fd = -1;
  const char* module = "";
};

InstallLog g_log;

// The log writes no more lines; its references stay counted.
void stopLogging() {
  if (g_log.fd >= 0) ::close(g_log.fd);
  g_log.fd = -1;
}

// Opens for appending; anything but a regular file of ours with one link is refused, so the log never
// writes through a link into a file somebody else chose, and its folder is reached through the walk that
// refuses another user's link in a shared folder. -1 with the Windows error number otherwise.
int openLogFile(const char* path, uint32_t* error) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the install.
  int fd = openInFolder(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644);
  if (fd < 0) {
    *error = errorFromErrno(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    *error = kErrorAccessDenied;
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

}  // namespace

void InstallLog_Open(const char* module) {
  g_log.module = module ? module : "";
  if (g_log.refCount == 0) {
    char path[kLineSize];
    std::string firstChoice;
    uint32_t error = 0;
    int fd = -1;
    // A temporary folder too long for the path buffer is no reason to stop: the fallback takes over.
    const size_t need = Win32U_GetTempPathToBuffer(0, nullptr);
    if (need > 0 && need - 1 + sizeof kLogName <= sizeof path) {
      Win32U_GetTempPathToBuffer(sizeof path, path);
      std::strcat(path, kLogName);
      firstChoice = path;
      fd = openLogFile(path, &error);
    } else {
      char* folder = Win32U_GetTempPath();
      firstChoice = std::string(folder ? folder : "") + kLogName;
      Mem_Free(folder);
      error = kErrorFilenameExcedRange;
    }
    if (fd < 0) {
      uint32_t ignored = 0;
      g_log.fd = openLogFile(kFallbackLogName, &ignored);
      InstallLog_Printf("Unable to log to intended file %s, error %d", firstChoice.c_str(),
                        static_cast<int>(error));
    } else {
      g_log.fd = fd;
    }
    InstallLog_Printf("Begin Logging");
  }
  ++g_log.refCount;
}

void InstallLog_Close() {
  if (g_log.refCount <= 0) return;
  if (--g_log.refCount == 0) {
    InstallLog_Printf("End Logging");
    stopLogging();
  }
}

void InstallLog_Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  InstallLog_Write(format, args);
  va_end(args);
}

void InstallLog_Write(const char* format, va_list args) {
  if (g_log.fd < 0) return;
  char stamp[256];
  const time_t now = std::time(nullptr);
  struct tm local;
  if (!::localtime_r(&now, &local) || std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    stamp[0] = '\0';
  }
  char line[kLineSize];
  const int prefix = std::snprintf(line, sizeof line, "%s| %s| ", stamp, g_log.module);
  if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof line) return;
  const int message = std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
  // A line that does not fit is dropped whole rather than cut.
  if (message < 0 || static_cast<size_t>(prefix) + message >= sizeof line) return;
  const size_t length = static_cast<size_t>(prefix) + message;

  // Text mode: every newline reaches the disk as CR LF; the line ends with one.
  std::string out;
  out.reserve(length + 8);
  for (size_t i = 0; i < length; ++i) {
    if (line[i] == '\n') out += '\r';
    out += line[i];
  }
  if (length == 0 || line[length - 1] != '\n') out += "\r\n";
  // A line that would pass the file-size limit is not written: in a host that leaves SIGXFSZ at its default
  // action the write would end the process, and where it is set aside half the line would stay. The actions
  // go on without their log, as they do without a file.
  struct stat st;
  if (::fstat(g_log.fd, &st) != 0 ||
      fileSizeLimitError(static_cast<uint64_t>(st.st_size) + out.size()) != 0) {
    stopLogging();
    return;
  }
  // One write call, so lines of several processes appending at once never interleave. A write that fails or
  // stops short (a full disk) ends the log: a later line would follow a torn one.
  const ssize_t written = ::write(g_log.fd, out.data(), out.size());
  if (written != static_cast<ssize_t>(out.size())) stopLogging();
}

// The current and temporary folders in UTF-8.
#include "lib/misc/win32u.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/misc/hooks.h"
#include "lib/misc/mem.h"

namespace {

// TMPDIR when it names a directory, else /tmp; always with one trailing "/".
char* tempFolder() {
  const char* env = std::getenv("TMPDIR");
  struct stat st;
  const char* dir = env && *env && ::stat(env, &st) == 0 && S_ISDIR(st.st_mode) ? env : "/tmp";
  size_t n = std::strlen(dir);
  bool slash = n > 0 && dir[n - 1] == '/';
  char* out = static_cast<char*>(Mem_AllocOrPanic(n + (slash ? 1 : 2)));
  std::memcpy(out, dir, n);
  if (!slash) out[n++] = '/';
  out[n] = '\0';
  return out;
}

}  // namespace

char* Win32U_GetCurrentDirectory() {
  // Grow until the whole path fits: Linux sets no fixed limit.
  size_t size = 256;
  for (;;) {
    char* buffer = static_cast<char*>(Mem_AllocOrPanic(size));
    if (::getcwd(buffer, size)) return buffer;
    int err = errno;
    Mem_Free(buffer);
    if (err != ERANGE) {
      errno = err;
      return nullptr;
    }
    size *= 2;
  }
}

bool Win32U_SetCurrentDirectory(const char* path) {
  if (!path) {
    errno = EFAULT;
    return false;
  }
  return ::chdir(path) == 0;
}

char* Win32U_GetTempPath() {
  return tempFolder();
}

size_t Win32U_GetTempPathToBuffer(size_t size, char* buffer) {
  char* folder = tempFolder();
  size_t length = std::strlen(folder);
  if (!buffer || size == 0) {
    Mem_Free(folder);
    return length + 1;
  }
  if (length + 1 > size) {
    Mem_Free(folder);
    NOT_IMPLEMENTED();
  }
  std::memcpy(buffer, folder, length + 1);
  Mem_Free(folder);
  return length;
}

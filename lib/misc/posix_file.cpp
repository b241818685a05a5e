// File open and access with UTF-8 names.
#include "lib/misc/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int Posix_Open(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  // Without O_CREAT, open is called with two arguments, so the mode is neither read nor passed on;
  // with it, the mode goes to the system unchanged.
  return (flags & O_CREAT) ? ::open(path, flags, mode) : ::open(path, flags);
}

int Posix_Access(const char* path, int mode) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  return ::access(path, mode);
}

// Descriptors read and written whole, within the process's file-size limit.
#include "platform/system/descriptor_io.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::system {

int writeFully(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;  // no progress on a regular file means no room
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t readUpTo(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

namespace {

// Repeats a positioned read or write until all of `size` is done; false at an error, or at the end of the
// file (a read) or a write that makes no progress.
template <typename Byte, typename Transfer>
bool transferFully(Transfer transfer, int fd, Byte* p, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = transfer(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

bool preadFully(int fd, void* buf, std::size_t size, off_t offset) {
  return transferFully(::pread, fd, static_cast<char*>(buf), size, offset);
}

bool pwriteFully(int fd, const void* data, std::size_t size, off_t offset) {
  return transferFully(::pwrite, fd, static_cast<const char*>(data), size, offset);
}

int fileSizeLimitError(std::uint64_t size) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
    return EFBIG;
  return 0;
}

int readToEnd(int fd, std::string& out, std::size_t maxBytes) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  // The size decides before anything is read: the file may be sparse, all of it holes.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > maxBytes) return EFBIG;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = readUpTo(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int err = errno;
      out.clear();
      return err;
    }
    if (n == 0) return 0;
    // A file that grows while it is read is held to the same size.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      out.clear();
      out.shrink_to_fit();
      return EFBIG;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}
}  // namespace platform::system

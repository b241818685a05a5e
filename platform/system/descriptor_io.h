#pragma once

// Whole-buffer file I/O over descriptors: short transfers and EINTR are retried.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::system {

// Writes all of `data`; 0, or the errno of the failing write.
int writeFully(int fd, const void* data, std::size_t size);
// Reads until `size` bytes or end of file; the count read, or -1 with errno set.
ssize_t readUpTo(int fd, void* buf, std::size_t size);
// Positioned forms; false on an error or (for reads) an early end of file, errno set where there was one.
bool preadFully(int fd, void* buf, std::size_t size, off_t offset);
bool pwriteFully(int fd, const void* data, std::size_t size, off_t offset);

// EFBIG when a file of `size` bytes would pass the process's file-size limit (RLIMIT_FSIZE; a write past
// it raises SIGXFSZ, which ends a process that does not ignore it), else 0. Writers of stores check before
// they write, so that the write fails with the reason instead of ending the program half way.
int fileSizeLimitError(std::uint64_t size);

// Reads an open regular file from where it stands to its end into `out` (replacing what it held): 0; EFBIG
// when the file holds more than `maxBytes` (a store's sane size: a sparse file of a terabyte must not be
// taken into memory), with nothing kept; or the errno of the read that failed.
int readToEnd(int fd, std::string& out, std::size_t maxBytes);

}  // namespace platform::system

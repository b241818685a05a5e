#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::system {

// Whole-buffer file I/O over descriptors: short transfers and EINTR are retried.

// Writes all of `data`; 0, or the errno of the failing write.
int writeFully(int fd, const void* data, std::size_t size);
// Reads until `size` bytes or end of file; the count read, or -1 with errno set.
ssize_t readUpTo(int fd, void* buf, std::size_t size);
// Positioned forms; false on an error or (for reads) an early end of file, errno set where there was one.
bool preadFully(int fd, void* buf, std::size_t size, off_t offset);
bool pwriteFully(int fd, const void* data, std::size_t size, off_t offset);

// Replaces the file at `path` with `data` atomically: a private temporary file beside it (mkstemp) gets
// `mode`, the data and an fsync, then is renamed over `path`; readers see the old or the new file, never a
// mix. 0, or the errno of the failing step (the temporary file is removed).
int replaceFileContents(const std::string& path, std::string_view data, mode_t mode);

}  // namespace platform::system

#pragma once

// File calls on UTF-8 paths. The path is handed to the system unchanged (no length limit of our own: the
// system's ENAMETOOLONG stands); -1 with errno set on failure.

#include <sys/types.h>

// The mode is passed only when `flags` holds O_CREAT.
int Posix_Open(const char* path, int flags, mode_t mode);
int Posix_Access(const char* path, int mode);

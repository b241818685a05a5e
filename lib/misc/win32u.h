#pragma once

// Folder calls on UTF-8 paths.

#include <cstddef>

// The folder calls of the shared utility sources, on UTF-8 paths. Paths pass to the system as they are; a
// failure leaves its reason in errno. Results that are new texts are freed with Mem_Free.

// The current folder, or null when it cannot be read.
char* Win32U_GetCurrentDirectory();
// True when `path` became the current folder.
bool Win32U_SetCurrentDirectory(const char* path);

// The temporary folder with a trailing "/": TMPDIR when it names a directory, else /tmp. Never null here;
// callers keep the null check of the wider contract.
char* Win32U_GetTempPath();
// With a null buffer or a size of 0: the bytes the temporary folder needs, terminator included. Otherwise
// the folder copied into the buffer with its terminator and its length returned; a folder that does not fit
// panics, so callers ask for the size first.
size_t Win32U_GetTempPathToBuffer(size_t size, char* buffer);

#pragma once

// The install log the counter actions write.

#include <cstdarg>

// The install log: one per process, shared by nested opens (reference-counted). Lines read
// "<local time>| <module>| <message>" and end with CR LF on disk. The log is "kvinst.log" in the temporary
// folder, else "kvinstutil.log" in the current folder; either is used only when it is a regular file of
// this user with one link (never through a symbolic link). Without either the log stays silent.

#define INSTALL_LOG_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// `module` is kept, not copied: pass a literal.
void InstallLog_Open(const char* module);
void InstallLog_Close();
// One line; a line of 2048 bytes or more (prefix included) is dropped whole.
void InstallLog_Printf(const char* format, ...) INSTALL_LOG_FORMAT(1, 2);
void InstallLog_Write(const char* format, va_list args) INSTALL_LOG_FORMAT(1, 0);

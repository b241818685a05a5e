#pragma once

// Hooks the shared utility sources report through. Every library (and every test program) that links the
// utility sources supplies its own definitions.

#define UTIL_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Ends the process after reporting the formatted text; never returns.
[[noreturn]] void Panic(const char* fmt, ...) UTIL_PRINTF_FORMAT(1, 2);
// Informational text.
void Log(const char* fmt, ...) UTIL_PRINTF_FORMAT(1, 2);
// Something went wrong but the process goes on.
void Warning(const char* fmt, ...) UTIL_PRINTF_FORMAT(1, 2);

// Texts of impossible states, filled with the caller's own source path and line.
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)

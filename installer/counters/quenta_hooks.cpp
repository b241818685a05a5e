// The hooks of the shared utility sources as this library supplies them: a panic is reported on stderr
// (the installer's host has no debugger attached) and ends the process with status -1 through the normal
// exit, so exit handlers run; informational text is dropped.

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc/hooks.h"
#include "lib/string/str.h"
#include "platform/system/quiet_sigpipe.h"

void Panic(const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // A longer text is cut; the buffer then holds what fitted.
  if (Str_PrintVToBuffer(text, sizeof text, fmt, args) < 0 && text[0] == '\0') {
    std::strncpy(text, fmt, sizeof text - 1);
    text[sizeof text - 1] = '\0';
  }
  va_end(args);
  {
    // stderr, or the stdout whose buffered lines exit writes out, may be a pipe nobody reads any more;
    // the host must still end with the status above.
    const platform::system::SigpipeBlock quiet;
    ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
    std::fflush(nullptr);
  }
  std::exit(-1);
}

void Log(const char* /*fmt*/, ...) {}

void Warning(const char* /*fmt*/, ...) {}

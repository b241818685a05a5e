#pragma once

// Formatted text appended to a growable buffer, with the shared formatting engine's format.

#include <cstdarg>

#include "lib/misc/growbuf.h"
#include "lib/misc/hooks.h"

// A NUL follows the text inside the allocation but is not counted in the size. False on exhausted memory or a
// formatting failure; the size is then unchanged.
bool GrowBuf_PrintV(GrowBuf* buf, const char* format, va_list ap);
bool GrowBuf_Print(GrowBuf* buf, const char* format, ...) UTIL_PRINTF_FORMAT(2, 3);

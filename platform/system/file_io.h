#pragma once

// The programs' file I/O, one header for all of it: descriptors read and written whole
// (descriptor_io.h), folders reached under the shared-folder link rule (folder_walk.h), files replaced whole
// or not at all (replacing_file.h), advisory locks (file_lock.h), and runs' working files with the sweep of
// those whose run was killed (live_files.h).

#include "platform/system/descriptor_io.h"
#include "platform/system/file_lock.h"
#include "platform/system/folder_walk.h"
#include "platform/system/live_files.h"
#include "platform/system/replacing_file.h"

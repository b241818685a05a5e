// /e: the extraction command and the folder it extracts into.
#include "installer/bootstrapper/commands/unpack_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "platform/system/error_codes.h"

CUnpackCmd::CUnpackCmd() {
  extractionDirectory_ = GetExtractionDirectory();
}

std::string CUnpackCmd::GetExtractionDirectory() {
  CFilePath path(GetPathArgument(Options::Extract, ""));
  if (path.Exists() && path.IsFile()) {
    CLog::GetInstance()->Error("Invalid extraction directory '%s' was provided", path.c_str());
    throw CFatalException(kErrPathNotFound, path, platform::system::lastError());
  }
  if (path.Exists() && !path.IsWritable()) {
    // A folder that is there but cannot be written (a read-only file system, no right) ends as an unusable
    // extraction folder does, with why: the system's own words in the log line and in the message.
    const int err = ::access(path.c_str(), W_OK) != 0 ? errno : EACCES;
    const std::string reason = std::strerror(err);
    CLog::GetInstance()->Error("Invalid extraction directory '%s' was provided: %s", path.c_str(),
                               reason.c_str());
    throw CFatalException(kErrPathNotFound, path + " (" + reason + ")",
                          platform::system::errorFromErrno(err));
  }
  return path;
}

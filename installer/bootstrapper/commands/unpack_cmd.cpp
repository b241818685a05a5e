// /e: the extraction command and the folder it extracts into.
#include "installer/bootstrapper/commands/unpack_cmd.h"

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "platform/system/error_codes.h"

CUnpackCmd::CUnpackCmd() {
  extractionDirectory_ = GetExtractionDirectory();
}

std::string CUnpackCmd::GetExtractionDirectory() {
  CFilePath path(GetPathArgument(Options::Extract, ""));
  if (path.Exists() && (path.IsFile() || !path.IsWritable())) {
    CLog::GetInstance()->Error("Invalid extraction directory '%s' was provided", path.c_str());
    throw CFatalException(kErrPathNotFound, path, platform::system::lastError());
  }
  return path;
}

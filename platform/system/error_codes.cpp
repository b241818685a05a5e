// Windows error codes: the thread's last error and the codes for errno values.
#include "platform/system/error_codes.h"

#include <cerrno>

namespace platform::system {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t errorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case ELOOP:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EROFS:
      return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EFBIG:
      return kErrorFileTooLarge;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EISDIR:
      return kErrorDirectory;
    case ETIMEDOUT:
      return kErrorWaitTimeout;
    case ENOTSUP:
      return kErrorNotSupported;
    default:
      return kErrorInvalidFunction;
  }
}

uint32_t lastError() {
  return t_lastError;
}

void setLastError(uint32_t error) {
  t_lastError = error;
}

uint32_t setLastErrorFromErrno() {
  t_lastError = errorFromErrno(errno);
  return t_lastError;
}

}  // namespace platform::system

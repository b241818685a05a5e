// Windows error codes: the thread's last error and the codes for errno values.
#include "platform/system/error_codes.h"

#include <cerrno>

namespace platform::system {

namespace {
// Each thread keeps its own last error, starting at 0 (kErrorSuccess), so one thread's
// setLastError never shows in another thread's lastError.
thread_local uint32_t t_lastError = 0;
}

// Several errno values fold into one code (EACCES, EPERM and ELOOP all give 5), so the mapping
// cannot be reversed; an errno not listed here, such as EIO, gives kErrorInvalidFunction (1).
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
    // A loop of links, or a link met by an open with O_NOFOLLOW, reports ELOOP; it is given as
    // access denied.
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
    case ESTALE:  // a file or its name no longer the one that was opened or made
      return kErrorFileInvalid;
    default:
      return kErrorInvalidFunction;
  }
}

// kErrorHandleDiskFull (39) shares the disk-full text although errorFromErrno never yields it; a
// code with no text of its own, such as kErrorInvalidHandle (6), gives "error 6".
std::string errorDescription(uint32_t error) {
  switch (error) {
    case kErrorSuccess:
      return "no error";
    case kErrorFileNotFound:
      return "no such file or folder";
    case kErrorPathNotFound:
      return "a part of the path is not a folder";
    case kErrorTooManyOpenFiles:
      return "too many files are open";
    case kErrorAccessDenied:
      return "permission denied";
    case kErrorNotEnoughMemory:
      return "not enough memory";
    case kErrorWriteProtect:
      return "the file system is read-only";
    case kErrorSharingViolation:
      return "the file is in use";
    case kErrorHandleDiskFull:
    case kErrorDiskFull:
      return "the disk is full";
    case kErrorInvalidParameter:
      return "a value is not valid";
    case kErrorFilenameExcedRange:
      return "the name is too long";
    case kErrorFileTooLarge:
      return "the file would be larger than allowed";
    case kErrorDirectory:
      return "it is a folder";
    case kErrorFileInvalid:
      return "the file was replaced by another, or is not a regular file";
    default:
      return "error " + std::to_string(error);
  }
}

uint32_t lastError() {
  return t_lastError;
}

void setLastError(uint32_t error) {
  t_lastError = error;
}

// errno is read at once, so this must be called straight after the failing call, before anything
// else can change errno; the stored value is returned so a caller can set and report it in one
// step.
uint32_t setLastErrorFromErrno() {
  t_lastError = errorFromErrno(errno);
  return t_lastError;
}

}  // namespace platform::system

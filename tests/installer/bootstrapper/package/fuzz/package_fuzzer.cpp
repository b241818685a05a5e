// Feeds arbitrary bytes to the package reader as a package file: the backward walk over the entry headers,
// the name records, and the extraction of every entry it accepts. A refused package is the expected
// outcome (CFatalException); a crash, a leak or undefined behaviour fails.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/package/package_format.h"
#include "platform/system/file_io.h"

namespace {

// One private folder for the run; the package file in it is rewritten for every input.
const std::string& packagePath() {
  static const std::string path = [] {
    char folder[] = "/tmp/package-fuzz.XXXXXX";
    if (!::mkdtemp(folder)) ::abort();
    return std::string(folder) + "/input.pkg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The header decoder alone, on every 44-byte window a walk could land on.
  for (size_t at = 0; at + package::kHeaderSize <= size && at < 4096; ++at) {
    if (auto h = package::decodeHeader(data + at)) {
      package::checkHeaderFields(*h, at, 0);
      package::checkEntryLayout(*h, 0);
    }
  }

  // Rewritten in place, unflushed: the fuzzer's speed matters, the file's durability does not.
  const std::string& path = packagePath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || platform::system::writeFully(fd, data, size) != 0) ::abort();
  ::close(fd);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  try {
    CBzipPackage package;
    package.OpenPackage(path, CBzipPackage::kReadOnly);
    for (const std::string& name : package.ListFilenames()) {
      package.GetFileSize(name.c_str());
      try {
        package.GetFile(name.c_str(), sink, nullptr, nullptr);
      } catch (const CFatalException&) {
      }
    }
  } catch (const CFatalException&) {
  }
  ::close(sink);
  return 0;
}

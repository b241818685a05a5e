// The program file's version resource: reading and updating its strings.
#include "installer/bootstrapper/package/resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/resource/resource_file.h"
#include "platform/resource/version_block.h"
#include "platform/system/error_codes.h"
#include "platform/text/text.h"

namespace res = platform::resource;
namespace sys = platform::system;

namespace {

// A null pointer gives an empty string, so the handlers below can convert any of their text
// arguments without checking it first.
std::u16string text16(const char16_t* s) {
  return s ? std::u16string(s) : std::u16string();
}
std::string text8(const char16_t* s) {
  return platform::text::utf16ToUtf8(text16(s));
}

// Keys are compared with case ignored, so "fileversion" selects the same numbers as "FileVersion".
bool sameKey(const std::string& a, const char* b) {
  return platform::text::equalsIgnoreCase(a, b);
}

// The version block of a program file; `missing` when it has none.
uint32_t readVersionBlock(const std::string& path, res::ResourceFile& file, res::VersionBlock& block,
                          bool& missing) {
  // The open error is returned unchanged, and `missing` is reset first, so a caller can test it
  // after any call.
  missing = false;
  if (const uint32_t rc = file.open(path)) return rc;
  const res::Resource* r = file.find(res::kTypeVersion, res::resourceName(1));
  // A file without a version resource is not an error here: each caller decides what a missing
  // block means.
  if (!r) {
    missing = true;
    return 0;
  }
  auto decoded = res::decodeVersionBlock(r->data);
  if (!decoded) return res::kErrorInvalidData;
  block = *decoded;
  return 0;
}

// The block goes back under the same id 1 and its own language, and the result of commit is the
// caller's result.
uint32_t writeVersionBlock(res::ResourceFile& file, const res::VersionBlock& block) {
  file.update(res::kTypeVersion, res::resourceName(1), block.language, res::encodeVersionBlock(block));
  return file.commit();
}

}  // namespace

// Only the handler pointer is copied, since it is the class's one field.
CResource& CResource::operator=(const CResource& other) {
  handler_ = other.handler_;
  return *this;
}

uint32_t CResource::UpdateFileResource(uint32_t type, const char16_t* filePath, const char16_t* name,
                                       const void* data) {
  // GetResourceHandler picks the handler as a side effect: an unknown type leaves handler_ null
  // and returns 160 before the handler is called.
  if (!type || !filePath || !name || !data || !GetResourceHandler(type)) return kErrorBadArguments;
  return (this->*handler_)(filePath, name, data);
}

bool CResource::GetResourceHandler(uint32_t type) {
  switch (type) {
    case kTypeBitmap:
      handler_ = &CResource::BitmapResourceHandler;
      return true;
    case kTypeVersion:
      handler_ = &CResource::VersionResourceHandler;
      return true;
    case kTypeText:
      handler_ = &CResource::StringResourceHandler;
      return true;
    default:
      handler_ = nullptr;
      return false;
  }
}

uint32_t CResource::UpdateResourceInternal(const char16_t* filePath, uint32_t type, const char16_t* name,
                                           uint16_t language, const void* data, uint32_t size) {
  if (!filePath || !type || !name || !data) return kErrorBadArguments;
  res::ResourceFile file;
  if (const uint32_t rc = file.open(text8(filePath))) return rc;
  const auto* p = static_cast<const uint8_t*>(data);
  file.update(type, text8(name), language, std::vector<uint8_t>(p, p + size));
  return file.commit();
}

// The text is stored as little-endian UTF-16 with a two-byte terminator: "Hi" becomes 48 00 69 00
// 00 00, six bytes.
uint32_t CResource::StringResourceHandler(const char16_t* filePath, const char16_t* name, const void* data) {
  const std::u16string text = text16(static_cast<const char16_t*>(data));
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(uint8_t(c));
    bytes.push_back(uint8_t(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return UpdateResourceInternal(filePath, kTypeText, name, res::kLanguageNeutral, bytes.data(),
                                uint32_t(bytes.size()));
}

// `data` names a bitmap file on disk, whose bytes after its first 14 become the resource: a
// 1014-byte file gives 1000 bytes read from offset 14.
uint32_t CResource::BitmapResourceHandler(const char16_t* filePath, const char16_t* name, const void* data) {
  const std::string bitmap = text8(static_cast<const char16_t*>(data));
  const int fd = ::open(bitmap.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys::errorFromErrno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const uint32_t e = sys::errorFromErrno(errno);
    ::close(fd);
    return e;
  }
  // The resource is the bitmap without its 14-byte file header.
  if (st.st_size < 14 || st.st_size - 14 > off_t(res::kSectionSize)) {
    ::close(fd);
    // A file shorter than its header is reported as end of file; one whose body exceeds
    // kSectionSize is reported as out of memory.
    return st.st_size < 14 ? sys::kErrorHandleEof : sys::kErrorNotEnoughMemory;
  }
  std::vector<uint8_t> bytes(size_t(st.st_size - 14));
  const ssize_t got = bytes.empty() ? 0 : ::pread(fd, bytes.data(), bytes.size(), 14);
  // A failed read keeps its own error number, and a short read is reported as end of file.
  const uint32_t readError = got < 0 ? sys::errorFromErrno(errno) : sys::kErrorHandleEof;
  ::close(fd);
  if (got != ssize_t(bytes.size())) return readError;
  return UpdateResourceInternal(filePath, kTypeBitmap, name, res::kLanguageNeutralDefault, bytes.data(),
                                uint32_t(bytes.size()));
}

uint32_t CResource::VersionResourceHandler(const char16_t* filePath, const char16_t* key, const void* data) {
  const auto* v = static_cast<const VersionValue*>(data);
  // Only the value pointer needs checking here, because UpdateFileResource has already refused a
  // null `data`.
  if (!v->value) return kErrorBadArguments;
  return v->fixed ? UpdateFixedVersionResource(filePath, key, v->value)
                  : UpdateVariableVersionResource(filePath, key, v->value);
}

uint32_t CResource::UpdateVariableVersionResource(const char16_t* filePath, const char16_t* key,
                                                  const char16_t* value) {
  res::ResourceFile file;
  res::VersionBlock block;
  bool missing = false;
  if (const uint32_t rc = readVersionBlock(text8(filePath), file, block, missing)) return rc;
  // A file with no version block, or without this key, is left untouched and the call still
  // returns 0.
  if (missing) return 0;
  char path[260];
  std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", block.language, block.codePage,
                text8(key).c_str());
  res::VersionString* entry = block.find(text8(key));
  if (!entry) return 0;
  const std::u16string text = text16(value);
  // The new text must fit the space the string already has. Otherwise the entry keeps its old
  // text, a message naming its path goes to standard output, and the block is still written back.
  if (text.size() <= entry->slot.size()) {
    entry->slot = res::makeSlot(text, entry->slot.size());
  } else {
    std::printf(
        "ERROR: Unable to update resource %s. %s requires %d bytes and only %d bytes are available. Extend "
        "the "
        "corresponding data storage in setup.rc.\n",
        path, platform::text::utf16ToUtf8(text).c_str(), int(text.size()), int(entry->slot.size()));
    std::fflush(stdout);
  }
  return writeVersionBlock(file, block);
}

uint32_t CResource::UpdateFixedVersionResource(const char16_t* filePath, const char16_t* key,
                                               const char16_t* value) {
  int n[4] = {0, 0, 0, 0};
  if (std::sscanf(text8(value).c_str(), "%5d.%5d.%5d.%5d", &n[0], &n[1], &n[2], &n[3]) < 1)
    return kErrorBadArguments;
  // Each number is cut to 16 bits before being packed two to a 32-bit word, the first in the upper
  // half.
  const uint32_t high = (uint32_t(uint16_t(n[0])) << 16) | uint16_t(n[1]);
  const uint32_t low = (uint32_t(uint16_t(n[2])) << 16) | uint16_t(n[3]);
  const std::string k = text8(key);
  const bool file = sameKey(k, "FileVersion");
  // Any other key returns 0 before the file is opened.
  if (!file && !sameKey(k, "ProductVersion")) return 0;
  res::ResourceFile rf;
  res::VersionBlock block;
  bool missing = false;
  if (const uint32_t rc = readVersionBlock(text8(filePath), rf, block, missing)) return rc;
  // Unlike the string table, a missing block is reported here, as kErrorResourceDataNotFound.
  if (missing) return res::kErrorResourceDataNotFound;
  (file ? block.fileVersionMs : block.productVersionMs) = high;
  (file ? block.fileVersionLs : block.productVersionLs) = low;
  return writeVersionBlock(rf, block);
}

// Resource sections in program files: reading and writing their bytes.
#include "platform/resource/resource_file.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/text/text.h"

namespace platform::resource {

namespace {

// The section starts with this eight-byte marker. The table head is the marker, the entry count
// and the used byte count (16 bytes); each entry head holds type (4), language (2), name length
// (2) and data length (4).
constexpr char kMagic[8] = {'K', 'V', 'R', 'S', 'R', 'C', '0', '1'};
constexpr size_t kTableHead = 16;
constexpr size_t kEntryHead = 12;

uint32_t errorFromErrno(int err) {
  return platform::system::errorFromErrno(err);
}

// Owns one descriptor and closes it on every return path. A failed open (negative value) is not
// closed, and copying is deleted so nothing is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool readAt(int fd, void* buf, size_t n, uint64_t off) {
  return platform::system::preadFully(fd, buf, n, off_t(off));
}

bool writeAt(int fd, const void* buf, size_t n, uint64_t off) {
  return platform::system::pwriteFully(fd, buf, n, off_t(off));
}

uint32_t le32(const uint8_t* p) {
  // The top byte is widened before the 24-bit shift so the shift never reaches int's sign bit;
  // bytes 01 02 03 04 read as 0x04030201.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

template <class Ehdr, class Shdr>
uint32_t findSection(int fd, uint64_t fileSize, uint64_t& offset, uint64_t& size) {
  Ehdr eh;
  if (!readAt(fd, &eh, sizeof eh, 0)) return kErrorBadExeFormat;
  // An entry size unlike Shdr rejects a header of the other ELF class. Bounds are compared by
  // subtracting from fileSize so the sums cannot wrap.
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
    return kErrorBadExeFormat;
  if (eh.e_shoff > fileSize || uint64_t(eh.e_shnum) * sizeof(Shdr) > fileSize - eh.e_shoff)
    return kErrorBadExeFormat;
  std::vector<Shdr> sh(eh.e_shnum);
  if (!readAt(fd, sh.data(), sh.size() * sizeof(Shdr), eh.e_shoff)) return kErrorBadExeFormat;
  const Shdr& strtab = sh[eh.e_shstrndx];
  // The string table must lie inside the file and is capped at 16 MiB before anything is allocated
  // for it.
  if (strtab.sh_offset > fileSize || strtab.sh_size > fileSize - strtab.sh_offset ||
      strtab.sh_size > (16u << 20))
    return kErrorBadExeFormat;
  // One extra zero byte ends the last name even when the table itself does not.
  std::vector<char> names(strtab.sh_size + 1, '\0');
  if (!readAt(fd, names.data(), strtab.sh_size, strtab.sh_offset)) return kErrorBadExeFormat;
  for (const Shdr& s : sh) {
    // The first section with the reserved name decides. If it is not PROGBITS or runs past the
    // file's end, the result is an error, with no search for another.
    if (s.sh_name >= strtab.sh_size || std::strcmp(&names[s.sh_name], kSectionName) != 0) continue;
    if (s.sh_type != SHT_PROGBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset)
      return kErrorBadExeFormat;
    offset = s.sh_offset;
    size = s.sh_size;
    return 0;
  }
  return kErrorBadExeFormat;
}

}  // namespace

std::string resourceName(uint32_t id) {
  return "#" + std::to_string(id);
}

bool isElfFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char magic[SELFMAG];
  return fd.get() >= 0 && readAt(fd.get(), magic, SELFMAG, 0) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

std::string extensionOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

bool isProgramFile(const std::string& path) {
  const std::string ext = platform::text::asciiLower(extensionOf(path));
  // The extension test comes first, so "exe" and "dll" names never open the file; other paths are
  // opened to read the magic.
  return ext == "exe" || ext == "dll" || isElfFile(path);
}

std::vector<uint8_t> ResourceFile::encode(const std::vector<Resource>& resources, size_t capacity) {
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  put32(out, uint32_t(resources.size()));
  put32(out, 0);
  for (const Resource& r : resources) {
    // A name too long for the 16-bit length field, or data larger than the whole capacity, fails
    // before anything is copied.
    if (r.name.size() > 0xFFFF || r.data.size() > capacity) return {};
    put32(out, r.type);
    put16(out, r.language);
    put16(out, uint16_t(r.name.size()));
    put32(out, uint32_t(r.data.size()));
    out.insert(out.end(), r.name.begin(), r.name.end());
    out.insert(out.end(), r.data.begin(), r.data.end());
    while (out.size() % 4) out.push_back(0);
    // Entries end on 4-byte boundaries: a 2-byte name and 5 data bytes after the 16-byte head make
    // 35 bytes, padded to 36.
    if (out.size() > capacity) return {};
  }
  const uint32_t used = uint32_t(out.size());
  // The used count, written as 0 earlier, is patched in at offset 12 once every entry is in.
  for (int i = 0; i < 4; ++i) out[12 + i] = uint8_t(used >> (8 * i));
  out.resize(capacity, 0);
  return out;
}

std::optional<std::vector<Resource>> ResourceFile::decode(const uint8_t* data, size_t size) {
  if (size < kTableHead || std::memcmp(data, kMagic, 8) != 0) return std::nullopt;
  const uint32_t count = le32(data + 8);
  const uint32_t used = le32(data + 12);
  // All bounds use the used count, not size, so the zero padding after the table is never read as
  // entries.
  if (used < kTableHead || used > size) return std::nullopt;
  std::vector<Resource> out;
  size_t pos = kTableHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (used - pos < kEntryHead) return std::nullopt;
    Resource r;
    r.type = le32(data + pos);
    r.language = le16(data + pos + 4);
    const size_t nameLen = le16(data + pos + 6);
    const size_t dataLen = le32(data + pos + 8);
    pos += kEntryHead;
    // pos never exceeds used, so these subtractions cannot wrap; any length running past the used
    // bytes rejects the whole table.
    if (nameLen > used - pos || dataLen > used - pos - nameLen) return std::nullopt;
    r.name.assign(reinterpret_cast<const char*>(data + pos), nameLen);
    r.data.assign(data + pos + nameLen, data + pos + nameLen + dataLen);
    pos += nameLen + dataLen;
    pos = (pos + 3) & ~size_t(3);
    if (pos > used) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

uint32_t ResourceFile::open(const std::string& path) {
  path_ = path;
  resources_.clear();
  // State is cleared first, so a failed open leaves no table and a zero section size, which makes
  // commit refuse.
  offset_ = size_ = 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errorFromErrno(errno);
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return errorFromErrno(errno);
  unsigned char ident[EI_NIDENT];
  // Only little-endian ELF is read. The class byte then picks the 32- or 64-bit header layouts,
  // and any other class stays kErrorBadExeFormat.
  if (!readAt(fd.get(), ident, EI_NIDENT, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB)
    return kErrorBadExeFormat;
  uint32_t rc = kErrorBadExeFormat;
  if (ident[EI_CLASS] == ELFCLASS64)
    rc = findSection<Elf64_Ehdr, Elf64_Shdr>(fd.get(), uint64_t(end), offset_, size_);
  else if (ident[EI_CLASS] == ELFCLASS32)
    rc = findSection<Elf32_Ehdr, Elf32_Shdr>(fd.get(), uint64_t(end), offset_, size_);
  if (rc) return rc;
  std::vector<uint8_t> section(size_);
  if (!readAt(fd.get(), section.data(), section.size(), offset_)) return errorFromErrno(errno);
  auto table = decode(section.data(), section.size());
  if (!table) return kErrorInvalidData;
  resources_ = std::move(*table);
  return 0;
}

const Resource* ResourceFile::find(uint32_t type, const std::string& name) const {
  for (const Resource& r : resources_)
    if (r.type == type && r.name == name) return &r;
  return nullptr;
}

void ResourceFile::update(uint32_t type, const std::string& name, uint16_t language,
                          std::vector<uint8_t> data) {
  for (Resource& r : resources_) {
    // The language must match too: the same type and name in another language is appended as a new
    // entry.
    if (r.type == type && r.name == name && r.language == language) {
      r.data = std::move(data);
      return;
    }
  }
  resources_.push_back(Resource{type, name, language, std::move(data)});
}

uint32_t ResourceFile::commit() {
  if (size_ == 0) return kErrorBadExeFormat;
  // Encoding to exactly the section's size overwrites the whole section, zeroing what a longer
  // earlier table left. A table that is too large fails before the file is opened.
  std::vector<uint8_t> bytes = encode(resources_, size_);
  if (bytes.empty()) return kErrorInsufficientBuffer;
  // A link at the program's name is never written through; a descriptor's own path ("/proc/self/fd/N", the
  // way a writer hands over a file it made and holds open) is a link the kernel resolves to exactly that
  // file.
  const bool descriptorPath = path_.rfind("/proc/self/fd/", 0) == 0;
  // No O_TRUNC: the file keeps its length, and only the section's bytes are rewritten.
  Fd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | (descriptorPath ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return errorFromErrno(errno);
  // fsync makes success mean the bytes were handed to storage, not only written to the page cache.
  if (!writeAt(fd.get(), bytes.data(), bytes.size(), offset_) || ::fsync(fd.get()) != 0)
    return errorFromErrno(errno);
  return 0;
}

std::optional<std::vector<uint8_t>> loadResource(const std::string& path, uint32_t type,
                                                 const std::string& name, uint32_t* error) {
  ResourceFile file;
  uint32_t rc = file.open(path);
  // A readable table without the resource reports kErrorResourceDataNotFound. On success the error
  // is 0 and the data is returned by value.
  const Resource* r = rc ? nullptr : file.find(type, name);
  if (!rc && !r) rc = kErrorResourceDataNotFound;
  if (error) *error = rc;
  if (!r) return std::nullopt;
  return r->data;
}

}  // namespace platform::resource

#pragma once

// Resources carried inside a program file. On this platform a program file is ELF; its resources live in
// one reserved section of fixed size (kSectionName), found through the section headers and rewritten in
// place, so updating a resource never changes the file's size or moves anything after the section.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::resource {

inline constexpr const char* kSectionName = ".kvrsrc";
inline constexpr size_t kSectionSize = 256 * 1024;

// Resource types as the installer numbers them.
inline constexpr uint32_t kTypeBitmap = 2;
inline constexpr uint32_t kTypeIcon = 3;
inline constexpr uint32_t kTypeRcData = 10;
inline constexpr uint32_t kTypeVersion = 16;
inline constexpr uint32_t kTypeText = 40;

inline constexpr uint16_t kLanguageNeutral = 0;
inline constexpr uint16_t kLanguageNeutralDefault = 1024;

// Error numbers returned (Windows numbering, which callers report).
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorResourceDataNotFound = 1812;
inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;

// An integer resource name as text ("#99"); text names stand as they are.
std::string resourceName(uint32_t id);

// True when the file starts with the ELF magic.
bool isElfFile(const std::string& path);
// A program file: ELF by its magic, or a name whose extension is "exe" or "dll" (any case).
bool isProgramFile(const std::string& path);
// The text after the last dot of the path, the whole path when there is none.
std::string extensionOf(const std::string& path);

struct Resource {
  uint32_t type = 0;
  std::string name;
  uint16_t language = 0;
  std::vector<uint8_t> data;
};

// The resource table of one program file, read whole, changed in memory, written back by commit().
class ResourceFile {
 public:
  // Reads the table. Errors: the file cannot be read (errno mapped), kErrorBadExeFormat when it is no
  // ELF file or has no reserved section, kErrorInvalidData when the section's table is damaged.
  uint32_t open(const std::string& path);

  const std::string& path() const { return path_; }
  // Where the reserved section lies in the file.
  uint64_t sectionOffset() const { return offset_; }
  uint64_t sectionSize() const { return size_; }

  // The first resource of that type and name, any language.
  const Resource* find(uint32_t type, const std::string& name) const;
  const std::vector<Resource>& resources() const { return resources_; }

  // Replaces the resource of that type, name and language, or adds it.
  void update(uint32_t type, const std::string& name, uint16_t language, std::vector<uint8_t> data);
  // Writes the table back into the section; kErrorInsufficientBuffer when it no longer fits (the file
  // is left as it was), else an errno-mapped error or 0.
  uint32_t commit();

  // The table as the section holds it, padded with zeros to `capacity`; empty when it does not fit.
  static std::vector<uint8_t> encode(const std::vector<Resource>& resources, size_t capacity);
  static std::optional<std::vector<Resource>> decode(const uint8_t* data, size_t size);

 private:
  std::string path_;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  std::vector<Resource> resources_;
};

// Convenience: one resource's bytes from a program file (nullopt when the file, the section or the
// resource is missing; `error` tells which).
std::optional<std::vector<uint8_t>> loadResource(const std::string& path, uint32_t type,
                                                 const std::string& name, uint32_t* error = nullptr);

}  // namespace platform::resource

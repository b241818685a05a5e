#pragma once

// Rewrites version strings, bitmaps and texts inside a program file.

#include <cstdint>

// Rewrites resources inside another program file on disk: version strings and fixed version numbers,
// bitmaps and text resources. Every operation returns a system error number: 0 for success, 160 for
// bad arguments or an unhandled type, 8 when memory runs out, else the error of the file work.
// Texts are UTF-16 and zero-terminated. A resource name is a text; "#<number>" names an integer id.
class CResource {
 public:
  // The data argument of the version type.
  struct VersionValue {
    bool fixed;             // the fixed version numbers rather than the string table
    const char16_t* value;  // "1.2.3.4" for the fixed numbers
  };

  static constexpr uint32_t kTypeBitmap = 2;
  static constexpr uint32_t kTypeVersion = 16;
  static constexpr uint32_t kTypeText = 40;
  static constexpr uint32_t kErrorBadArguments = 160;

  CResource() = default;
  CResource(const CResource&) = default;
  CResource& operator=(const CResource& other);

  // `data`: bitmap file path (type 2), a VersionValue (type 16), the text (type 40).
  uint32_t UpdateFileResource(uint32_t type, const char16_t* filePath, const char16_t* name,
                              const void* data);

 protected:
  using Handler = uint32_t (CResource::*)(const char16_t* filePath, const char16_t* name, const void* data);

  bool GetResourceHandler(uint32_t type);
  uint32_t BitmapResourceHandler(const char16_t* filePath, const char16_t* name, const void* data);
  uint32_t StringResourceHandler(const char16_t* filePath, const char16_t* name, const void* data);
  uint32_t VersionResourceHandler(const char16_t* filePath, const char16_t* key, const void* data);
  uint32_t UpdateFixedVersionResource(const char16_t* filePath, const char16_t* key, const char16_t* value);
  uint32_t UpdateVariableVersionResource(const char16_t* filePath, const char16_t* key,
                                         const char16_t* value);
  uint32_t UpdateResourceInternal(const char16_t* filePath, uint32_t type, const char16_t* name,
                                  uint16_t language, const void* data, uint32_t size);

  Handler handler_ = nullptr;
};

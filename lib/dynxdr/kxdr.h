#pragma once

// Kxdr: encodes a structure into XDR, and decodes it back, by walking a field descriptor. Every field goes
// on the wire as its id and type word followed by its value, so readers skip fields they do not know and
// structures can grow without breaking older readers. Nested structures and arrays are prefixed by their
// byte length.

#include <cstddef>
#include <cstdint>

#include "lib/dynxdr/xdr.h"

// Status codes of the Kxdr functions. Array get and set operations may return codes of their own, which
// are passed on.
enum : int {
  KXDR_OK = 0,
  KXDR_ERR_STREAM = 1,  // a read ran past the end (or past an enclosing length); a write failed
  KXDR_ERR_NO_MEMORY = 2,
  KXDR_ERR_TOO_LONG = 3,  // text or array above its maximum, length word of all ones, nesting too deep
  KXDR_ERR_BAD_UTF8 = 4,
  KXDR_ERR_TYPE_MISMATCH = 5,  // a known field id arrived with another type, or a second time
  KXDR_ERR_BAD_TYPE = 7,       // type code not in the table, or an object that cannot be described
  KXDR_ERR_CANNOT_SKIP = 8,    // an unknown field whose length runs past the end
};

// Value types of a descriptor entry (the member at the offset, and its wire form after the field header).
enum : int32_t {
  KXDR_TYPE_END = 0,   // ends a descriptor
  KXDR_TYPE_CHAR = 1,  // one byte; one word 0-255
  KXDR_TYPE_BOOL = 2,  // one byte, as type 1; array elements of it take 4-byte slots unless a stride is set
  KXDR_TYPE_INT32 = 3,
  KXDR_TYPE_INT64 = 4,  // two words, high first
  KXDR_TYPE_UINT32 = 5,
  KXDR_TYPE_UINT64 = 6,
  KXDR_TYPE_FLOAT = 7,
  KXDR_TYPE_DOUBLE = 8,
  KXDR_TYPE_STRING = 9,     // char*: NUL-terminated UTF-8 or null; "" and null both travel as length 0
  KXDR_TYPE_STRUCT = 10,    // pointer to a structure or null
  KXDR_TYPE_ARRAY = 11,     // pointer to an array container or null
  KXDR_TYPE_OBJECT = 12,    // pointer to an object or null: type name, then its structure
  KXDR_TYPE_EMBEDDED = -1,  // structure inside the parent; travels as type 10
};

// Deepest nesting of structures, arrays and objects coded, so that hostile input cannot exhaust the stack.
constexpr uint32_t KXDR_MAX_DEPTH = 200;

struct Kxdr_Field;
struct Kxdr_StructDesc;
struct Kxdr_ArrayDesc;
struct Kxdr_ObjectDesc;

// Meaning depends on the entry's type: maximum text length in bytes for type 9 (0 none), the structure
// descriptor for types 10 and -1, the array descriptor for 11, the object descriptor for 12.
union Kxdr_FieldExtra {
  uintptr_t maxLength;
  const Kxdr_StructDesc* structDesc;
  const Kxdr_ArrayDesc* arrayDesc;
  const Kxdr_ObjectDesc* objectDesc;
};

// One descriptor entry. A descriptor is an array of entries with ascending ids, ended by type 0.
struct Kxdr_Field {
  int32_t type;
  uint32_t fieldId;
  int32_t offset;
  Kxdr_FieldExtra extra;
};

struct Kxdr_StructDesc {
  // A new zero-filled structure, or null when memory runs out.
  void* (*alloc)(const Kxdr_StructDesc* desc);
  // Releases a structure from alloc, including the members decoding stored in it (see Kxdr_Free).
  void (*release)(void* structure, const Kxdr_StructDesc* desc);
  const Kxdr_Field* fields;
};

// An array container is the application's; the marshaller sees the elements only as a packed array whose
// element size is 1 for type 1, 4 for types 2, 3, 5 and 7 (type 2: the stride when one is set), 8 for types
// 4, 6 and 8, and sizeof(void*) for the pointer types 9 to 12.
struct Kxdr_ArrayDesc {
  int32_t elementType;
  uint32_t maxCount;             // 0: none
  Kxdr_FieldExtra elementExtra;  // extra of type 10, 11 and 12 elements; type 2: stride in bytes (0: 4)
  // The container's elements and their count.
  int (*get)(const void* container, void** elements, uint32_t* count);
  // Makes a container holding copies of count elements and stores it in *containerMember. Elements of the
  // pointer types are handed over: on success the container owns what they point to; on failure nothing
  // is kept. elements is null when count is 0.
  int (*set)(void** containerMember, const void* elements, uint32_t count, uint32_t elementSize);
  // Releases an element array that get gave; may be null.
  void (*releaseArray)(void* elements, uint32_t count);
  void (*releaseContainer)(void* container, const Kxdr_ArrayDesc* desc);
};

struct Kxdr_ObjectDesc {
  // The address of the structure to encode, its type name and structure descriptor; null when the object
  // cannot be described.
  void* (*describe)(const void* object, const char** typeName, const Kxdr_StructDesc** structDesc);
  // The structure descriptor for a type name and the offset of the structure within the object; false for
  // an unknown name. The descriptor's alloc makes the whole object and returns its structure.
  bool (*lookup)(const char* typeName, const Kxdr_StructDesc** structDesc, ptrdiff_t* offset);
  void (*release)(void* object);
};

extern "C" {

// Encodes structure into a new buffer (free it with Kxdr_FreeBuffer). An empty encoding gives a null buffer
// and length 0.
int Kxdr_Marshal(const void* structure, const Kxdr_Field* desc, void** buffer, size_t* length);
// Decodes into the caller's zero-filled structure; on failure everything decoded so far is released.
int Kxdr_Unmarshal(void* structure, const Kxdr_Field* desc, const void* buffer, size_t length);
// Releases the members that decoding allocated and sets them to null; a null structure is ignored.
void Kxdr_Free(void* structure, const Kxdr_Field* desc);
void Kxdr_FreeBuffer(void* buffer);

// The coders underneath. The stream's op says whether they encode, decode or release.
int Kxdr_EncodeFields(const Kxdr_Field* desc, XdrStream* xdrs, void* structure);
int Kxdr_DecodeFields(const Kxdr_Field* desc, XdrStream* xdrs, void* structure, uint32_t length);
int Kxdr_SkipValue(XdrStream* xdrs, int32_t wireType);
int Kxdr_CodeValue(XdrStream* xdrs, void* structure, const Kxdr_Field* entry);
int Kxdr_CodeString(const Kxdr_Field* entry, XdrStream* xdrs, char** member);
int Kxdr_CodeStruct(XdrStream* xdrs, void* member, const Kxdr_Field* entry);
int Kxdr_CodeArray(XdrStream* xdrs, void** member, const Kxdr_Field* entry);
int Kxdr_CodeTypedObject(const Kxdr_Field* entry, XdrStream* xdrs, void** member);

}  // extern "C"

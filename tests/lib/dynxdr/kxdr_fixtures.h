#pragma once

// Structures, descriptors and helpers shared by the Kxdr suites.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dynxdr/kxdr.h"

namespace kxdrtest {

// Upper-case hexadecimal without separators.
std::string hex(const void* data, size_t length);
// Bytes from hexadecimal text; blanks are ignored.
std::vector<uint8_t> unhex(std::string_view text);

// Structures made by the test allocation functions and not yet released.
extern int liveStructs;

// Array container used by every array descriptor here: a copy of the packed elements.
struct TestArray {
  uint32_t count;
  uint32_t elementSize;
  char* elements;
};
TestArray* makeArray(const void* elements, uint32_t count, uint32_t elementSize);
int arrayGet(const void* container, void** elements, uint32_t* count);
int arraySet(void** containerMember, const void* elements, uint32_t count, uint32_t elementSize);
void arrayReleaseContainer(void* container, const Kxdr_ArrayDesc* desc);
// Element size that the last arraySet call received.
extern uint32_t lastSetElementSize;

struct Inner {
  int32_t value;
  char* name;
};
extern const Kxdr_Field kInnerFields[];
extern const Kxdr_StructDesc kInnerDesc;

struct Scalars {
  char c;
  uint8_t flag;
  int32_t i;
  int64_t l;
  uint32_t u;
  uint64_t ul;
  float f;
  double d;
};
extern const Kxdr_Field kScalarFields[];

// An object whose encoded structure sits behind a header.
struct Animal {
  uint32_t magic;
  Inner body;
};
constexpr uint32_t kAnimalMagic = 0x414E494D;
extern const Kxdr_StructDesc kAnimalBodyDesc;
extern const Kxdr_ObjectDesc kAnimalObjectDesc;
// Describes every object with an empty type name.
extern const Kxdr_ObjectDesc kNamelessObjectDesc;
Animal* makeAnimal(int32_t value, const char* name);

extern const Kxdr_ArrayDesc kInt32ArrayDesc;
extern const Kxdr_ArrayDesc kByteArrayDesc;
extern const Kxdr_ArrayDesc kInnerArrayDesc;

struct Outer {
  int32_t id;          // 1
  char* title;         // 2, at most 32 bytes
  Inner* child;        // 3
  Inner embedded;      // 4
  TestArray* numbers;  // 5, int32 elements
  TestArray* blob;     // 6, bytes, at most 64
  TestArray* items;    // 7, Inner* elements
  void* pet;           // 8, Animal
  double ratio;        // 9
};
extern const Kxdr_Field kOuterFields[];

// A list of any length, for nesting depth.
struct Node {
  int32_t value;
  Node* next;
};
extern const Kxdr_Field kNodeFields[];

// Allocation helpers with plain malloc, as decoding would make them.
char* dupText(const char* text);
Inner* makeInner(int32_t value, const char* name);

// The Outer used by the fixtures and the malformed-input table; release with Kxdr_Free.
void fillSampleOuter(Outer* outer);
// Its encoding.
extern const char* const kSampleOuterHex;

}  // namespace kxdrtest

/*
 * Provides the shared fixtures for the Kxdr suites: hex conversion helpers, a TestArray container
 * whose callbacks the array descriptors give to Kxdr, field tables and struct descriptors for
 * Inner, Scalars, Outer and a self-linked Node, and an Animal object whose encoded Inner body sits
 * after a magic header. Every allocation callback here raises liveStructs and every release
 * callback lowers it, so a suite can check that whatever it decoded or built was released. The
 * hand-built helpers makeInner and makeAnimal go through the same allocators, so fillSampleOuter's
 * value is counted like a decoded one. kSampleOuterHex is the encoding text paired with that
 * sample.
 */
#include "tests/lib/dynxdr/kxdr_fixtures.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kxdrtest {

// Raised by allocStruct and allocAnimalBody and lowered by releaseStruct and releaseAnimalBody, so
// it returns to its starting value only when each allocation has been released once.
int liveStructs = 0;
// Written only by arraySet, so it shows the element size Kxdr passed for the most recent array it
// built.
uint32_t lastSetElementSize = 0;

// Each byte becomes two upper-case digits, high nibble first, so the byte 0xAB gives "AB" and a
// length of 0 gives an empty string.
std::string hex(const void* data, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Only spaces and newlines are skipped; any other non-hex character, including a tab, maps outside
// 0..15 and throws. Letters go through toupper, so 'f' and 'F' both give 15.
std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  // Holds the first nibble of the byte being built, or -1 when none is pending; it survives
  // skipped blanks, so "A B" still yields the single byte 0xAB.
  int high = -1;
  for (char ch : text) {
    if (ch == ' ' || ch == '\n') continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::toupper(ch) - 'A' + 10);
    if (v < 0 || v > 15) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A leftover nibble means an odd digit count, which is refused rather than padded.
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

namespace {

// The descriptor is ignored; calloc zero-fills, so every pointer member starts null, which the
// release path relies on for members that were never set.
template <typename T>
void* allocStruct(const Kxdr_StructDesc*) {
  liveStructs++;
  return std::calloc(1, sizeof(T));
}

// Kxdr_Free first releases what the members own, using the descriptor's field table, and only then
// is the block itself freed, because the members are unreachable once it is gone.
void releaseStruct(void* structure, const Kxdr_StructDesc* desc) {
  Kxdr_Free(structure, desc->fields);
  std::free(structure);
  liveStructs--;
}

// Allocates a whole Animal and stamps the magic, but returns the address of its body, so Kxdr
// fills the Inner part through kInnerFields without seeing the header.
void* allocAnimalBody(const Kxdr_StructDesc*) {
  auto* animal = static_cast<Animal*>(std::calloc(1, sizeof(Animal)));
  animal->magic = kAnimalMagic;
  liveStructs++;
  return &animal->body;
}

// The structure must be a body pointer from allocAnimalBody: stepping back by the body's offset
// gives the address calloc returned, which is what free needs.
void releaseAnimalBody(void* structure, const Kxdr_StructDesc* desc) {
  Kxdr_Free(structure, desc->fields);
  std::free(static_cast<char*>(structure) - offsetof(Animal, body));
  liveStructs--;
}

// Refuses any object whose header lacks kAnimalMagic by returning nullptr; otherwise it reports
// the name "animal" and the body descriptor and returns the body address to encode.
void* describeAnimal(const void* object, const char** typeName, const Kxdr_StructDesc** desc) {
  auto* animal = static_cast<Animal*>(const_cast<void*>(object));
  if (animal->magic != kAnimalMagic) return nullptr;
  *typeName = "animal";
  *desc = &kAnimalBodyDesc;
  return &animal->body;
}

// The reverse of describeAnimal for decoding: only the name "animal" is accepted, and the offset
// tells the caller how far into the object the body lies.
bool lookupAnimal(const char* typeName, const Kxdr_StructDesc** desc, ptrdiff_t* offset) {
  if (std::strcmp(typeName, "animal") != 0) return false;
  *desc = &kAnimalBodyDesc;
  *offset = offsetof(Animal, body);
  return true;
}

// Receives the object's start, so it moves to the body first; releaseAnimalBody then steps back to
// the same start before freeing.
void releaseAnimal(void* object) {
  releaseAnimalBody(&static_cast<Animal*>(object)->body, &kAnimalBodyDesc);
}

// Unlike describeAnimal, it skips the magic check and always reports an empty type name with the
// body descriptor.
void* describeNameless(const void* object, const char** typeName, const Kxdr_StructDesc** desc) {
  *typeName = "";
  *desc = &kAnimalBodyDesc;
  return &static_cast<Animal*>(const_cast<void*>(object))->body;
}

}  // namespace

// With count 0 the element pointer stays null from calloc and nothing is copied. The byte count is
// computed in size_t, so 65536 elements of 65536 bytes give 4294967296 bytes instead of wrapping
// to 0 in 32 bits.
TestArray* makeArray(const void* elements, uint32_t count, uint32_t elementSize) {
  auto* array = static_cast<TestArray*>(std::calloc(1, sizeof(TestArray)));
  array->count = count;
  array->elementSize = elementSize;
  if (count) {
    array->elements = static_cast<char*>(std::malloc(static_cast<size_t>(count) * elementSize));
    std::memcpy(array->elements, elements, static_cast<size_t>(count) * elementSize);
  }
  return array;
}

// Hands out the container's own element buffer rather than a copy, and always reports KXDR_OK.
int arrayGet(const void* container, void** elements, uint32_t* count) {
  auto* array = static_cast<const TestArray*>(container);
  *elements = array->elements;
  *count = array->count;
  return KXDR_OK;
}

// Stores a fresh copy of the packed elements in the member it is given and notes the element size
// for tests that check it.
int arraySet(void** containerMember, const void* elements, uint32_t count, uint32_t elementSize) {
  lastSetElementSize = elementSize;
  *containerMember = makeArray(elements, count, elementSize);
  return KXDR_OK;
}

// Only element types whose value lies from KXDR_TYPE_STRING to KXDR_TYPE_OBJECT are walked before
// freeing; every other element type is freed as plain bytes.
void arrayReleaseContainer(void* container, const Kxdr_ArrayDesc* desc) {
  auto* array = static_cast<TestArray*>(container);
  if (desc->elementType >= KXDR_TYPE_STRING && desc->elementType <= KXDR_TYPE_OBJECT) {
    XdrStream release;
    // A Free-mode stream over no buffer lets Kxdr_CodeValue release an element's owned memory
    // without reading or writing bytes.
    XdrMem_Create(&release, nullptr, 0, XdrOp::Free);
    // Offset 0 because each call passes the element's own address as the base; the extra member
    // carries the array's structure, array or object descriptor down to the element.
    Kxdr_Field entry = {desc->elementType, 0, 0, desc->elementExtra};
    for (uint32_t i = 0; i < array->count; i++) {
      // The element address is base plus index times element size, so with 8-byte pointers the
      // element at index 2 starts 16 bytes in.
      Kxdr_CodeValue(&release, array->elements + static_cast<size_t>(i) * array->elementSize, &entry);
    }
  }
  std::free(array->elements);
  std::free(array);
}

// The END row terminates the table; both kInnerDesc and kAnimalBodyDesc use these rows.
const Kxdr_Field kInnerFields[] = {
    {KXDR_TYPE_INT32, 1, offsetof(Inner, value), {}},
    {KXDR_TYPE_STRING, 2, offsetof(Inner, name), {}},
    {KXDR_TYPE_END, 0, 0, {}},
};
const Kxdr_StructDesc kInnerDesc = {allocStruct<Inner>, releaseStruct, kInnerFields};

// One row per scalar kind, tagged 1 to 8 in member order; there is no struct descriptor with
// allocators for it here.
const Kxdr_Field kScalarFields[] = {
    {KXDR_TYPE_CHAR, 1, offsetof(Scalars, c), {}},
    {KXDR_TYPE_BOOL, 2, offsetof(Scalars, flag), {}},
    {KXDR_TYPE_INT32, 3, offsetof(Scalars, i), {}},
    {KXDR_TYPE_INT64, 4, offsetof(Scalars, l), {}},
    {KXDR_TYPE_UINT32, 5, offsetof(Scalars, u), {}},
    {KXDR_TYPE_UINT64, 6, offsetof(Scalars, ul), {}},
    {KXDR_TYPE_FLOAT, 7, offsetof(Scalars, f), {}},
    {KXDR_TYPE_DOUBLE, 8, offsetof(Scalars, d), {}},
    {KXDR_TYPE_END, 0, 0, {}},
};

// Same fields as kInnerDesc, but allocation and release go through the Animal header so the body
// always sits inside a full Animal.
const Kxdr_StructDesc kAnimalBodyDesc = {allocAnimalBody, releaseAnimalBody, kInnerFields};
const Kxdr_ObjectDesc kAnimalObjectDesc = {describeAnimal, lookupAnimal, releaseAnimal};
// Uses the same lookup and release as kAnimalObjectDesc; only the describe step differs.
const Kxdr_ObjectDesc kNamelessObjectDesc = {describeNameless, lookupAnimal, releaseAnimal};

// Counts in liveStructs through allocAnimalBody, then converts the body pointer back to the Animal
// start that Outer's pet member stores.
Animal* makeAnimal(int32_t value, const char* name) {
  Inner* body = static_cast<Inner*>(allocAnimalBody(&kAnimalBodyDesc));
  body->value = value;
  body->name = dupText(name);
  return reinterpret_cast<Animal*>(reinterpret_cast<char*>(body) - offsetof(Animal, body));
}

// The second member is 0 here and 64 for the byte array, which matches the 64-byte limit Outer
// gives for blob.
const Kxdr_ArrayDesc kInt32ArrayDesc = {KXDR_TYPE_INT32,      0, {}, arrayGet, arraySet, nullptr,
                                        arrayReleaseContainer};
const Kxdr_ArrayDesc kByteArrayDesc = {KXDR_TYPE_CHAR,       64, {}, arrayGet, arraySet, nullptr,
                                       arrayReleaseContainer};
// Elements are Inner pointers, each allocated and released through kInnerDesc.
const Kxdr_ArrayDesc kInnerArrayDesc = {KXDR_TYPE_STRUCT, 0,       {.structDesc = &kInnerDesc}, arrayGet,
                                        arraySet,         nullptr, arrayReleaseContainer};

// Tags 1 to 9 follow Outer's member order; title is limited to 32 bytes by maxLength.
const Kxdr_Field kOuterFields[] = {
    {KXDR_TYPE_INT32, 1, offsetof(Outer, id), {}},
    {KXDR_TYPE_STRING, 2, offsetof(Outer, title), {.maxLength = 32}},
    {KXDR_TYPE_STRUCT, 3, offsetof(Outer, child), {.structDesc = &kInnerDesc}},
    {KXDR_TYPE_EMBEDDED, 4, offsetof(Outer, embedded), {.structDesc = &kInnerDesc}},
    {KXDR_TYPE_ARRAY, 5, offsetof(Outer, numbers), {.arrayDesc = &kInt32ArrayDesc}},
    {KXDR_TYPE_ARRAY, 6, offsetof(Outer, blob), {.arrayDesc = &kByteArrayDesc}},
    {KXDR_TYPE_ARRAY, 7, offsetof(Outer, items), {.arrayDesc = &kInnerArrayDesc}},
    {KXDR_TYPE_OBJECT, 8, offsetof(Outer, pet), {.objectDesc = &kAnimalObjectDesc}},
    {KXDR_TYPE_DOUBLE, 9, offsetof(Outer, ratio), {}},
    {KXDR_TYPE_END, 0, 0, {}},
};

// Declared ahead so the next field table can point at it, making the list self-recursive to any
// depth.
extern const Kxdr_StructDesc kNodeDesc;
const Kxdr_Field kNodeFields[] = {
    {KXDR_TYPE_INT32, 1, offsetof(Node, value), {}},
    {KXDR_TYPE_STRUCT, 2, offsetof(Node, next), {.structDesc = &kNodeDesc}},
    {KXDR_TYPE_END, 0, 0, {}},
};
const Kxdr_StructDesc kNodeDesc = {allocStruct<Node>, releaseStruct, kNodeFields};

// The copy comes from malloc so the release path can free it; text must not be null, which is why
// makeInner checks before calling.
char* dupText(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

// A null name stays null instead of becoming an empty string.
Inner* makeInner(int32_t value, const char* name) {
  auto* inner = static_cast<Inner*>(allocStruct<Inner>(&kInnerDesc));
  inner->value = value;
  inner->name = name ? dupText(name) : nullptr;
  return inner;
}

// Resets the whole Outer first, so embedded.name stays null and nothing left from earlier is
// reused. Building it raises liveStructs by 3: the child, the single item and the pet.
void fillSampleOuter(Outer* outer) {
  *outer = {};
  outer->id = 5;
  outer->title = dupText("hi");
  outer->child = makeInner(7, "ab");
  outer->embedded.value = -1;
  int32_t numbers[] = {1, 2};
  outer->numbers = makeArray(numbers, 2, 4);
  uint8_t blob[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  outer->blob = makeArray(blob, 5, 1);
  Inner* items[] = {makeInner(1, "x")};
  outer->items = makeArray(items, 1, sizeof(Inner*));
  outer->pet = makeAnimal(3, "cat");
  outer->ratio = 0.5;
}

// Spaces inside the text are skipped by unhex, and pieces joined without a blank still pair
// correctly because unhex reads digits two at a time regardless of grouping.
const char* const kSampleOuterHex =
    "00000001 00000003 00000005"
    "00000002 00000009 00000002 68690000"
    "00000003 0000000A 0000001C 00000001 00000003 00000007 00000002 00000009 00000002 61620000"
    "00000004 0000000A 00000018 00000001 00000003 FFFFFFFF 00000002 00000009 00000000"
    "00000005 0000000B 0000000C 00000002 00000001 00000002"
    "00000006 0000000B 00000005 AABBCCDD EE000000"
    "00000007 0000000B 00000024 00000001"
    " 0000001C 00000001 00000003 00000001 00000002 00000009 00000001 78000000"
    "00000008 0000000C 00000006 616E696D 616C0000"
    " 0000001C 00000001 00000003 00000003 00000002 00000009 00000003 63617400"
    "00000009 00000008 3FE00000 00000000";

}  // namespace kxdrtest

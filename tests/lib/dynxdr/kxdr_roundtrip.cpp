// A descriptor that reaches every value type, nested and recursive structures, arrays of every element
// kind and typed objects, and the checks run on every input the fuzz target sees.
#include "tests/lib/dynxdr/kxdr_roundtrip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/lib/dynxdr/kxdr_fixtures.h"

namespace kxdrtest {
namespace {

// A local copy of the counting allocator, because allocStruct sits in the fixtures file's unnamed
// namespace.
void* allocOuter(const Kxdr_StructDesc*) {
  liveStructs++;
  return std::calloc(1, sizeof(Outer));
}

// Works for any descriptor because it frees through desc->fields, which is why the Node descriptor
// below reuses it.
void releaseOuter(void* structure, const Kxdr_StructDesc* desc) {
  Kxdr_Free(structure, desc->fields);
  std::free(structure);
  liveStructs--;
}

const Kxdr_StructDesc kOuterDesc = {allocOuter, releaseOuter, kOuterFields};
extern const Kxdr_StructDesc kNodeStructDesc;
// Only the head node comes from this allocator; later nodes follow kNodeFields' link to kNodeDesc,
// which also counts in liveStructs.
const Kxdr_StructDesc kNodeStructDesc = {[](const Kxdr_StructDesc*) -> void* {
                                           liveStructs++;
                                           return std::calloc(1, sizeof(Node));
                                         },
                                         releaseOuter, kNodeFields};

const Kxdr_ArrayDesc kStrings = {KXDR_TYPE_STRING, 8, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kBools = {KXDR_TYPE_BOOL, 0,       {.maxLength = 1},     arrayGet,
                               arraySet,       nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kDoubles = {KXDR_TYPE_DOUBLE, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kNested = {
    KXDR_TYPE_ARRAY, 0, {.arrayDesc = &kInt32ArrayDesc}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kObjects = {
    KXDR_TYPE_OBJECT,     0, {.objectDesc = &kAnimalObjectDesc}, arrayGet, arraySet, nullptr,
    arrayReleaseContainer};
const Kxdr_ArrayDesc kOuters = {KXDR_TYPE_STRUCT, 4,       {.structDesc = &kOuterDesc}, arrayGet,
                                arraySet,         nullptr, arrayReleaseContainer};

// One member per Kxdr feature: embedded scalars, a nested structure, a recursive list, arrays of
// every element kind and a bounded string.
struct Root {
  Scalars scalars;
  Outer* outer;
  Node* list;
  TestArray* strings;
  TestArray* bools;
  TestArray* doubles;
  TestArray* nested;
  TestArray* objects;
  TestArray* outers;
  char* tail;
};
// No allocators, because the scalars are embedded and their storage is part of Root itself.
const Kxdr_StructDesc kScalarsDesc = {nullptr, nullptr, kScalarFields};

// Tags 4 and 8 are not used, so the numbers run 1 to 3 and then 5 to 12.
const Kxdr_Field kRootFields[] = {
    {KXDR_TYPE_EMBEDDED, 1, offsetof(Root, scalars), {.structDesc = &kScalarsDesc}},
    {KXDR_TYPE_STRUCT, 2, offsetof(Root, outer), {.structDesc = &kOuterDesc}},
    {KXDR_TYPE_STRUCT, 3, offsetof(Root, list), {.structDesc = &kNodeStructDesc}},
    {KXDR_TYPE_ARRAY, 5, offsetof(Root, strings), {.arrayDesc = &kStrings}},
    {KXDR_TYPE_ARRAY, 6, offsetof(Root, bools), {.arrayDesc = &kBools}},
    {KXDR_TYPE_ARRAY, 7, offsetof(Root, doubles), {.arrayDesc = &kDoubles}},
    {KXDR_TYPE_ARRAY, 9, offsetof(Root, nested), {.arrayDesc = &kNested}},
    {KXDR_TYPE_ARRAY, 10, offsetof(Root, objects), {.arrayDesc = &kObjects}},
    {KXDR_TYPE_ARRAY, 11, offsetof(Root, outers), {.arrayDesc = &kOuters}},
    {KXDR_TYPE_STRING, 12, offsetof(Root, tail), {.maxLength = 16}},
    {KXDR_TYPE_END, 0, 0, {}},
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kxdr round trip: %s\n", what);
  std::abort();
}

}  // namespace

// Decodes, encodes, decodes the result and encodes again, then compares the two encodings, so a
// value that changes on a round trip is caught even when both steps succeed.
int decodeAndCheck(const uint8_t* data, size_t size) {
  // Zero-initialised so decoding starts with every pointer member null and unset members stay
  // releasable.
  Root root = {};
  int status = Kxdr_Unmarshal(&root, kRootFields, data, size);
  if (status != KXDR_OK) {
    // This assumes liveStructs was zero on entry; a refused input must release whatever it had
    // built before returning.
    if (liveStructs != 0) fail("structures left after a refused input");
    return status;
  }
  void* first;
  size_t firstLength;
  if (Kxdr_Marshal(&root, kRootFields, &first, &firstLength) != KXDR_OK)
    fail("decoded value does not encode");
  Root again = {};
  if (Kxdr_Unmarshal(&again, kRootFields, first, firstLength) != KXDR_OK)
    fail("own encoding does not decode");
  void* second;
  size_t secondLength;
  if (Kxdr_Marshal(&again, kRootFields, &second, &secondLength) != KXDR_OK) fail("second encoding failed");
  // Lengths are compared first, and memcmp is skipped for two empty encodings.
  if (firstLength != secondLength || (firstLength && std::memcmp(first, second, firstLength) != 0)) {
    fail("encoding is not stable");
  }
  Kxdr_FreeBuffer(first);
  Kxdr_FreeBuffer(second);
  // Both decoded values are released before the final check, so each structure made by either
  // decode must be freed exactly once.
  Kxdr_Free(&root, kRootFields);
  Kxdr_Free(&again, kRootFields);
  if (liveStructs != 0) fail("structures left after release");
  return KXDR_OK;
}

}  // namespace kxdrtest

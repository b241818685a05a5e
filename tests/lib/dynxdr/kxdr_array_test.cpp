// Arrays of every element kind: wire form, the element sizes the container sees, and round trips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/lib/dynxdr/kxdr_fixtures.h"

using namespace kxdrtest;

namespace {

// Bool arrays with an empty union keep each bool in a 4-byte slot in memory, so the decoder hands
// Set an element size of 4 (see the "bool in 4-byte slots" case).
const Kxdr_ArrayDesc kBoolSlots = {KXDR_TYPE_BOOL, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
// Setting the union's length member to 1 makes the decoder give Set an element size of 1 for
// bools, while on the wire each bool still takes a full word.
const Kxdr_ArrayDesc kBoolPacked = {KXDR_TYPE_BOOL, 0,       {.maxLength = 1},     arrayGet,
                                    arraySet,       nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kUInt32s = {KXDR_TYPE_UINT32, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kInt64s = {KXDR_TYPE_INT64, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kUInt64s = {KXDR_TYPE_UINT64, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kFloats = {KXDR_TYPE_FLOAT, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kDoubles = {KXDR_TYPE_DOUBLE, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
const Kxdr_ArrayDesc kStrings = {KXDR_TYPE_STRING, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
// Each element slot holds a TestArray pointer described by kInt32ArrayDesc, so each element is a
// nested array with its own length and count.
const Kxdr_ArrayDesc kNested = {
    KXDR_TYPE_ARRAY, 0, {.arrayDesc = &kInt32ArrayDesc}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
// Each element slot holds an object pointer: a null slot is one zero word, and a live object is
// its type name followed by its structure.
const Kxdr_ArrayDesc kObjects = {
    KXDR_TYPE_OBJECT,     0, {.objectDesc = &kAnimalObjectDesc}, arrayGet, arraySet, nullptr,
    arrayReleaseContainer};

// The only member sits at offset 0, which is the offset the field descriptors in this file use.
struct Holder {
  TestArray* array;
};

// One table row: wire holds the expected bytes after the id and type words, and elementSize is the
// size Set must receive when the same bytes are decoded.
struct Case {
  const char* name;
  const Kxdr_ArrayDesc* desc;
  TestArray* (*make)();
  const char* wire;  // after the field header
  uint32_t elementSize;
};

// The element size passed to makeArray is sizeof(T), taken from the C array's element type.
template <typename T, size_t N>
TestArray* arrayOf(const T (&values)[N]) {
  return makeArray(values, N, sizeof(T));
}

// Each array first gives the byte length of what follows and then the count. Byte arrays differ:
// they give only the byte count and then the bytes, padded to 4. For int64 {-2}, 4 bytes for the
// count plus 8 for the value give 0000000C.
const Case kCases[] = {
    {"bytes", &kByteArrayDesc,
     [] {
       const uint8_t v[] = {1, 2, 3, 4, 5, 6};
       return arrayOf(v);
     },
     "00000006 01020304 05060000", 1},
    {"bool in 4-byte slots", &kBoolSlots,
     [] {
       const int32_t v[] = {1, 0, 1};
       return arrayOf(v);
     },
     "00000010 00000003 00000001 00000000 00000001", 4},
    {"bool with stride 1", &kBoolPacked,
     [] {
       const uint8_t v[] = {0, 1};
       return arrayOf(v);
     },
     "0000000C 00000002 00000000 00000001", 1},
    {"int32", &kInt32ArrayDesc,
     [] {
       const int32_t v[] = {-1, 2};
       return arrayOf(v);
     },
     "0000000C 00000002 FFFFFFFF 00000002", 4},
    {"uint32", &kUInt32s,
     [] {
       const uint32_t v[] = {0x80000000u};
       return arrayOf(v);
     },
     "00000008 00000001 80000000", 4},
    {"int64", &kInt64s,
     [] {
       const int64_t v[] = {-2};
       return arrayOf(v);
     },
     "0000000C 00000001 FFFFFFFF FFFFFFFE", 8},
    {"uint64", &kUInt64s,
     [] {
       const uint64_t v[] = {0x0000000100000002ull, 3};
       return arrayOf(v);
     },
     "00000014 00000002 00000001 00000002 00000000 00000003", 8},
    {"float", &kFloats,
     [] {
       const float v[] = {-2.0f};
       return arrayOf(v);
     },
     "00000008 00000001 C0000000", 4},
    {"double", &kDoubles,
     [] {
       const double v[] = {1.0};
       return arrayOf(v);
     },
     "0000000C 00000001 3FF00000 00000000", 8},
    {"strings", &kStrings,
     [] {
       // The null text becomes a zero length word, so 00000010 counts 4 for the count, 8 for the
       // length and padded text, and 4 for the null.
       char* v[] = {dupText("a"), nullptr};
       return arrayOf(v);
     },
     "00000010 00000002 00000001 61000000 00000000", sizeof(void*)},
    {"structures", &kInnerArrayDesc,
     [] {
       // A structure element has its own length word: 00000018 covers the two 12-byte fields of
       // the Inner, and the null element is a single zero word.
       Inner* v[] = {makeInner(2, nullptr), nullptr};
       return arrayOf(v);
     },
     "00000024 00000002"
     " 00000018 00000001 00000003 00000002 00000002 00000009 00000000"
     " 00000000",
     sizeof(void*)},
    {"arrays", &kNested,
     [] {
       // The inner array encodes as 00000008 00000001 00000007. The null one after it is one zero
       // word, so the outer length is 4 + 12 + 4 = 20 = 0x14.
       const int32_t inner[] = {7};
       TestArray* v[] = {arrayOf(inner), nullptr};
       return arrayOf(v);
     },
     "00000014 00000002 00000008 00000001 00000007 00000000", sizeof(void*)},
    {"objects", &kObjects,
     [] {
       // The null object comes first, to show that it costs one zero word and does not disturb the
       // named object that follows.
       void* v[] = {nullptr, makeAnimal(3, "cat")};
       return arrayOf(v);
     },
     "00000034 00000002 00000000 00000006 616E696D 616C0000"
     " 0000001C 00000001 00000003 00000003 00000002 00000009 00000003 63617400",
     sizeof(void*)},
};

class KxdrArrays : public ::testing::TestWithParam<Case> {};

// Three checks: the bytes match the table, decoding reports the expected element size and count,
// and re-encoding the decoded array gives the same bytes.
TEST_P(KxdrArrays, WireFormAndRoundTrip) {
  const Case& c = GetParam();
  const Kxdr_Field fields[] = {{KXDR_TYPE_ARRAY, 1, 0, {.arrayDesc = c.desc}}, {KXDR_TYPE_END, 0, 0, {}}};
  Holder h = {c.make()};
  void* buffer;
  size_t length;
  ASSERT_EQ(Kxdr_Marshal(&h, fields, &buffer, &length), KXDR_OK);
  // The field has id 1 and array wire type 0000000B, so those two words begin every expected
  // buffer.
  std::vector<uint8_t> expected = unhex(std::string("00000001 0000000B ") + c.wire);
  EXPECT_EQ(hex(buffer, length), hex(expected.data(), expected.size()));

  Holder back = {};
  // The counter is reset so that the check below can only see the size passed by this decode.
  lastSetElementSize = 0;
  ASSERT_EQ(Kxdr_Unmarshal(&back, fields, buffer, length), KXDR_OK);
  EXPECT_EQ(lastSetElementSize, c.elementSize);
  ASSERT_NE(back.array, nullptr);
  // Only the count is compared here; the element contents are checked by the byte comparison after
  // re-encoding.
  EXPECT_EQ(back.array->count, h.array->count);
  void* again;
  size_t againLength;
  ASSERT_EQ(Kxdr_Marshal(&back, fields, &again, &againLength), KXDR_OK);
  EXPECT_EQ(hex(again, againLength), hex(buffer, length));

  Kxdr_FreeBuffer(buffer);
  Kxdr_FreeBuffer(again);
  // Free releases both holders through the descriptor and clears the member. liveStructs at 0
  // shows that no decoded structure or object is left behind.
  Kxdr_Free(&h, fields);
  Kxdr_Free(&back, fields);
  EXPECT_EQ(back.array, nullptr);
  EXPECT_EQ(liveStructs, 0);
}

// Test names may hold only letters, digits and underscores, so every other character of the case
// name becomes an underscore.
INSTANTIATE_TEST_SUITE_P(EveryElementKind, KxdrArrays, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; p++) n += std::isalnum(*p) ? *p : '_';
  return n;
});

// An empty array is one zero length word, the same bytes an absent array gets. Decoding still
// calls Set with count 0, so the holder gets a non-null array rather than null.
TEST(KxdrArrays, EmptyArraysAreOneWordAndDecodeThroughSetWithCountZero) {
  for (const Kxdr_ArrayDesc* desc : {&kByteArrayDesc, &kInt32ArrayDesc, &kStrings}) {
    const Kxdr_Field fields[] = {{KXDR_TYPE_ARRAY, 1, 0, {.arrayDesc = desc}}, {KXDR_TYPE_END, 0, 0, {}}};
    // No elements and element size 1. The same array is encoded through each of the three
    // descriptors.
    Holder h = {makeArray(nullptr, 0, 1)};
    void* buffer;
    size_t length;
    ASSERT_EQ(Kxdr_Marshal(&h, fields, &buffer, &length), KXDR_OK);
    EXPECT_EQ(hex(buffer, length), "000000010000000B00000000");
    Holder back = {};
    ASSERT_EQ(Kxdr_Unmarshal(&back, fields, buffer, length), KXDR_OK);
    ASSERT_NE(back.array, nullptr);
    EXPECT_EQ(back.array->count, 0u);
    Kxdr_FreeBuffer(buffer);
    Kxdr_Free(&h, fields);
    Kxdr_Free(&back, fields);
  }
}

TEST(KxdrArrays, SetFailureIsPassedOnAndReleasesTheElements) {
  // Set refuses every call with 77. The decoder must return that code unchanged, leave the member
  // null, and release the text it already decoded.
  const Kxdr_ArrayDesc refusing = {KXDR_TYPE_STRING,
                                   0,
                                   {},
                                   arrayGet,
                                   [](void**, const void*, uint32_t, uint32_t) { return 77; },
                                   nullptr,
                                   arrayReleaseContainer};
  const Kxdr_Field fields[] = {{KXDR_TYPE_ARRAY, 1, 0, {.arrayDesc = &refusing}}, {KXDR_TYPE_END, 0, 0, {}}};
  // An array of two texts, one of them null: the same bytes as the "strings" case.
  std::vector<uint8_t> wire = unhex("00000001 0000000B 00000010 00000002 00000001 61000000 00000000");
  Holder back = {};
  // The decoded text "a" must be released, not leaked (checked under AddressSanitizer).
  EXPECT_EQ(Kxdr_Unmarshal(&back, fields, wire.data(), wire.size()), 77);
  EXPECT_EQ(back.array, nullptr);
}

}  // namespace

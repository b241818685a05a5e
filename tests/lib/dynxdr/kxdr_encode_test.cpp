// Kxdr encoding: hex fixtures for every value type, field headers, nesting, arrays and typed objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/lib/dynxdr/kxdr_fixtures.h"

using namespace kxdrtest;

namespace {

// Buffer and length start as non-null and 99, so a failure has to reset them to null and 0 to pass
// the checks below.
std::string marshalHex(const void* structure, const Kxdr_Field* desc, int expectStatus = KXDR_OK) {
  void* buffer = reinterpret_cast<void*>(1);
  size_t length = 99;
  int status = Kxdr_Marshal(structure, desc, &buffer, &length);
  EXPECT_EQ(status, expectStatus);
  if (status != KXDR_OK) {
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    return "";
  }
  std::string out = hex(buffer, length);
  Kxdr_FreeBuffer(buffer);
  return out;
}

// Passing the text through unhex and hex drops the spaces, so expected values can be written in
// spaced words.
std::string normal(const char* spacedHex) {
  std::vector<uint8_t> bytes = unhex(spacedHex);
  return hex(bytes.data(), bytes.size());
}

// Each field is its id, its wire type and its value in big-endian words. The char 0xFF becomes
// 000000FF, and 64-bit values take two words with the high word first.
TEST(KxdrEncode, EveryScalarTypeWithItsFieldHeader) {
  Scalars s = {};
  s.c = static_cast<char>(0xFF);
  s.flag = 1;
  s.i = -2;
  s.l = 0x0102030405060708;
  s.u = 0xDEADBEEF;
  s.ul = 0xFFFFFFFFFFFFFFFEull;
  s.f = 1.5f;
  s.d = 1.0;
  EXPECT_EQ(marshalHex(&s, kScalarFields), normal("00000001 00000001 000000FF"
                                                  "00000002 00000002 00000001"
                                                  "00000003 00000003 FFFFFFFE"
                                                  "00000004 00000004 01020304 05060708"
                                                  "00000005 00000005 DEADBEEF"
                                                  "00000006 00000006 FFFFFFFF FFFFFFFE"
                                                  "00000007 00000007 3FC00000"
                                                  "00000008 00000008 3FF00000 00000000"));
}

// The sample holds every member kind at once; it must match the fixture byte for byte and free
// completely afterwards.
TEST(KxdrEncode, NestedStructuresArraysAndObjects) {
  Outer outer;
  fillSampleOuter(&outer);
  EXPECT_EQ(marshalHex(&outer, kOuterFields), normal(kSampleOuterHex));
  Kxdr_Free(&outer, kOuterFields);
  EXPECT_EQ(liveStructs, 0);
}

// Null text, structure pointers, arrays and objects are each one zero word. The embedded structure
// (id 4) is still written in full: 0x18 bytes for its two 12-byte fields. The double takes two
// zero words.
TEST(KxdrEncode, AbsentMembersAreOneZeroWord) {
  Outer outer = {};
  EXPECT_EQ(marshalHex(&outer, kOuterFields), normal("00000001 00000003 00000000"
                                                     "00000002 00000009 00000000"
                                                     "00000003 0000000A 00000000"
                                                     "00000004 0000000A 00000018"
                                                     " 00000001 00000003 00000000 00000002 00000009 00000000"
                                                     "00000005 0000000B 00000000"
                                                     "00000006 0000000B 00000000"
                                                     "00000007 0000000B 00000000"
                                                     "00000008 0000000C 00000000"
                                                     "00000009 00000008 00000000 00000000"));
}

// Null and empty text both encode as length 0, and both decode back as null.
TEST(KxdrEncode, EmptyAndNullTextAreBothLengthZero) {
  Inner a = {1, nullptr};
  Inner b = {1, const_cast<char*>("")};
  EXPECT_EQ(marshalHex(&a, kInnerFields), marshalHex(&b, kInnerFields));
  EXPECT_EQ(marshalHex(&a, kInnerFields), normal("00000001 00000003 00000001 00000002 00000009 00000000"));
}

// With maxLength 4, "abcd" fits exactly and "abcde" is refused. C3 28 is refused because the byte
// after the lead byte is not a continuation byte. C3 A9 is 2 bytes, padded with two zeros.
TEST(KxdrEncode, TextMaximumAndUtf8) {
  struct Text {
    char* text;
  };
  const Kxdr_Field fields[] = {{KXDR_TYPE_STRING, 1, 0, {.maxLength = 4}}, {KXDR_TYPE_END, 0, 0, {}}};
  Text t = {const_cast<char*>("abcd")};
  EXPECT_EQ(marshalHex(&t, fields), normal("00000001 00000009 00000004 61626364"));
  t.text = const_cast<char*>("abcde");
  marshalHex(&t, fields, KXDR_ERR_TOO_LONG);
  t.text = const_cast<char*>("\xC3\x28");
  marshalHex(&t, fields, KXDR_ERR_BAD_UTF8);
  t.text = const_cast<char*>("\xC3\xA9");
  EXPECT_EQ(marshalHex(&t, fields), normal("00000001 00000009 00000002 C3A90000"));
}

TEST(KxdrEncode, DescriptorAndObjectFaults) {
  struct One {
    int32_t v;
    void* object;
  };
  One one = {1, nullptr};
  // The encoder refuses field type 13 with KXDR_ERR_BAD_TYPE.
  const Kxdr_Field badType[] = {{13, 1, 0, {}}, {KXDR_TYPE_END, 0, 0, {}}};
  marshalHex(&one, badType, KXDR_ERR_BAD_TYPE);

  // An empty type name would read back as a null object followed by stray bytes.
  one.object = makeAnimal(1, "x");
  const Kxdr_Field nameless[] = {
      {KXDR_TYPE_OBJECT, 1, offsetof(One, object), {.objectDesc = &kNamelessObjectDesc}},
      {KXDR_TYPE_END, 0, 0, {}}};
  marshalHex(&one, nameless, KXDR_ERR_BAD_TYPE);

  // An object the descriptor cannot describe.
  const Kxdr_Field animal[] = {
      {KXDR_TYPE_OBJECT, 1, offsetof(One, object), {.objectDesc = &kAnimalObjectDesc}},
      {KXDR_TYPE_END, 0, 0, {}}};
  // With the magic cleared, the descriptor refuses the object. The magic is restored before the
  // object is released through Kxdr_Free.
  static_cast<Animal*>(one.object)->magic = 0;
  marshalHex(&one, animal, KXDR_ERR_BAD_TYPE);
  static_cast<Animal*>(one.object)->magic = kAnimalMagic;
  Kxdr_Free(&one, animal);
  EXPECT_EQ(one.object, nullptr);
  EXPECT_EQ(liveStructs, 0);

  // An array element type that is not in the table.
  const Kxdr_ArrayDesc badElements = {-1, 0, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
  const Kxdr_Field badArray[] = {{KXDR_TYPE_ARRAY, 1, offsetof(One, object), {.arrayDesc = &badElements}},
                                 {KXDR_TYPE_END, 0, 0, {}}};
  int32_t numbers[] = {1};
  one.object = makeArray(numbers, 1, 4);
  marshalHex(&one, badArray, KXDR_ERR_BAD_TYPE);
  std::free(static_cast<TestArray*>(one.object)->elements);
  std::free(one.object);
}

TEST(KxdrEncode, ArrayCountAboveMaximumAndGetFailures) {
  struct Holder {
    TestArray* array;
  };
  // The ArrayDesc's second member limits the count to 2: 3 elements give KXDR_ERR_TOO_LONG, and 2
  // encode as 0000000C (count plus two words).
  const Kxdr_ArrayDesc limited = {KXDR_TYPE_INT32, 2, {}, arrayGet, arraySet, nullptr, arrayReleaseContainer};
  const Kxdr_Field fields[] = {{KXDR_TYPE_ARRAY, 1, 0, {.arrayDesc = &limited}}, {KXDR_TYPE_END, 0, 0, {}}};
  int32_t three[] = {1, 2, 3};
  Holder h = {makeArray(three, 3, 4)};
  marshalHex(&h, fields, KXDR_ERR_TOO_LONG);
  h.array->count = 2;
  EXPECT_EQ(marshalHex(&h, fields), normal("00000001 0000000B 0000000C 00000002 00000001 00000002"));

  // A code of the application's own is passed on.
  const Kxdr_ArrayDesc failing = {
      KXDR_TYPE_INT32,      0, {}, [](const void*, void**, uint32_t*) { return 42; }, arraySet, nullptr,
      arrayReleaseContainer};
  const Kxdr_Field failingFields[] = {{KXDR_TYPE_ARRAY, 1, 0, {.arrayDesc = &failing}},
                                      {KXDR_TYPE_END, 0, 0, {}}};
  // Whatever Get returns on failure, 42 here, Marshal returns unchanged.
  marshalHex(&h, failingFields, 42);
  Kxdr_Free(&h, fields);
}

TEST(KxdrEncode, DepthIsBounded) {
  // nodes[0] links to all the others, so its chain nests KXDR_MAX_DEPTH + 1 structures. Dropping
  // the last link leaves KXDR_MAX_DEPTH, which is accepted, the same bound the decoder applies.
  std::vector<Node> nodes(KXDR_MAX_DEPTH + 2);
  for (size_t i = 0; i + 1 < nodes.size(); i++) nodes[i].next = &nodes[i + 1];
  // The top node's next chain nests KXDR_MAX_DEPTH + 1 structures.
  marshalHex(&nodes[0], kNodeFields, KXDR_ERR_TOO_LONG);
  nodes[nodes.size() - 2].next = nullptr;
  EXPECT_FALSE(marshalHex(&nodes[0], kNodeFields).empty());
}

// With no fields, Marshal succeeds and reports length 0. Whatever buffer it reports is still
// passed to Kxdr_FreeBuffer.
TEST(KxdrEncode, EmptyDescriptorGivesNoBuffer) {
  const Kxdr_Field none[] = {{KXDR_TYPE_END, 0, 0, {}}};
  int dummy = 0;
  void* buffer = &dummy;
  size_t length = 5;
  EXPECT_EQ(Kxdr_Marshal(&dummy, none, &buffer, &length), KXDR_OK);
  EXPECT_EQ(length, 0u);
  Kxdr_FreeBuffer(buffer);
}

}  // namespace

namespace {

// The coders also write into a fixed memory stream; one that is too small fails instead of overrunning.
TEST(KxdrEncode, IntoAFixedMemoryStream) {
  Outer outer;
  fillSampleOuter(&outer);
  std::vector<uint8_t> expected = unhex(kSampleOuterHex);
  std::vector<char> buffer(expected.size());
  XdrStream xdrs;
  // The memory stream gets exactly the sample's size. Kxdr_EncodeFields must write the same bytes
  // as Marshal and end at that position.
  XdrMem_Create(&xdrs, buffer.data(), static_cast<uint32_t>(buffer.size()), XdrOp::Encode);
  ASSERT_EQ(Kxdr_EncodeFields(kOuterFields, &xdrs, &outer), KXDR_OK);
  EXPECT_EQ(Xdr_GetPosition(&xdrs), expected.size());
  EXPECT_EQ(hex(buffer.data(), buffer.size()), hex(expected.data(), expected.size()));
  // Every shorter size, in steps of 4 from 0, must fail with KXDR_ERR_STREAM.
  for (size_t size = 0; size < expected.size(); size += 4) {
    std::vector<char> small(size);
    XdrMem_Create(&xdrs, small.data(), static_cast<uint32_t>(size), XdrOp::Encode);
    EXPECT_EQ(Kxdr_EncodeFields(kOuterFields, &xdrs, &outer), KXDR_ERR_STREAM) << size;
  }
  Kxdr_Free(&outer, kOuterFields);
}

}  // namespace

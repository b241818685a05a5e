// Kxdr decoding: unknown-field skipping, the edge cases (empty text and null, text at its wire maximum, an
// object without structure bytes, nesting depth), and hostile input refused with its
// status and without leaks (the suite also runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "tests/lib/dynxdr/kxdr_fixtures.h"

using namespace kxdrtest;

namespace {

// The wire vector lives until the call returns, so the decoder reads exactly the bytes of the
// spaced hex and nothing past them.
int unmarshalHex(void* structure, const Kxdr_Field* desc, const char* spacedHex) {
  std::vector<uint8_t> wire = unhex(spacedHex);
  return Kxdr_Unmarshal(structure, desc, wire.data(), wire.size());
}

// Checks every pointer member of Outer, including the embedded structure's name. Failed decodes
// and Kxdr_Free must both leave all of them null.
bool allMembersNull(const Outer& o) {
  return !o.title && !o.child && !o.embedded.name && !o.numbers && !o.blob && !o.items && !o.pet;
}

// Written with ids 1 to 5; read by a descriptor that knows only 1, 2 and 5.
struct Wide {
  int32_t a;
  char* b;
  Inner* c;
  void* d;
  double e;
};
// The Narrow descriptor below gives the Wide struct's ids 1, 2 and 5 the same wire types.
const Kxdr_Field kWideFields[] = {
    {KXDR_TYPE_INT32, 1, offsetof(Wide, a), {}},
    {KXDR_TYPE_STRING, 2, offsetof(Wide, b), {}},
    {KXDR_TYPE_STRUCT, 3, offsetof(Wide, c), {.structDesc = &kInnerDesc}},
    {KXDR_TYPE_OBJECT, 4, offsetof(Wide, d), {.objectDesc = &kAnimalObjectDesc}},
    {KXDR_TYPE_DOUBLE, 5, offsetof(Wide, e), {}},
    {KXDR_TYPE_END, 0, 0, {}},
};
struct Narrow {
  int32_t a;
  char* b;
  double e;
};
const Kxdr_Field kNarrowFields[] = {
    {KXDR_TYPE_INT32, 1, offsetof(Narrow, a), {}},
    {KXDR_TYPE_STRING, 2, offsetof(Narrow, b), {}},
    {KXDR_TYPE_DOUBLE, 5, offsetof(Narrow, e), {}},
    {KXDR_TYPE_END, 0, 0, {}},
};

// The second copy starts one byte past an allocation, so the decoder must not need its input
// aligned to a word.
TEST(KxdrDecode, SampleRoundTripsFromAnAlignedAndAnOddAddress) {
  std::vector<uint8_t> wire = unhex(kSampleOuterHex);
  std::vector<uint8_t> shifted(wire.size() + 1);
  std::memcpy(shifted.data() + 1, wire.data(), wire.size());
  for (const uint8_t* buffer :
       {static_cast<const uint8_t*>(wire.data()), static_cast<const uint8_t*>(shifted.data() + 1)}) {
    Outer o = {};
    ASSERT_EQ(Kxdr_Unmarshal(&o, kOuterFields, buffer, wire.size()), KXDR_OK);
    EXPECT_EQ(o.id, 5);
    EXPECT_STREQ(o.title, "hi");
    ASSERT_NE(o.child, nullptr);
    EXPECT_EQ(o.child->value, 7);
    EXPECT_STREQ(o.child->name, "ab");
    EXPECT_EQ(o.embedded.value, -1);
    // The sample carries the embedded structure's text as empty, and empty text decodes as null.
    EXPECT_EQ(o.embedded.name, nullptr);
    ASSERT_NE(o.numbers, nullptr);
    ASSERT_EQ(o.numbers->count, 2u);
    EXPECT_EQ(reinterpret_cast<int32_t*>(o.numbers->elements)[1], 2);
    ASSERT_NE(o.blob, nullptr);
    EXPECT_EQ(hex(o.blob->elements, o.blob->count), "AABBCCDDEE");
    ASSERT_NE(o.items, nullptr);
    ASSERT_EQ(o.items->count, 1u);
    EXPECT_STREQ(reinterpret_cast<Inner**>(o.items->elements)[0]->name, "x");
    ASSERT_NE(o.pet, nullptr);
    auto* pet = static_cast<Animal*>(o.pet);
    EXPECT_EQ(pet->magic, kAnimalMagic);
    EXPECT_EQ(pet->body.value, 3);
    EXPECT_STREQ(pet->body.name, "cat");
    EXPECT_EQ(o.ratio, 0.5);
    // Free must release every nested allocation and clear each member, which allMembersNull and
    // liveStructs confirm.
    Kxdr_Free(&o, kOuterFields);
    EXPECT_TRUE(allMembersNull(o));
    EXPECT_EQ(liveStructs, 0);
  }
}

// The Narrow descriptor has no ids 3 or 4. The decoder must skip the structure and the object by
// their wire type and length and still read field 5.
TEST(KxdrDecode, UnknownFieldsAreSkippedByTheirWireType) {
  Wide w = {1, dupText("two"), makeInner(3, "three"), makeAnimal(4, "four"), 5.0};
  void* buffer;
  size_t length;
  ASSERT_EQ(Kxdr_Marshal(&w, kWideFields, &buffer, &length), KXDR_OK);
  Narrow n = {};
  ASSERT_EQ(Kxdr_Unmarshal(&n, kNarrowFields, buffer, length), KXDR_OK);
  EXPECT_EQ(n.a, 1);
  EXPECT_STREQ(n.b, "two");
  EXPECT_EQ(n.e, 5.0);
  Kxdr_Free(&n, kNarrowFields);
  Kxdr_FreeBuffer(buffer);

  // A null object is a single word; skipping it must not swallow the next field.
  Kxdr_Free(&w, kWideFields);
  // On this pass the structure and object are null, each one zero word. Skipping them must consume
  // exactly that word.
  w = {1, nullptr, nullptr, nullptr, 6.0};
  ASSERT_EQ(Kxdr_Marshal(&w, kWideFields, &buffer, &length), KXDR_OK);
  n = {};
  ASSERT_EQ(Kxdr_Unmarshal(&n, kNarrowFields, buffer, length), KXDR_OK);
  EXPECT_EQ(n.e, 6.0);
  Kxdr_FreeBuffer(buffer);
  EXPECT_EQ(liveStructs, 0);
}

// Field 1 arrives after field 2, so it is skipped like an unknown field and n.a keeps its zero.
// Field 5 after it still decodes.
TEST(KxdrDecode, FieldsOutOfOrderAreSkipped) {
  Narrow n = {};
  ASSERT_EQ(unmarshalHex(&n, kNarrowFields,
                         "00000002 00000009 00000001 61000000"
                         "00000001 00000003 00000009"
                         "00000005 00000008 3FF00000 00000000"),
            KXDR_OK);
  EXPECT_EQ(n.a, 0);
  EXPECT_STREQ(n.b, "a");
  EXPECT_EQ(n.e, 1.0);
  Kxdr_Free(&n, kNarrowFields);
}

// Field 2 is a text with length word 0. The decoder stores null rather than an empty allocated
// string.
TEST(KxdrDecode, EmptyTextAndNullDecodeAsNull) {
  Inner in = {};
  ASSERT_EQ(unmarshalHex(&in, kInnerFields, "00000001 00000003 00000001 00000002 00000009 00000000"),
            KXDR_OK);
  EXPECT_EQ(in.name, nullptr);
}

// The union's maxLength of 4 bounds the text's byte count on decode. 4 bytes are accepted, and 5
// are refused before anything is stored.
TEST(KxdrDecode, TextMaximumOnTheWire) {
  struct Text {
    char* text;
  };
  const Kxdr_Field fields[] = {{KXDR_TYPE_STRING, 1, 0, {.maxLength = 4}}, {KXDR_TYPE_END, 0, 0, {}}};
  Text t = {};
  ASSERT_EQ(unmarshalHex(&t, fields, "00000001 00000009 00000004 61626364"), KXDR_OK);
  EXPECT_STREQ(t.text, "abcd");
  Kxdr_Free(&t, fields);
  EXPECT_EQ(unmarshalHex(&t, fields, "00000001 00000009 00000005 61626364 65000000"), KXDR_ERR_TOO_LONG);
  EXPECT_EQ(t.text, nullptr);
}

// Field 8 is an object whose type name is present but whose structure length is 0. It decodes as
// null and allocates nothing.
TEST(KxdrDecode, ObjectWithoutStructureBytesIsNull) {
  Outer o = {};
  ASSERT_EQ(unmarshalHex(&o, kOuterFields, "00000008 0000000C 00000006 616E696D 616C0000 00000000"), KXDR_OK);
  EXPECT_EQ(o.pet, nullptr);
  EXPECT_EQ(liveStructs, 0);
}

// The innermost body is a Node whose only field is id 1, int32 1. Each level wraps it as field 2,
// type 0000000A (a structure), followed by the body's byte length.
TEST(KxdrDecode, NestingDepthIsBounded) {
  // Node chain nesting `levels` structures below the top.
  auto chain = [](uint32_t levels) {
    std::vector<uint8_t> body = unhex("00000001 00000003 00000001");
    for (uint32_t i = 0; i < levels; i++) {
      std::vector<uint8_t> outer = unhex("00000001 00000003 00000001 00000002 0000000A");
      // The swap puts the length into the wire's big-endian order on a little-endian host.
      uint32_t n = __builtin_bswap32(static_cast<uint32_t>(body.size()));
      outer.insert(outer.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
      outer.insert(outer.end(), body.begin(), body.end());
      body.swap(outer);
    }
    return body;
  };
  // KXDR_MAX_DEPTH nested structures are accepted. One more is refused with KXDR_ERR_TOO_LONG, and
  // the structures already decoded are released.
  std::vector<uint8_t> ok = chain(KXDR_MAX_DEPTH);
  Node top = {};
  ASSERT_EQ(Kxdr_Unmarshal(&top, kNodeFields, ok.data(), ok.size()), KXDR_OK);
  Kxdr_Free(&top, kNodeFields);
  EXPECT_EQ(liveStructs, 0);
  std::vector<uint8_t> deep = chain(KXDR_MAX_DEPTH + 1);
  EXPECT_EQ(Kxdr_Unmarshal(&top, kNodeFields, deep.data(), deep.size()), KXDR_ERR_TOO_LONG);
  EXPECT_EQ(top.next, nullptr);
  EXPECT_EQ(liveStructs, 0);
}

struct Malformed {
  const char* name;
  const char* wire;
  int status;
};

// A valid first field, so that every case also proves that what was decoded before the fault is released.
#define LEAD "00000002 00000009 00000002 68690000 "

// Several rows check that 32-bit arithmetic cannot wrap a bound. A count of 0x40000001 int32s is
// 0x100000004 bytes, which wraps to 4 and would fit the 8-byte array. An unknown length of
// 0xFFFFFFFD rounded up to a multiple of 4 wraps to 0. A repeated field id and a known id with
// another wire type are both treated as a type mismatch, and 2 bytes left after the last field
// count as a stream error.
const Malformed kMalformed[] = {
    {"text length all ones", LEAD "00000003 0000000A 0000000C 00000002 00000009 FFFFFFFF", KXDR_ERR_TOO_LONG},
    {"text longer than the buffer", LEAD "00000003 0000000A 00000010 00000002 00000009 FFFFFFF0 61626364",
     KXDR_ERR_STREAM},
    {"text above its maximum", "00000002 00000009 00000021", KXDR_ERR_TOO_LONG},
    {"text not UTF-8", LEAD "00000003 0000000A 00000010 00000002 00000009 00000002 C3280000",
     KXDR_ERR_BAD_UTF8},
    {"text runs out of its structure",
     LEAD "00000003 0000000A 0000000C 00000002 00000009 00000008 61626364 65666768", KXDR_ERR_STREAM},
    {"structure longer than the buffer", LEAD "00000003 0000000A 00000100 00000001 00000003 00000001",
     KXDR_ERR_STREAM},
    {"structure length all ones", LEAD "00000003 0000000A FFFFFFFF", KXDR_ERR_TOO_LONG},
    {"field runs out of its structure", LEAD "00000003 0000000A 00000008 00000001 00000003 00000007",
     KXDR_ERR_STREAM},
    {"embedded structure cut short", LEAD "00000004 0000000A 00000008 00000002 00000009 00000001 61000000",
     KXDR_ERR_STREAM},
    {"structure length not a multiple of 4",
     LEAD "00000003 0000000A 0000000E 00000001 00000003 00000007 0000 00000001 00000003 00000001",
     KXDR_ERR_STREAM},
    {"array count beyond its length", LEAD "00000005 0000000B 00000008 40000000 00000001", KXDR_ERR_STREAM},
    {"array count wraps 32 bits", LEAD "00000005 0000000B 00000008 40000001 00000001", KXDR_ERR_STREAM},
    {"array length beyond the buffer", LEAD "00000005 0000000B 00000100 00000001 00000001", KXDR_ERR_STREAM},
    {"array length all ones", LEAD "00000005 0000000B FFFFFFFF", KXDR_ERR_TOO_LONG},
    {"array elements short of its length",
     LEAD "00000005 0000000B 00000010 00000001 00000007 00000000 00000000", KXDR_ERR_STREAM},
    {"array length short of its elements", LEAD "00000005 0000000B 00000008 00000002 00000001 00000002",
     KXDR_ERR_STREAM},
    {"array element structure beyond the array",
     LEAD
     "00000007 0000000B 00000008 00000001 00000018 00000001 00000003 00000001 00000002 00000009 00000000",
     KXDR_ERR_STREAM},
    {"array element fails after one decoded",
     LEAD "00000007 0000000B 0000002C 00000002"
          " 00000010 00000002 00000009 00000001 61000000"
          " 00000010 00000002 00000009 00000001 FF000000",
     KXDR_ERR_BAD_UTF8},
    {"byte array above its maximum", LEAD "00000006 0000000B 00000041", KXDR_ERR_TOO_LONG},
    {"byte array beyond the buffer", LEAD "00000006 0000000B 00000010 AABBCCDD", KXDR_ERR_STREAM},
    {"text field arriving as int32", "00000002 00000003 00000001", KXDR_ERR_TYPE_MISMATCH},
    {"known field with another type", LEAD "00000003 00000003 00000001", KXDR_ERR_TYPE_MISMATCH},
    {"embedded structure announced as -1", LEAD "00000004 FFFFFFFF 00000000", KXDR_ERR_TYPE_MISMATCH},
    {"text field twice", LEAD "00000002 00000009 00000002 68690000", KXDR_ERR_TYPE_MISMATCH},
    {"structure field twice",
     LEAD
     "00000003 0000000A 0000000C 00000001 00000003 00000001 00000003 0000000A 0000000C 00000001 00000003 "
     "00000002",
     KXDR_ERR_TYPE_MISMATCH},
    {"unknown type on the wire", LEAD "00000063 0000000D 00000000", KXDR_ERR_BAD_TYPE},
    {"unknown field beyond the buffer", LEAD "00000063 00000009 00000100 00000000", KXDR_ERR_CANNOT_SKIP},
    {"unknown field length that wraps when rounded", LEAD "00000063 00000009 FFFFFFFD 00000000",
     KXDR_ERR_CANNOT_SKIP},
    {"unknown object name beyond the buffer", LEAD "00000063 0000000C 00000100", KXDR_ERR_CANNOT_SKIP},
    {"unknown scalar cut short", LEAD "00000063 00000008 00000000", KXDR_ERR_STREAM},
    {"unknown object type name", LEAD "00000008 0000000C 00000003 646F6700 00000000", KXDR_ERR_BAD_TYPE},
    {"object structure beyond the buffer", LEAD "00000008 0000000C 00000006 616E696D 616C0000 00000100",
     KXDR_ERR_STREAM},
    {"object structure fails inside",
     LEAD "00000008 0000000C 00000006 616E696D 616C0000 00000010 00000002 00000009 00000001 80000000",
     KXDR_ERR_BAD_UTF8},
    {"trailing bytes", LEAD "00000001 00000003 00000005 0000", KXDR_ERR_STREAM},
    {"field header cut short", LEAD "00000001", KXDR_ERR_STREAM},
};

// Each row decodes into a fresh zeroed Outer.
class KxdrMalformed : public ::testing::TestWithParam<Malformed> {};

// A refused message must leave no member set and no structure alive, however far decoding got.
TEST_P(KxdrMalformed, IsRefusedWithItsStatusAndReleasesEverything) {
  Outer o = {};
  EXPECT_EQ(unmarshalHex(&o, kOuterFields, GetParam().wire), GetParam().status);
  EXPECT_TRUE(allMembersNull(o));
  EXPECT_EQ(liveStructs, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, KxdrMalformed, ::testing::ValuesIn(kMalformed), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; p++) n += std::isalnum(*p) ? *p : '_';
  return n;
});

// Cutting the sample right after a top-level field, or at 0, leaves a valid shorter message. Every
// other cut must fail with KXDR_ERR_STREAM.
TEST(KxdrMalformedInput, TruncationAtEveryOffset) {
  std::vector<uint8_t> wire = unhex(kSampleOuterHex);
  // Cuts between top-level fields leave a valid, shorter message.
  std::set<size_t> boundaries = {0};
  Outer sample;
  fillSampleOuter(&sample);
  // kOuterFields has ids 1 to 9, so k fields give the prefix descriptor whose encoded length is
  // one valid cut.
  size_t fieldCount = 9;
  for (size_t k = 1; k <= fieldCount; k++) {
    std::vector<Kxdr_Field> prefix(kOuterFields, kOuterFields + k);
    prefix.push_back({KXDR_TYPE_END, 0, 0, {}});
    void* buffer;
    size_t length;
    ASSERT_EQ(Kxdr_Marshal(&sample, prefix.data(), &buffer, &length), KXDR_OK);
    boundaries.insert(length);
    Kxdr_FreeBuffer(buffer);
  }
  Kxdr_Free(&sample, kOuterFields);
  // The full descriptor's length must equal the sample, or the boundary set would not match the
  // wire being cut.
  ASSERT_EQ(*boundaries.rbegin(), wire.size());

  for (size_t cut = 0; cut < wire.size(); cut++) {
    // A private copy of exactly the cut length, so that AddressSanitizer sees any read beyond it.
    std::vector<uint8_t> part(wire.begin(), wire.begin() + cut);
    Outer o = {};
    int status = Kxdr_Unmarshal(&o, kOuterFields, part.data(), part.size());
    if (boundaries.count(cut)) {
      EXPECT_EQ(status, KXDR_OK) << "cut at " << cut;
      // A shorter message that decodes must still release cleanly, so the null checks below hold
      // for both outcomes.
      Kxdr_Free(&o, kOuterFields);
    } else {
      EXPECT_EQ(status, KXDR_ERR_STREAM) << "cut at " << cut;
    }
    EXPECT_TRUE(allMembersNull(o)) << "cut at " << cut;
    EXPECT_EQ(liveStructs, 0) << "cut at " << cut;
  }
}

// Only one byte behind the pointer is real. A length of 2^33 cannot be represented in 32 bits and
// must be refused with the stream error.
TEST(KxdrMalformedInput, LengthBeyond32BitsIsRefused) {
  Outer o = {};
  uint8_t byte = 0;
  EXPECT_EQ(Kxdr_Unmarshal(&o, kOuterFields, &byte, size_t{1} << 33), KXDR_ERR_STREAM);
}

// A null buffer is accepted only with length 0, where it decodes as an empty message that sets
// nothing.
TEST(KxdrMalformedInput, NullBufferDecodesOnlyWhenEmpty) {
  Outer o = {};
  EXPECT_EQ(Kxdr_Unmarshal(&o, kOuterFields, nullptr, 12), KXDR_ERR_STREAM);
  EXPECT_EQ(Kxdr_Unmarshal(&o, kOuterFields, nullptr, 0), KXDR_OK);
  EXPECT_TRUE(allMembersNull(o));
}

// Free ignores a null structure. A descriptor with the unknown type 42 ends the process with a
// NOT_IMPLEMENTED message that names the source file and line.
TEST(KxdrFree, NullStructureIsIgnoredAndBrokenDescriptorEndsTheProcess) {
  Kxdr_Free(nullptr, kOuterFields);
  const Kxdr_Field broken[] = {{42, 1, 0, {}}, {KXDR_TYPE_END, 0, 0, {}}};
  int32_t value = 0;
  EXPECT_DEATH(Kxdr_Free(&value, broken), "NOT_IMPLEMENTED .*kxdr.*:[0-9]+");
}

}  // namespace

namespace {

// Texts of every length up to a few words, with a multi-byte character or a stray byte at every position:
// the word-at-a-time copy must agree with the byte-wise UTF-8 check on both sides.
TEST(KxdrText, Utf8CheckedAtEveryPositionBothWays) {
  struct Text {
    char* text;
  };
  const Kxdr_Field fields[] = {{KXDR_TYPE_STRING, 1, 0, {}}, {KXDR_TYPE_END, 0, 0, {}}};
  // Each text has a two-byte character at every offset, for lengths of 1 to 20 plain bytes, so the
  // character falls at each position of a word.
  for (size_t length = 1; length <= 20; length++) {
    for (size_t at = 0; at < length; at++) {
      std::string good(length, 'a');
      good.replace(at, 1, "\xC3\xA9");
      Text t = {good.data()};
      void* buffer;
      size_t size;
      ASSERT_EQ(Kxdr_Marshal(&t, fields, &buffer, &size), KXDR_OK);
      Text back = {};
      ASSERT_EQ(Kxdr_Unmarshal(&back, fields, buffer, size), KXDR_OK);
      EXPECT_EQ(std::string(back.text), good);
      Kxdr_Free(&back, fields);

      // The same bytes with the second byte of the character broken.
      std::string bad = good;
      // Replacing the continuation byte with 'x' leaves the lead byte without its continuation.
      bad[at + 1] = 'x';
      t.text = bad.data();
      void* refused;
      EXPECT_EQ(Kxdr_Marshal(&t, fields, &refused, &size), KXDR_ERR_BAD_UTF8) << length << " " << at;
      // The text starts 12 bytes into the buffer (id, type and length words), so this corrupts the
      // same byte in the encoded copy that the decoder will read.
      std::memcpy(static_cast<char*>(buffer) + 12 + at + 1, "x", 1);
      // The refused Marshal above reset size to 0, so the full length is recomputed: 12 plus the
      // text padded to 4. For length 5 the text is 6 bytes, which pads to 8, giving 20.
      EXPECT_EQ(Kxdr_Unmarshal(&back, fields, buffer, 12 + ((good.size() + 3) & ~size_t{3})),
                KXDR_ERR_BAD_UTF8)
          << length << " " << at;
      // A refused decode leaves the text null; back was already cleared by the Free above.
      EXPECT_EQ(back.text, nullptr);
      Kxdr_FreeBuffer(buffer);
    }
  }
}

// A text that arrives where the growable buffer must grow takes the stream's slow path.
TEST(KxdrText, TextsAcrossBufferGrowth) {
  struct Many {
    char* texts[64];
  };
  std::vector<Kxdr_Field> fields;
  // 64 text fields with ids 1 to 64, each at the offset of its slot in the array.
  for (uint32_t i = 0; i < 64; i++) {
    fields.push_back({KXDR_TYPE_STRING, i + 1, static_cast<int32_t>(i * sizeof(char*)), {}});
  }
  fields.push_back({KXDR_TYPE_END, 0, 0, {}});
  std::vector<std::string> values;
  // The lengths 4, 7, 10 and so on, each followed by a three-byte character, put the texts at many
  // different offsets. Together they encode to more than 4096 bytes.
  for (int i = 0; i < 64; i++)
    values.push_back(std::string(static_cast<size_t>(i * 3 + 1), 'k') + "\xE2\x82\xAC");
  Many m = {};
  for (int i = 0; i < 64; i++) m.texts[i] = values[i].data();
  void* buffer;
  size_t size;
  ASSERT_EQ(Kxdr_Marshal(&m, fields.data(), &buffer, &size), KXDR_OK);
  EXPECT_GT(size, 4096u);
  Many back = {};
  ASSERT_EQ(Kxdr_Unmarshal(&back, fields.data(), buffer, size), KXDR_OK);
  for (int i = 0; i < 64; i++) EXPECT_EQ(std::string(back.texts[i]), values[i]);
  Kxdr_Free(&back, fields.data());
  Kxdr_FreeBuffer(buffer);
  // A stray byte in a text that lands on a growth boundary is still refused.
  for (int i = 0; i < 64; i++) {
    // Replacing the character's last byte with 'x' breaks it. Each text in turn is broken and then
    // restored, so exactly one is broken per Marshal.
    values[i].back() = 'x';
    m.texts[i] = values[i].data();
    EXPECT_EQ(Kxdr_Marshal(&m, fields.data(), &buffer, &size), KXDR_ERR_BAD_UTF8) << i;
    values[i].back() = '\xAC';
    m.texts[i] = values[i].data();
  }
}

}  // namespace

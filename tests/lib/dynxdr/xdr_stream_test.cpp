// XDR primitives on RFC 4506 encoding and the two streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/dynxdr/xdr.h"
#include "tests/lib/dynxdr/kxdr_fixtures.h"

using kxdrtest::hex;

namespace {

// Encodes with the primitives into a growable stream and returns the bytes as hex.
template <typename Fn>
std::string encodeHex(Fn&& code) {
  // Length is read before destroying, because DynXdr_Destroy with false hands the buffer back and
  // the stream can no longer report a position; the buffer is released with free.
  XdrStream xdrs;
  EXPECT_NE(DynXdr_Create(&xdrs), nullptr);
  EXPECT_TRUE(code(&xdrs));
  uint32_t length = Xdr_GetPosition(&xdrs);
  void* data = DynXdr_Destroy(&xdrs, false);
  std::string out = hex(data, length);
  std::free(data);
  return out;
}

// Each primitive fills whole big-endian 4-byte words: the char 0xFF widens to "000000FF", a 5-byte
// opaque gets 3 bytes of zero fill to reach 8, and a zero-length opaque writes nothing.
TEST(XdrPrimitives, EncodeToBigEndianWords) {
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              uint8_t c = 0xFF;
              return Xdr_Char(x, &c);
            }),
            "000000FF");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              int32_t v = -2;
              return Xdr_Int32(x, &v);
            }),
            "FFFFFFFE");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              uint32_t v = 0x01020304;
              return Xdr_UInt32(x, &v);
            }),
            "01020304");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              int64_t v = -1;
              return Xdr_Int64(x, &v);
            }),
            "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              uint64_t v = 0x0102030405060708ull;
              return Xdr_UInt64(x, &v);
            }),
            "0102030405060708");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              float v = 1.5f;
              return Xdr_Float(x, &v);
            }),
            "3FC00000");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              double v = 1.0;
              return Xdr_Double(x, &v);
            }),
            "3FF0000000000000");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              long v = -3;
              return Xdr_Long(x, &v);
            }),
            "FFFFFFFD");
  EXPECT_EQ(encodeHex([](XdrStream* x) {
              char bytes[] = "abcde";
              return Xdr_Opaque(x, bytes, 5);
            }),
            "6162636465000000");
  EXPECT_EQ(encodeHex([](XdrStream* x) { return Xdr_Opaque(x, nullptr, 0); }), "");
}

TEST(XdrPrimitives, DecodeRoundTripsEveryPrimitive) {
  // The same kinds as the encoding test, packed into one buffer and read back in order; the first
  // word carries 0x1FF to show only its low byte reaches a char.
  std::vector<uint8_t> wire = kxdrtest::unhex(
      "000001FF FFFFFFFE 01020304 8000000000000001 0102030405060708 3FC00000 3FF0000000000000 FFFFFFFD "
      "6162636465000000");
  XdrStream x;
  XdrMem_Create(&x, wire.data(), static_cast<uint32_t>(wire.size()), XdrOp::Decode);
  uint8_t c = 0;
  int32_t i = 0;
  uint32_t u = 0;
  int64_t l = 0;
  uint64_t ul = 0;
  float f = 0;
  double d = 0;
  long lg = 0;
  char bytes[6] = {};
  ASSERT_TRUE(Xdr_Char(&x, &c));
  EXPECT_EQ(c, 0xFF);  // low byte kept
  ASSERT_TRUE(Xdr_Int32(&x, &i));
  EXPECT_EQ(i, -2);
  ASSERT_TRUE(Xdr_UInt32(&x, &u));
  EXPECT_EQ(u, 0x01020304u);
  ASSERT_TRUE(Xdr_Int64(&x, &l));
  // The word pair 8000000000000001 read as signed is INT64_MIN plus 1.
  EXPECT_EQ(l, INT64_MIN + 1);
  ASSERT_TRUE(Xdr_UInt64(&x, &ul));
  EXPECT_EQ(ul, 0x0102030405060708ull);
  ASSERT_TRUE(Xdr_Float(&x, &f));
  EXPECT_EQ(f, 1.5f);
  ASSERT_TRUE(Xdr_Double(&x, &d));
  EXPECT_EQ(d, 1.0);
  ASSERT_TRUE(Xdr_Long(&x, &lg));
  EXPECT_EQ(lg, -3);
  ASSERT_TRUE(Xdr_Opaque(&x, bytes, 5));
  EXPECT_STREQ(bytes, "abcde");
  EXPECT_EQ(Xdr_GetPosition(&x), wire.size());
  // The buffer is fully consumed, so one more read must fail.
  EXPECT_FALSE(Xdr_UInt32(&x, &u));
}

// 1 << 40 does not fit the 4-byte word Xdr_Long writes, so encoding is refused rather than
// truncated.
TEST(XdrPrimitives, LongOutside32BitsIsRefused) {
  XdrStream xdrs;
  ASSERT_NE(DynXdr_Create(&xdrs), nullptr);
  long v = 1L << 40;
  EXPECT_FALSE(Xdr_Long(&xdrs, &v));
  DynXdr_Destroy(&xdrs, true);
}

// In Free mode the primitives succeed without reading or writing their values and the position
// never moves.
TEST(XdrPrimitives, ReleaseModeTouchesNothing) {
  XdrStream x;
  XdrMem_Create(&x, nullptr, 0, XdrOp::Free);
  uint32_t u = 7;
  double d = 2.0;
  char bytes[3] = {1, 2, 3};
  EXPECT_TRUE(Xdr_UInt32(&x, &u));
  EXPECT_TRUE(Xdr_Double(&x, &d));
  EXPECT_TRUE(Xdr_Opaque(&x, bytes, 3));
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(d, 2.0);
  EXPECT_EQ(Xdr_GetPosition(&x), 0u);
}

// With 6 bytes, the first word takes 0 to 3 and the second would need 4 to 7; a 2-byte opaque also
// needs 4 bytes once padded.
TEST(XdrMemStream, ReadsAndWritesFailPastTheEnd) {
  char buffer[6] = {};
  XdrStream x;
  XdrMem_Create(&x, buffer, 6, XdrOp::Encode);
  uint32_t word = 0x11223344;
  EXPECT_TRUE(Xdr_UInt32(&x, &word));
  EXPECT_FALSE(Xdr_UInt32(&x, &word));
  char two[2] = {'a', 'b'};
  EXPECT_FALSE(Xdr_Opaque(&x, two, 2));  // 2 bytes plus 2 of fill do not fit in the 2 left

  XdrMem_Create(&x, buffer, 6, XdrOp::Decode);
  uint64_t big;
  // Decoding 8 bytes from a 6-byte buffer fails for the same reason.
  EXPECT_FALSE(Xdr_UInt64(&x, &big));
}

// The buffer starts one byte past the vector's start, so the primitives must work on unaligned
// addresses.
TEST(XdrMemStream, PositionInlineAndOddAddresses) {
  std::vector<char> storage(13);
  char* odd = storage.data() + 1;
  XdrStream x;
  XdrMem_Create(&x, odd, 12, XdrOp::Encode);
  uint32_t a = 1, b = 2, c = 3;
  ASSERT_TRUE(Xdr_UInt32(&x, &a) && Xdr_UInt32(&x, &b) && Xdr_UInt32(&x, &c));
  EXPECT_EQ(hex(odd, 12), "000000010000000200000003");
  // Position 13 lies past the 12-byte buffer and is refused; position 4 rewrites only the second
  // word.
  EXPECT_FALSE(Xdr_SetPosition(&x, 13));
  ASSERT_TRUE(Xdr_SetPosition(&x, 4));
  uint32_t patched = 0xAABBCCDD;
  ASSERT_TRUE(Xdr_UInt32(&x, &patched));
  EXPECT_EQ(hex(odd, 12), "00000001AABBCCDD00000003");

  XdrMem_Create(&x, odd, 12, XdrOp::Decode);
  // Xdr_Inline returns a pointer into the buffer and advances by 8; the second request for 8 fails
  // with 4 left and leaves the position alone, so the next read still gets the third word, 3.
  char* p = static_cast<char*>(Xdr_Inline(&x, 8));
  EXPECT_EQ(p, odd);
  EXPECT_EQ(Xdr_Inline(&x, 8), nullptr);
  uint32_t last;
  ASSERT_TRUE(Xdr_UInt32(&x, &last));
  EXPECT_EQ(last, 3u);
  Xdr_Destroy(&x);
}

// 5000 bytes is a multiple of 4, so no fill follows and the end is 4 plus 5000, or 5004; the
// patched length 5000 encodes as "00001388", and Xdr_Inline then reserves 4 more bytes, ending at
// 5008.
TEST(DynXdrStream, GrowsAndPatchesBehindTheEnd) {
  XdrStream* x = DynXdr_Create(nullptr);
  ASSERT_NE(x, nullptr);
  uint32_t zero = 0;
  ASSERT_TRUE(Xdr_UInt32(x, &zero));
  // Enough to outgrow the first allocation several times.
  std::vector<char> payload(5000, 'z');
  ASSERT_TRUE(Xdr_Opaque(x, payload.data(), static_cast<uint32_t>(payload.size())));
  uint32_t end = Xdr_GetPosition(x);
  EXPECT_EQ(end, 5004u);
  ASSERT_TRUE(Xdr_SetPosition(x, 0));
  uint32_t length = end - 4;
  ASSERT_TRUE(Xdr_UInt32(x, &length));
  ASSERT_TRUE(Xdr_SetPosition(x, end));
  char* reserved = static_cast<char*>(Xdr_Inline(x, 4));
  ASSERT_NE(reserved, nullptr);
  std::memcpy(reserved, "WXYZ", 4);
  EXPECT_EQ(Xdr_GetPosition(x), 5008u);
  char* data = static_cast<char*>(DynXdr_Destroy(x, false));
  EXPECT_EQ(hex(data, 4), "00001388");
  EXPECT_EQ(std::string(data + 4, 5000), std::string(5000, 'z'));
  EXPECT_EQ(std::string(data + 5004, 4), "WXYZ");
  std::free(data);
}

// A growable stream only encodes, and it refuses a position beyond its current allocation;
// DynXdr_Destroy with true returns nullptr.
TEST(DynXdrStream, RefusesDecodingAndPositionsPastTheAllocation) {
  XdrStream x;
  ASSERT_NE(DynXdr_Create(&x), nullptr);
  uint32_t word;
  x.op = XdrOp::Decode;
  EXPECT_FALSE(Xdr_UInt32(&x, &word));
  x.op = XdrOp::Encode;
  EXPECT_FALSE(Xdr_SetPosition(&x, 1u << 20));
  EXPECT_EQ(DynXdr_Destroy(&x, true), nullptr);
}

}  // namespace

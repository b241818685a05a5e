#include "lib/misc/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

// Under AddressSanitizer an impossible request must come back as null (as from the plain allocator), so
// the death tests see the process end through Panic rather than through the sanitizer's own report.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

// Kept out of the compiler's sight so that no size warning or folding applies.
volatile size_t g_huge = SIZE_MAX / 2;

TEST(Mem, ZeroByteRequestsNeverPanic) {
  // Whatever the allocator gives for 0 bytes is returned, null included.
  Mem_Free(Mem_AllocOrPanic(0));
  Mem_Free(Mem_CallocOrPanic(0, 16));
  Mem_Free(Mem_CallocOrPanic(16, 0));
  Mem_Free(Mem_CallocOrPanic(0, g_huge));
  void* block = Mem_AllocOrPanic(8);
  // glibc frees the block and returns null for a 0-byte reallocation: that is no failure.
  Mem_Free(Mem_ReallocOrPanic(block, 0));
}

TEST(Mem, AllocationsHoldWhatWasAsked) {
  auto* p = static_cast<char*>(Mem_AllocOrPanic(16));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789abcdef", 16);
  p = static_cast<char*>(Mem_ReallocOrPanic(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
  Mem_Free(p);

  auto* zeroed = static_cast<unsigned char*>(Mem_CallocOrPanic(100, 3));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_EQ(zeroed[i], 0) << i;
  Mem_Free(zeroed);

  // A null block reallocates like a fresh allocation.
  p = static_cast<char*>(Mem_ReallocOrPanic(nullptr, 32));
  ASSERT_NE(p, nullptr);
  Mem_Free(p);
  Mem_Free(nullptr);
}

TEST(Mem, StrdupCopiesAndPassesNullThrough) {
  EXPECT_EQ(Mem_StrdupOrPanic(nullptr), nullptr);
  const char* original = "gr\xC3\xBC\xC3\x9F";
  char* copy = Mem_StrdupOrPanic(original);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, original);
  Mem_Free(copy);
  copy = Mem_StrdupOrPanic("");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "");
  Mem_Free(copy);
}

TEST(MemDeathTest, ExhaustionEndsTheProcessThroughPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* text = "PANIC: Unrecoverable memory allocation failure\n";
  EXPECT_DEATH(Mem_AllocOrPanic(g_huge), text);
  EXPECT_DEATH(Mem_ReallocOrPanic(nullptr, g_huge), text);
  EXPECT_DEATH(
      {
        void* block = Mem_AllocOrPanic(8);
        Mem_ReallocOrPanic(block, g_huge);
      },
      text);
  EXPECT_DEATH(Mem_CallocOrPanic(1, g_huge), text);
  // count x size past the address space is a failure too, not a small block.
  EXPECT_DEATH(Mem_CallocOrPanic(g_huge, 4), text);
}

}  // namespace

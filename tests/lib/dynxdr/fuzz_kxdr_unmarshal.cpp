// libFuzzer target for Kxdr_Unmarshal.
#include "tests/lib/dynxdr/kxdr_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kxdrtest::decodeAndCheck(data, size);
  return 0;
}

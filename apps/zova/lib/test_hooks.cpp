// The hooks of zova_testing.h, built only into the static library the tests link (zova_testing).

#include "apps/zova/lib/zova_internal.h"
#include "apps/zova/lib/zova_testing.h"

extern "C" void ZOVA_TestSubscriptionSlots(size_t* made, size_t* spent) {
  Topic_SlotCounts(made, spent);
}

extern "C" void ZOVA_TestAgeSubscriptionSlots(uint64_t uses) {
  Topic_AgeFreeSlots(uses);
}

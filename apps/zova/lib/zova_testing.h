#pragma once

// What the library's tests look at inside it; not for applications: only the zova_testing library has these,
// never libzova.so.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The process's topic-subscription slots: how many were made (never more than the subscriptions live at
 * once, and one per 2^32 subscriptions retired) and how many of them hold no live subscription. */
void ZOVA_TestSubscriptionSlots(size_t* made, size_t* spent);
/* Moves every free slot on as if `uses` subscriptions had taken it and been unsubscribed. */
void ZOVA_TestAgeSubscriptionSlots(uint64_t uses);

#ifdef __cplusplus
}
#endif

#pragma once

// What the library's tests look at inside it; not for applications.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The process's topic-subscription slots: how many were made (never more than the subscriptions live at
 * once) and how many of them hold a spent subscription waiting to be reused. */
void ZOVA_TestSubscriptionSlots(size_t* made, size_t* spent);

#ifdef __cplusplus
}
#endif

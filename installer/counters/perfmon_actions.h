#pragma once

// The two counter actions the installer package calls.

#include <cstdint>

// The two custom actions of the product's installer package. Each takes the installer's session handle and
// returns 0 whatever happens: counters are optional, and a failure here must not undo an installation or
// block a removal. What goes wrong is written to the install log.

// Deferred action; the custom action data is the folder of "kvPerfmon.ini", ending with a separator.
extern "C" uint32_t KVInstallPerfmon(uint32_t install);
// Removal action.
extern "C" uint32_t KVUninstallPerfmon(uint32_t install);

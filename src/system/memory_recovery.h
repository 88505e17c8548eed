#pragma once

// The record of host pages whose protection the fault handler repaired: two process-wide lists
// (stale guest-virtual protection, released guest-physical pages) of the first 32 distinct host
// pages each, so that a repair is logged once per page and a flood of them logs one line.

#include <cstdint>

namespace qov::memory {

enum class RecoveryList : uint32_t {
  kStaleVirtual = 0,
  kReleasedPhysical = 1,
};

// Records the repaired host page `host_page` (guest address `guest`; `protect` is the allocation
// protection for kStaleVirtual). A page not met before is logged at warning level on "sys" while
// fewer than 32 are recorded; the 33rd distinct page logs that more were met, later ones log
// nothing. Thread-safe (one lock per list); runs inside the fault handler.
void NoteRecoveredPage(RecoveryList list, uint64_t host_page, uint32_t guest, uint32_t protect);

// Empties both lists, so that a test run again in the same process sees its first repairs logged.
void ResetRecoveryListsForTesting();

}  // namespace qov::memory

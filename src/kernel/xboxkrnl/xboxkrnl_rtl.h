#pragma once

// The kernel's run-time library as the host uses it: the guest critical section's header (shared
// by every unit that initialises or works on guest critical sections) and the status-to-error
// conversion.

#include <cstdint>

#include "system/ppc_value.h"
#include "system/xtypes.h"

namespace qov::kernel::xboxkrnl {

// A guest critical section (28 bytes, big-endian). It begins like a dispatcher header: type byte,
// then the spin count in units of 256 where a header keeps its "absolute" byte, the signal state
// and the wait list (empty: both links point at the list head itself). Then the run-time library's
// own fields.
struct X_RTL_CRITICAL_SECTION {
  uint8_t type;                  // +0: 1 (a synchronisation event)
  uint8_t spin_count_div_256;    // +1: (spin count + 255) / 256, at most 255
  uint8_t reserved[2];           // +2
  be<int32_t> signal_state;      // +4
  be<uint32_t> wait_list_flink;  // +8
  be<uint32_t> wait_list_blink;  // +12
  be<int32_t> lock_count;        // +16: -1 when free
  be<int32_t> recursion_count;   // +20
  be<uint32_t> owning_thread;    // +24: guest address of the owner's thread record, 0 free
};
static_assert(sizeof(X_RTL_CRITICAL_SECTION) == 28);

// Writes a free critical section at `cs` (the host address of guest address `cs_guest`): type 1,
// spin byte from `spin_count` (40 for 10,000; 255 from 65,025 on), signal state 0, an empty wait
// list, lock count -1, recursion count 0, no owner.
void qovRtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* cs, uint32_t cs_guest,
                                                 uint32_t spin_count);

// The Win32 error code for an NT status: 0 for 0, the table's code for a status it lists
// (xboxkrnl_rtl.cc), and 317 (no message for the code) for any other; the first time each unknown
// status is asked for, one debug line names it.
uint32_t qovRtlNtStatusToDosError(X_STATUS status);

}  // namespace qov::kernel::xboxkrnl

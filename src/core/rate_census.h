#pragma once

// The rate census's lock accounting: what a profiled lock acquisition reports when it has to
// wait. Lock id 0 is the global critical region.

#include <cstdint>
#include <vector>

namespace qov::diagnostics::rate_census {

// Starts the census's lock accounting: from now on every acquisition of the global critical
// region is profiled (nothing turns this off again).
void Start();

// Hook called when a profiled acquisition finds its lock taken. Does nothing.
void OnGlobalLockContended(uint32_t lock_id);

// Monotonic time in nanoseconds.
uint64_t NowNanoseconds();

// Adds one wait of wait_ns to the entry of (calling host thread, lock id). Entries are created
// while there are fewer than 256; later new pairs are dropped. Thread-safe.
void RecordLockWait(uint32_t lock_id, uint64_t wait_ns);

struct LockWaitEntry {
  uint64_t thread_id;
  uint32_t lock_id;
  uint64_t count;
  uint64_t total_ns;
};
// A copy of the entries, in creation order.
std::vector<LockWaitEntry> SnapshotLockWaits();

}  // namespace qov::diagnostics::rate_census

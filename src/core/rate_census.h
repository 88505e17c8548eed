#pragma once

// The rate census: the lock accounting (what a profiled lock acquisition reports when it has to
// wait; lock id 0 is the global critical region), the GPU-side counters that the graphics
// system and the command processor feed (vertical blanks, interrupts, busy time of the command
// processor, PM4_WAIT_REG_MEM waits) and the swap accounting that the frame-swap export feeds
// (swaps and the guest's present intervals).
//
// Everything is off unless the environment variable BRENMOOR_RATE_CENSUS is exactly "1" (read
// once per process) when Start runs; while off the counters do not move. Thread-safe.

#include <cstdint>
#include <vector>

namespace qov::diagnostics::rate_census {

// With the switch on: stores the vertical-blank interval (guest ticks) and the refresh rate,
// enables the counters and profiles every acquisition of the global critical region from now on.
// Without it: nothing.
void Start(uint64_t vblank_interval_ticks, double refresh_rate_hz);
// Clears the enabled flag (lock profiling stays as it is).
void Stop();
bool IsEnabled();

// One guest vertical blank.
void CountVblank();
// One graphics interrupt of source 0 (vertical blank) or 1 (command stream); others are ignored.
void CountInterrupt(uint32_t source);
// Around each executed ring batch of the command processor.
void BeginGpuBusy();
void EndGpuBusy();
// The command processor's current phase (0: a PM4_WAIT_REG_MEM wait), with the census clock.
void EnterCommandProcessorPhase(uint32_t phase, uint64_t now_ns);
void ExitCommandProcessorPhase(uint64_t now_ns);
// One PM4_WAIT_REG_MEM wait that did not hold at once: whether it polled memory (else a
// register), the poll address, its duration, wait >> 8, the number of passes and the sum of
// wait >> 8 over them.
void RecordWaitRegMem(bool memory, uint32_t poll_address, uint64_t duration_ns, uint32_t wait,
                      uint32_t passes, uint64_t wait_sum);

struct GpuCounts {
  uint64_t vblank_interval_ticks;
  double refresh_rate_hz;
  uint64_t vblanks;
  uint64_t interrupts[2];  // by source
  uint64_t gpu_batches;
  uint64_t gpu_busy_ns;
  uint64_t wait_reg_mem_waits;  // memory and register waits together
  uint64_t wait_reg_mem_ns;
  uint64_t wait_reg_mem_passes;
  uint64_t phase_ns[1];  // time spent in each command-processor phase
};
GpuCounts SnapshotGpuCounts();
// Sets every GPU counter back to 0.
void ResetGpuCounts();
// Sets the enabled flag directly (no environment switch, no lock profiling): for tests.
void SetEnabled(bool enabled);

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

// Swap accounting, under the same enabled flag as the GPU counters. Every function here is
// lock-free and may run on any thread.

// One guest swap: counts it, records the first swapping host thread and the swap's time.
void CountVdSwap();
// One present interval as the guest's graphics device record holds it, in one of four buckets:
// 0, 1, 2, and 3 or more.
void CountPresentInterval(uint32_t present_interval);

struct SwapCounts {
  uint64_t swaps;
  uint64_t first_swap_thread_id;  // host thread id, 0 before the first counted swap
  uint64_t last_swap_ns;          // NowNanoseconds() of the last counted swap
  uint64_t present_intervals[4];  // buckets 0, 1, 2, 3 or more
};
SwapCounts SnapshotSwaps();
// Sets every swap counter back to 0 (the enable flag stays as it is).
void ResetSwapCounts();

}  // namespace qov::diagnostics::rate_census

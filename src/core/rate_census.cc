#include "core/rate_census.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/freeze_logger.h"
#include "qov/ppc/critical_region.h"

namespace qov::diagnostics::rate_census {
namespace {

constexpr size_t kMaxLockWaitEntries = 256;

struct LockWaits {
  std::mutex mutex;
  std::vector<LockWaitEntry> entries;
};

LockWaits& GetLockWaits() {
  static LockWaits* const waits = new LockWaits();  // used from threads that outlive main
  return *waits;
}

// Plain atomics with static storage: constant-initialised, so usable from any thread at any time.
struct SwapCounters {
  std::atomic<uint64_t> swaps{0};
  std::atomic<uint64_t> first_swap_thread_id{0};
  std::atomic<uint64_t> last_swap_ns{0};
  std::atomic<uint64_t> present_intervals[4] = {};
};
constinit SwapCounters g_swaps;

}  // namespace

namespace {

std::atomic<bool> enabled{false};

struct GpuCounters {
  std::atomic<uint64_t> vblank_interval_ticks{0};
  std::atomic<double> refresh_rate_hz{0.0};
  std::atomic<uint64_t> vblanks{0};
  std::atomic<uint64_t> interrupts[2] = {};
  std::atomic<uint64_t> gpu_batches{0};
  std::atomic<uint64_t> gpu_busy_ns{0};
  std::atomic<uint64_t> wait_reg_mem_waits{0};
  std::atomic<uint64_t> wait_reg_mem_ns{0};
  std::atomic<uint64_t> wait_reg_mem_passes{0};
  std::atomic<uint64_t> phase_ns[1] = {};
  // Written by the command processor's thread only.
  std::atomic<uint64_t> busy_start_ns{0};
  std::atomic<uint64_t> phase_start_ns{0};
  std::atomic<uint32_t> phase{0};
};

GpuCounters& Counters() {
  static GpuCounters* const counters = new GpuCounters();  // used from threads that outlive main
  return *counters;
}

bool SwitchOn() {
  static const bool on = [] {
    const char* value = std::getenv("BRENMOOR_RATE_CENSUS");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return on;
}

}  // namespace

void Start(uint64_t vblank_interval_ticks, double refresh_rate_hz) {
  if (!SwitchOn()) {
    return;
  }
  Counters().vblank_interval_ticks.store(vblank_interval_ticks, std::memory_order_relaxed);
  Counters().refresh_rate_hz.store(refresh_rate_hz, std::memory_order_relaxed);
  GlobalCriticalRegion::ProfilingEnabled.store(1, std::memory_order_relaxed);
  enabled.store(true, std::memory_order_release);
}

void Stop() {
  enabled.store(false, std::memory_order_release);
}

bool IsEnabled() {
  return enabled.load(std::memory_order_acquire);
}

void SetEnabled(bool value) {
  enabled.store(value, std::memory_order_release);
}

void CountVblank() {
  if (IsEnabled()) {
    Counters().vblanks.fetch_add(1, std::memory_order_relaxed);
  }
}

void CountInterrupt(uint32_t source) {
  if (IsEnabled() && source < 2) {
    Counters().interrupts[source].fetch_add(1, std::memory_order_relaxed);
  }
}

void BeginGpuBusy() {
  if (IsEnabled()) {
    Counters().busy_start_ns.store(NowNanoseconds(), std::memory_order_relaxed);
  }
}

void EndGpuBusy() {
  GpuCounters& counters = Counters();
  const uint64_t start = counters.busy_start_ns.exchange(0, std::memory_order_relaxed);
  if (IsEnabled() && start != 0) {
    counters.gpu_batches.fetch_add(1, std::memory_order_relaxed);
    counters.gpu_busy_ns.fetch_add(NowNanoseconds() - start, std::memory_order_relaxed);
  }
}

void EnterCommandProcessorPhase(uint32_t phase, uint64_t now_ns) {
  if (IsEnabled()) {
    Counters().phase.store(phase, std::memory_order_relaxed);
    Counters().phase_start_ns.store(now_ns, std::memory_order_relaxed);
  }
}

void ExitCommandProcessorPhase(uint64_t now_ns) {
  GpuCounters& counters = Counters();
  const uint64_t start = counters.phase_start_ns.exchange(0, std::memory_order_relaxed);
  const uint32_t phase = counters.phase.load(std::memory_order_relaxed);
  if (IsEnabled() && start != 0 && now_ns >= start && phase < std::size(counters.phase_ns)) {
    counters.phase_ns[phase].fetch_add(now_ns - start, std::memory_order_relaxed);
  }
}

void RecordWaitRegMem(bool memory, uint32_t poll_address, uint64_t duration_ns, uint32_t wait,
                      uint32_t passes, uint64_t wait_sum) {
  (void)memory;
  (void)poll_address;
  (void)wait;
  (void)wait_sum;
  if (IsEnabled()) {
    GpuCounters& counters = Counters();
    counters.wait_reg_mem_waits.fetch_add(1, std::memory_order_relaxed);
    counters.wait_reg_mem_ns.fetch_add(duration_ns, std::memory_order_relaxed);
    counters.wait_reg_mem_passes.fetch_add(passes, std::memory_order_relaxed);
  }
}

GpuCounts SnapshotGpuCounts() {
  const GpuCounters& c = Counters();
  GpuCounts counts{};
  counts.vblank_interval_ticks = c.vblank_interval_ticks.load();
  counts.refresh_rate_hz = c.refresh_rate_hz.load();
  counts.vblanks = c.vblanks.load();
  counts.interrupts[0] = c.interrupts[0].load();
  counts.interrupts[1] = c.interrupts[1].load();
  counts.gpu_batches = c.gpu_batches.load();
  counts.gpu_busy_ns = c.gpu_busy_ns.load();
  counts.wait_reg_mem_waits = c.wait_reg_mem_waits.load();
  counts.wait_reg_mem_ns = c.wait_reg_mem_ns.load();
  counts.wait_reg_mem_passes = c.wait_reg_mem_passes.load();
  counts.phase_ns[0] = c.phase_ns[0].load();
  return counts;
}

void ResetGpuCounts() {
  GpuCounters& c = Counters();
  c.vblanks = 0;
  c.interrupts[0] = 0;
  c.interrupts[1] = 0;
  c.gpu_batches = 0;
  c.gpu_busy_ns = 0;
  c.wait_reg_mem_waits = 0;
  c.wait_reg_mem_ns = 0;
  c.wait_reg_mem_passes = 0;
  c.phase_ns[0] = 0;
}

void OnGlobalLockContended(uint32_t lock_id) {}

uint64_t NowNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void RecordLockWait(uint32_t lock_id, uint64_t wait_ns) {
  const uint64_t thread_id = static_cast<uint64_t>(gettid());
  LockWaits& waits = GetLockWaits();
  std::lock_guard lock(waits.mutex);
  for (LockWaitEntry& entry : waits.entries) {
    if (entry.thread_id == thread_id && entry.lock_id == lock_id) {
      entry.count += 1;
      entry.total_ns += wait_ns;
      return;
    }
  }
  if (waits.entries.size() < kMaxLockWaitEntries) {
    waits.entries.push_back({thread_id, lock_id, 1, wait_ns});
  }
}

std::vector<LockWaitEntry> SnapshotLockWaits() {
  LockWaits& waits = GetLockWaits();
  std::lock_guard lock(waits.mutex);
  return waits.entries;
}

void CountVdSwap() {
  // The freeze logger sees every swap first, counted or not.
  freeze_logger::NoteVdSwap();
  if (!IsEnabled()) {
    return;
  }
  g_swaps.swaps.fetch_add(1, std::memory_order_relaxed);
  uint64_t none = 0;
  g_swaps.first_swap_thread_id.compare_exchange_strong(none, static_cast<uint64_t>(gettid()),
                                                       std::memory_order_relaxed);
  g_swaps.last_swap_ns.store(NowNanoseconds(), std::memory_order_relaxed);
}

void CountPresentInterval(uint32_t present_interval) {
  if (!IsEnabled()) {
    return;
  }
  const uint32_t bucket = present_interval < 3 ? present_interval : 3;
  g_swaps.present_intervals[bucket].fetch_add(1, std::memory_order_relaxed);
}

SwapCounts SnapshotSwaps() {
  SwapCounts counts{};
  counts.swaps = g_swaps.swaps.load(std::memory_order_relaxed);
  counts.first_swap_thread_id = g_swaps.first_swap_thread_id.load(std::memory_order_relaxed);
  counts.last_swap_ns = g_swaps.last_swap_ns.load(std::memory_order_relaxed);
  for (int i = 0; i < 4; ++i) {
    counts.present_intervals[i] = g_swaps.present_intervals[i].load(std::memory_order_relaxed);
  }
  return counts;
}

void ResetSwapCounts() {
  g_swaps.swaps.store(0, std::memory_order_relaxed);
  g_swaps.first_swap_thread_id.store(0, std::memory_order_relaxed);
  g_swaps.last_swap_ns.store(0, std::memory_order_relaxed);
  for (auto& bucket : g_swaps.present_intervals) {
    bucket.store(0, std::memory_order_relaxed);
  }
}

}  // namespace qov::diagnostics::rate_census

#include "core/rate_census.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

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

}  // namespace

void Start() {
  GlobalCriticalRegion::ProfilingEnabled.store(1, std::memory_order_relaxed);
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

}  // namespace qov::diagnostics::rate_census

#pragma once

// The global critical region: one process-wide recursive mutex. The guest's interrupt-disabled
// sections (its moves to and from the MSR), guest interrupts, the device-register fault path, the
// physical write watches and other shared tables all serialise on it. Lock order: this region is
// taken before any heap lock, never after.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qov {

class GlobalCriticalRegion {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // The region's mutex: created on first use, never destroyed (threads may still take it while
  // static destructors run).
  static std::recursive_mutex& Mutex() {
    static std::recursive_mutex* const mutex = new std::recursive_mutex();
    return *mutex;
  }

  // An owning lock of the region; movable into a callee that releases it. Profiled once the rate
  // census has set bit 0 of `ProfilingEnabled`. Errors of the standard mutex (recursion limit)
  // surface as std::system_error.
  static Lock Acquire() {
    if (ProfilingEnabled.load(std::memory_order_relaxed) & 1) [[unlikely]] {
      return AcquireProfiled();
    }
    return Lock(Mutex());
  }

  // Like Acquire, with contention accounting: a lock that is free (or already held by this
  // thread) costs one try-lock; otherwise the wait is measured and recorded under lock id 0.
  static Lock AcquireProfiled();

  // Nesting depth of the guest critical region. Only the holder of the mutex changes it (atomic
  // increment and decrement), so it is the holder's depth; read it under the lock.
  static inline std::atomic<int32_t> GuestDepth{0};

  // Bit 0 set: Acquire goes through AcquireProfiled. Set by the rate census; never cleared.
  static inline std::atomic<uint8_t> ProfilingEnabled{0};
};

static_assert(sizeof(std::atomic<int32_t>) == 4 && sizeof(std::atomic<uint8_t>) == 1);

}  // namespace qov

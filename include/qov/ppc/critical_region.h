#pragma once

// The global critical region: one process-wide recursive lock. The guest's interrupt-disabled
// sections (its moves to and from the MSR), guest interrupts, the device-register fault path, the
// physical write watches and other shared tables all serialise on it. Lock order: this region is
// taken before any heap lock, never after.
//
// A thread is never suspended while it owns the region (the console holds interrupts off there,
// and a parked owner would block every other user of it): the lock opens a suspension deferral on
// its first acquisition and closes it on its last release, where a suspension that arrived
// meanwhile takes effect.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qov {

namespace thread {
// See core/threading.h: nestable, async-signal-safe deferral of suspension.
void BeginDeferSuspension() noexcept;
void EndDeferSuspension() noexcept;
}  // namespace thread

// A recursive lock that records its owner's host thread id and holds suspension off while owned.
// Async-signal-safe (the fault handlers take it); `lock`, `unlock` and `try_lock` as the standard
// mutexes have them.
class RegionMutex {
 public:
  void lock() noexcept {
    const int32_t self = CurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++recursion_;
      return;
    }
    thread::BeginDeferSuspension();
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) [[unlikely]] {
      LockContended();
    }
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
  }

  bool try_lock() noexcept {
    const int32_t self = CurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++recursion_;
      return true;
    }
    thread::BeginDeferSuspension();
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      thread::EndDeferSuspension();
      return false;
    }
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
    return true;
  }

  // Only by the owner.
  void unlock() noexcept {
    if (--recursion_ > 0)
      return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]] {
      WakeOne();
    }
    thread::EndDeferSuspension();
  }

  // The owner's host thread id, 0 while the lock is free.
  int32_t owner() const noexcept { return owner_.load(std::memory_order_relaxed); }
  // Whether another thread found the lock taken and waits for it (the mark stays until the lock
  // is next released).
  bool contended() const noexcept { return state_.load(std::memory_order_relaxed) == 2; }
  bool HeldByCurrentThread() const noexcept { return owner() == CurrentThreadId(); }

  // The calling thread's host id (cached per thread; a forked child's thread gets its own).
  static int32_t CurrentThreadId() noexcept {
    int32_t tid = t_thread_id;
    if (tid == 0) [[unlikely]] {
      tid = t_thread_id = QueryThreadId();
    }
    return tid;
  }
  static void ForgetThreadIdAfterFork() noexcept { t_thread_id = 0; }

 private:
  void LockContended() noexcept;
  void WakeOne() noexcept;
  static int32_t QueryThreadId() noexcept;

  static inline constinit thread_local int32_t t_thread_id = 0;

  std::atomic<uint32_t> state_{0};  // 0 free, 1 owned, 2 owned with waiters
  std::atomic<int32_t> owner_{0};
  uint32_t recursion_ = 0;  // the owner's
};

class GlobalCriticalRegion {
 public:
  using Lock = std::unique_lock<RegionMutex>;

  // The region's lock: created on first use, never destroyed (threads may still take it while
  // static destructors run).
  static RegionMutex& Mutex() {
    static RegionMutex* const mutex = new RegionMutex();
    return *mutex;
  }

  // An owning lock of the region; movable into a callee that releases it. Profiled once the rate
  // census has set bit 0 of `ProfilingEnabled`.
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

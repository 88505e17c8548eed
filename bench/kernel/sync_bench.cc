// The synchronisation exports against the host operations they stand for: an NtSetEvent +
// NtWaitForSingleObjectEx ping-pong between two guest threads against a bare futex ping-pong, a
// header-bound KeSetEvent on one and four threads, a poll that times out, a wait-any over 64
// events, an InterlockedPushEntrySList + InterlockedPopEntrySList pair against a std::atomic
// Treiber stack, and an uncontended shared acquire and release of a read-write lock.

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "kernel_bench.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/xevent.h"

extern "C" void __imp__NtSetEvent(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NtWaitForSingleObjectEx(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NtWaitForMultipleObjectsEx(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__KeSetEvent(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__InterlockedPushEntrySList(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__InterlockedPopEntrySList(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__ExInitializeReadWriteLock(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__ExAcquireReadWriteLockShared(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__ExReleaseReadWriteLock(PPCContext& ctx, uint8_t* base);

namespace {

using qov::bench::GuestThreadScope;

// An auto-reset event of the benchmark runtime, by handle (kept for the process).
uint32_t NewEventHandle(bool manual_reset, bool initial_state) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  auto* event = new qov::system::XEvent(runtime->kernel_state());
  event->Initialize(manual_reset, initial_state);
  return event->handle();  // the creator's reference stays: the event lives for the process
}

uint32_t GuestBlock(uint32_t size) {
  return qov::bench::BenchRuntime()->memory()->SystemHeapAlloc(size, 64);
}

void SetEvent(PPCContext& ctx, uint8_t* base, uint32_t handle) {
  ctx.r3.u64 = handle;
  ctx.r4.u64 = 0;
  __imp__NtSetEvent(ctx, base);
}

void WaitEvent(PPCContext& ctx, uint8_t* base, uint32_t handle, uint32_t timeout) {
  ctx.r3.u64 = handle;
  ctx.r4.u64 = 1;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = timeout;
  __imp__NtWaitForSingleObjectEx(ctx, base);
}

// Thread 0 sets ping and waits for pong; thread 1 the other way round. Both run the same
// iteration count, so each wait has its set.
void BM_EventPingPong(benchmark::State& state) {
  static const uint32_t ping = NewEventHandle(false, false);
  static const uint32_t pong = NewEventHandle(false, false);
  GuestThreadScope guest;
  if (!guest.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = guest.ctx();
  const bool first = state.thread_index() == 0;
  for (auto _ : state) {
    if (first) {
      SetEvent(ctx, guest.base(), ping);
      WaitEvent(ctx, guest.base(), pong, 0);
    } else {
      WaitEvent(ctx, guest.base(), ping, 0);
      SetEvent(ctx, guest.base(), pong);
    }
  }
}
BENCHMARK(BM_EventPingPong)->Threads(2)->UseRealTime();

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// The same hand-over on two bare futex words (0 not set, 1 set), auto-reset by the waiter.
void FutexSet(std::atomic<uint32_t>& word) {
  word.store(1, std::memory_order_release);
  Futex(&word, FUTEX_WAKE_PRIVATE, 1);
}
void FutexWait(std::atomic<uint32_t>& word) {
  uint32_t expected = 1;
  while (!word.compare_exchange_weak(expected, 0, std::memory_order_acquire)) {
    if (expected == 0)
      Futex(&word, FUTEX_WAIT_PRIVATE, 0);
    expected = 1;
  }
}

void BM_FutexPingPong(benchmark::State& state) {
  static std::atomic<uint32_t> ping{0}, pong{0};
  const bool first = state.thread_index() == 0;
  for (auto _ : state) {
    if (first) {
      FutexSet(ping);
      FutexWait(pong);
    } else {
      FutexWait(ping);
      FutexSet(pong);
    }
  }
}
BENCHMARK(BM_FutexPingPong)->Threads(2)->UseRealTime();

// KeSetEvent on one manual-reset event header bound on first use (one header per process), from
// 1 and from 4 threads at once. The time shown is the run's wall time over the calls of all
// threads: a thread's own wall time per call is 4 times the 4-thread figure, and the goal is that
// it stays within 1.5 times the 1-thread figure (the bound look-up takes no lock, and setting the
// set event writes nothing shared).
void BM_KeSetEventHeader(benchmark::State& state) {
  static const uint32_t header = [] {
    const uint32_t address = GuestBlock(16);
    std::memset(qov::bench::BenchRuntime()->memory()->GuestToHost(address), 0, 16);
    return address;
  }();
  GuestThreadScope guest;
  if (!guest.ok() || !header) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = guest.ctx();
  for (auto _ : state) {
    ctx.r3.u64 = header;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = 0;
    __imp__KeSetEvent(ctx, guest.base());
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_KeSetEventHeader)->Threads(1)->Threads(4)->UseRealTime();

// A wait with a timeout of 0 on an event nobody sets: 0x102 after one yield.
void BM_PollTimesOut(benchmark::State& state) {
  static const uint32_t event = NewEventHandle(true, false);
  static const uint32_t zero = [] {
    const uint32_t address = GuestBlock(8);
    std::memset(qov::bench::BenchRuntime()->memory()->GuestToHost(address), 0, 8);
    return address;
  }();
  GuestThreadScope guest;
  if (!guest.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  for (auto _ : state) {
    WaitEvent(guest.ctx(), guest.base(), event, zero);
    benchmark::DoNotOptimize(guest.ctx().r3.u64);
  }
}
BENCHMARK(BM_PollTimesOut);

// Wait-any over 64 manual-reset events of which only the last is set: answers 63.
void BM_WaitAny64(benchmark::State& state) {
  static const uint32_t array = [] {
    const uint32_t address = GuestBlock(64 * 4);
    uint8_t* host = qov::bench::BenchRuntime()->memory()->GuestToHost(address);
    for (uint32_t i = 0; i < 64; ++i)
      qov::StoreBE32(host + 4 * i, NewEventHandle(true, i == 63));
    return address;
  }();
  GuestThreadScope guest;
  if (!guest.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = guest.ctx();
  for (auto _ : state) {
    ctx.r3.u64 = 64;
    ctx.r4.u64 = array;
    ctx.r5.u64 = 1;
    ctx.r6.u64 = 1;
    ctx.r7.u64 = 0;
    ctx.r8.u64 = 0;
    __imp__NtWaitForMultipleObjectsEx(ctx, guest.base());
    if (ctx.r3.u32 != 63) {
      state.SkipWithError("wait-any did not answer 63");
      break;
    }
  }
}
BENCHMARK(BM_WaitAny64);

// One push and one pop of the same entry on an empty list.
void BM_SListPushPop(benchmark::State& state) {
  GuestThreadScope guest;
  const uint32_t block = guest.ok() ? GuestBlock(64) : 0;
  if (!block) {
    state.SkipWithError("no guest thread");
    return;
  }
  std::memset(guest.base() + block, 0, 64);
  const uint32_t header = block, entry = block + 32;
  PPCContext& ctx = guest.ctx();
  for (auto _ : state) {
    ctx.r3.u64 = header;
    ctx.r4.u64 = entry;
    __imp__InterlockedPushEntrySList(ctx, guest.base());
    ctx.r3.u64 = header;
    __imp__InterlockedPopEntrySList(ctx, guest.base());
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_SListPushPop);

// A host Treiber stack of the same shape: a 64-bit head (the first node's index and a counter)
// changed by compare-and-swap, links read and written relaxed.
void BM_TreiberPushPop(benchmark::State& state) {
  struct Node {
    std::atomic<uint32_t> next{0};
  };
  static Node nodes[2];
  static std::atomic<uint64_t> head{0};
  const uint32_t entry = 1;
  for (auto _ : state) {
    uint64_t old = head.load(std::memory_order_acquire);
    do {
      nodes[entry].next.store(static_cast<uint32_t>(old), std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(old, ((old >> 32) + 1) << 32 | entry,
                                         std::memory_order_acq_rel, std::memory_order_acquire));
    old = head.load(std::memory_order_acquire);
    uint64_t next;
    do {
      next = (old & ~uint64_t{0xFFFFFFFF}) |
             nodes[static_cast<uint32_t>(old)].next.load(std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
    benchmark::DoNotOptimize(old);
  }
}
BENCHMARK(BM_TreiberPushPop);

// An uncontended shared acquire and release.
void BM_ReadWriteLockShared(benchmark::State& state) {
  GuestThreadScope guest;
  const uint32_t lock = guest.ok() ? GuestBlock(64) : 0;
  if (!lock) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = guest.ctx();
  ctx.r3.u64 = lock;
  __imp__ExInitializeReadWriteLock(ctx, guest.base());
  for (auto _ : state) {
    ctx.r3.u64 = lock;
    __imp__ExAcquireReadWriteLockShared(ctx, guest.base());
    ctx.r3.u64 = lock;
    __imp__ExReleaseReadWriteLock(ctx, guest.base());
  }
}
BENCHMARK(BM_ReadWriteLockShared);

}  // namespace

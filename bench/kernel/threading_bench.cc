// The threading exports against the host operations they stand for: KeTlsGetValue against
// pthread_getspecific, an uncontended KfAcquireSpinLock + KfReleaseSpinLock pair against a bare
// locked compare-exchange and exchange, four threads handing one spin lock around against a
// std::mutex, and ExCreateThread to the thread's end against pthread_create + join with the same
// 16 MiB host stack. Each benchmark thread that calls exports runs as a guest thread of the one
// benchmark runtime (adopted for the run).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "core/threading.h"
#include "kernel_bench.h"
#include "qov/ppc/context.h"
#include "system/function_dispatcher.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/thread_state.h"
#include "system/xthread.h"

extern "C" void __imp__KeTlsAlloc(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__KeTlsSetValue(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__KeTlsGetValue(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__KfAcquireSpinLock(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__KfReleaseSpinLock(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__ExCreateThread(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__NtResumeThread(PPCContext& ctx, uint8_t* base);

namespace {

using qov::system::XThread;

using qov::bench::GuestThreadScope;

// A guest word for the spin-lock benchmarks (one per process, on a line of its own).
uint32_t LockWord() {
  static const uint32_t address = [] {
    qov::Runtime* runtime = qov::bench::BenchRuntime();
    return runtime ? runtime->memory()->SystemHeapAlloc(64, 64) : 0u;
  }();
  return address;
}

// KfAcquireSpinLock on `lock`, `body`, then KfReleaseSpinLock with the level the take answered.
template <typename Body>
void HoldSpinLock(const GuestThreadScope& guest, uint32_t lock, Body&& body) {
  PPCContext& ctx = guest.ctx();
  ctx.r3.u64 = lock;
  __imp__KfAcquireSpinLock(ctx, guest.base());
  body();
  ctx.r4.u64 = ctx.r3.u64;
  ctx.r3.u64 = lock;
  __imp__KfReleaseSpinLock(ctx, guest.base());
}

void BM_KeTlsGetValue(benchmark::State& state) {
  GuestThreadScope guest;
  if (!guest.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = guest.ctx();
  // The benchmark runtime's title has no TLS header: its thread has 1,024 slots, and the slot is
  // read directly by number as translated code may.
  ctx.r3.u64 = 5;
  ctx.r4.u64 = 0x12345678;
  __imp__KeTlsSetValue(ctx, guest.base());
  for (auto _ : state) {
    ctx.r3.u64 = 5;
    __imp__KeTlsGetValue(ctx, guest.base());
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_KeTlsGetValue);

void BM_PthreadGetspecific(benchmark::State& state) {
  static pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, nullptr);
    return k;
  }();
  pthread_setspecific(key, reinterpret_cast<void*>(0x12345678));
  for (auto _ : state)
    benchmark::DoNotOptimize(pthread_getspecific(key));
}
BENCHMARK(BM_PthreadGetspecific);

void BM_SpinLockPair(benchmark::State& state) {
  GuestThreadScope guest;
  if (!guest.ok() || !LockWord()) {
    state.SkipWithError("no guest thread");
    return;
  }
  const uint32_t lock = LockWord();
  for (auto _ : state)
    HoldSpinLock(guest, lock, [] {});
}
BENCHMARK(BM_SpinLockPair);

void BM_BareCompareExchangeAndExchange(benchmark::State& state) {
  alignas(64) static uint32_t word = 0;
  for (auto _ : state) {
    uint32_t expected = 0;
    benchmark::DoNotOptimize(__atomic_compare_exchange_n(&word, &expected, 0x12345678u, false,
                                                         __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    __atomic_exchange_n(&word, 0u, __ATOMIC_SEQ_CST);
  }
}
BENCHMARK(BM_BareCompareExchangeAndExchange);

// Four threads taking turns on one lock, each adding to a shared counter while it holds it.
void BM_SpinLockContended(benchmark::State& state) {
  GuestThreadScope guest;
  if (!guest.ok() || !LockWord()) {
    state.SkipWithError("no guest thread");
    return;
  }
  const uint32_t lock = LockWord();
  uint8_t* counter = guest.base() + lock + 4;
  for (auto _ : state)
    HoldSpinLock(guest, lock, [counter] { ++*counter; });
}
BENCHMARK(BM_SpinLockContended)->Threads(4)->UseRealTime();

void BM_MutexContended(benchmark::State& state) {
  static std::mutex mutex;
  static uint8_t counter = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_MutexContended)->Threads(4)->UseRealTime();

void ReturnAtOnce(PPCContext& ctx, uint8_t*) {
  ctx.r3.u64 = 0;
}

// ExCreateThread (suspended, so that the object can be held before it may end), the resume, and
// the wait until the thread object is signalled at the thread's end.
void BM_ExCreateThreadToExit(benchmark::State& state) {
  GuestThreadScope guest;
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!guest.ok()) {
    state.SkipWithError("no guest thread");
    return;
  }
  PPCContext& ctx = guest.ctx();
  const uint32_t start = runtime->function_dispatcher()->AllocateThunk(&ReturnAtOnce);
  const uint32_t cell = runtime->memory()->SystemHeapAlloc(8);
  qov::system::util::ObjectTable* table = runtime->kernel_state()->object_table();
  for (auto _ : state) {
    ctx.r3.u64 = cell;
    ctx.r4.u64 = 0x10000;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 0;
    ctx.r7.u64 = start;
    ctx.r8.u64 = 0;
    ctx.r9.u64 = XThread::kCreateSuspended;
    __imp__ExCreateThread(ctx, guest.base());
    const uint32_t handle = qov::LoadBE32(guest.base() + cell);
    qov::system::object_ref<XThread> thread = table->LookupObject<XThread>(handle);
    ctx.r3.u64 = handle;
    ctx.r4.u64 = 0;
    __imp__NtResumeThread(ctx, guest.base());
    if (!thread || thread->Wait(0, 0, false, nullptr) != 0) {
      state.SkipWithError("thread did not end");
      break;
    }
  }
}
// Each thread takes a stack range and a guest record; a fixed count keeps the run bounded.
BENCHMARK(BM_ExCreateThreadToExit)->Iterations(2000)->UseRealTime();

void* ReturnNull(void*) {
  return nullptr;
}

void BM_PthreadCreateJoin(benchmark::State& state) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, XThread::kHostStackSize);
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &ReturnNull, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attributes);
}
BENCHMARK(BM_PthreadCreateJoin)->Iterations(2000)->UseRealTime();

}  // namespace

// Host-to-guest call overhead of the function dispatcher: ExecuteWithArgs with register-only and
// stack arguments, against a direct call of the same translated function.

#include <benchmark/benchmark.h>

#include <memory>

#include "sample_title.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace {

// The stack range is 0x70000000 to 0x7000FFFF. kStackTop, 0x70010000, is one past its last byte,
// since the guest stack grows downwards.
constexpr uint32_t kStackBase = 0x70000000;
constexpr uint32_t kStackTop = kStackBase + 0x10000;

struct Guest {
  Guest() {
    memory = std::make_unique<qov::memory::Memory>();
    // The allocation depends on a heap that Initialize sets up, so the && must keep this order:
    // when Initialize fails, HeapForAddress is not reached.
    ok = memory->Initialize() &&
         memory->HeapForAddress(kStackBase)->AllocFixed(kStackBase, 0x10000, 0, 3, 3);
    dispatcher = std::make_unique<qov::runtime::FunctionDispatcher>(memory.get(), nullptr);
    ok = ok && dispatcher->InitializeFunctionTable(sample::kCodeBase, sample::kCodeSize,
                                                   sample::kImageBase, sample::kImageSize);
    dispatcher->RegisterFunctions(sample::kFunctionMappings);
    state = std::make_unique<qov::runtime::ThreadState>(1, kStackTop, kStackTop, memory.get());
  }
  // Members are destroyed in reverse order, so state and dispatcher go before the memory whose raw
  // pointer both were given. Keep memory declared first.
  std::unique_ptr<qov::memory::Memory> memory;
  std::unique_ptr<qov::runtime::FunctionDispatcher> dispatcher;
  std::unique_ptr<qov::runtime::ThreadState> state;
  bool ok = false;
};

Guest& GetGuest() {
  // Built on the first call and shared by the three benchmarks, so set-up is paid once and
  // registers keep whatever the previous benchmark left in them.
  static Guest guest;
  return guest;
}

void BM_DirectCall(benchmark::State& st) {
  Guest& g = GetGuest();
  PPCContext& ctx = *g.state->context();
  uint8_t* base = g.memory->virtual_membase();
  for (auto _ : st) {
    // In the PowerPC calling convention r3 holds the first argument and also the result, so both
    // arguments are loaded again each round; otherwise a call would start from the last result.
    ctx.r3.u64 = 1;
    ctx.r4.u64 = 2;
    sample::sub_82250000(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_DirectCall);

void BM_ExecuteWithArgs2(benchmark::State& st) {
  Guest& g = GetGuest();
  if (!g.ok)
    return st.SkipWithError("no guest memory");
  const uint64_t args[] = {1, 2};
  for (auto _ : st) {
    benchmark::DoNotOptimize(g.dispatcher->ExecuteWithArgs(g.state.get(), sample::kAdd, args, 2));
  }
}
BENCHMARK(BM_ExecuteWithArgs2);

void BM_ExecuteWithArgs10(benchmark::State& st) {
  Guest& g = GetGuest();
  if (!g.ok)
    return st.SkipWithError("no guest memory");
  // The convention passes eight integer arguments in r3 to r10, so here 9 and 10 go through the
  // guest stack.
  const uint64_t args[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        g.dispatcher->ExecuteWithArgs(g.state.get(), sample::kSumTenArgs, args, 10));
  }
}
BENCHMARK(BM_ExecuteWithArgs10);

}  // namespace

// The cost of the export-unit pattern: an implemented export through its trampoline and glue (the
// import trace off) against its implementation called through a function pointer and an empty
// indirect call; and run-time binding of an ordinal, the first bind against a cached one.
#include <benchmark/benchmark.h>

#include "core/import_trace.h"
#include "core/logging.h"
#include "kernel_bench.h"
#include "qov/ppc/context.h"
#include "system/kernel_module.h"
#include "system/kernel_state.h"
#include "system/ppc_value.h"

extern "C" void __imp__XamAvatarInitialize(PPCContext& ctx, uint8_t* base);
extern "C" void __imp__OutputDebugStringA(PPCContext& ctx, uint8_t* base);
namespace qov::kernel::xam {
uint32_t XamAvatarInitialize_entry();
void OutputDebugStringA_entry(ppc_str_t text);
}  // namespace qov::kernel::xam

namespace {

void EmptyFunction(PPCContext& ctx, uint8_t* base) {}

// Read through a volatile pointer each time, so every call is a real indirect call.
PPCFunc* volatile g_trampoline = &__imp__XamAvatarInitialize;
uint32_t (*volatile g_entry)() = &qov::kernel::xam::XamAvatarInitialize_entry;
PPCFunc* volatile g_empty = &EmptyFunction;
PPCFunc* volatile g_pointer_trampoline = &__imp__OutputDebugStringA;
void (*volatile g_pointer_entry)(qov::ppc_str_t) = &qov::kernel::xam::OutputDebugStringA_entry;

void BM_TrampolineAndGlue(benchmark::State& state) {
  if (qov::detail::import_trace_enabled)
    state.SkipWithError("QOV_IMPORT_TRACE is set");
  qov::bench::CallInLoop(state, g_trampoline);
}
BENCHMARK(BM_TrampolineAndGlue);

void BM_EntryThroughPointer(benchmark::State& state) {
  alignas(64) static PPCContext ctx{};
  for (auto _ : state) {
    ctx.r3.u64 = g_entry();
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_EntryThroughPointer);

// A pointer argument (null: the export returns at once), so the glue's conversion is measured.
void BM_PointerTrampolineAndGlue(benchmark::State& state) {
  alignas(64) static PPCContext ctx{};
  uint8_t* base = nullptr;
  for (auto _ : state) {
    ctx.r3.u64 = 0;
    g_pointer_trampoline(ctx, base);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_PointerTrampolineAndGlue);

void BM_PointerEntryThroughPointer(benchmark::State& state) {
  for (auto _ : state) {
    g_pointer_entry(qov::ppc_str_t());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PointerEntryThroughPointer);

void BM_EmptyIndirectCall(benchmark::State& state) {
  qov::bench::CallInLoop(state, g_empty);
}
BENCHMARK(BM_EmptyIndirectCall);

void BM_FirstBind(benchmark::State& state) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!runtime) {
    state.SkipWithError("runtime set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A module of its own: an empty thunk cache over the runtime's tables.
    qov::system::object_ref<qov::system::KernelModule> module(
        new qov::system::KernelModule(runtime->kernel_state(), "qov:\\xam.xex"));
    state.ResumeTiming();
    benchmark::DoNotOptimize(module->GetProcAddressByOrdinal(1524));  // the unit's last pair
    state.PauseTiming();
    module.reset();
    state.ResumeTiming();
  }
}
// Each first bind takes one of the dispatcher's 16,384 thunks.
BENCHMARK(BM_FirstBind)->Iterations(4000);

void BM_CachedBind(benchmark::State& state) {
  qov::Runtime* runtime = qov::bench::BenchRuntime();
  if (!runtime) {
    state.SkipWithError("runtime set-up failed");
    return;
  }
  qov::system::object_ref<qov::system::KernelModule> module =
      runtime->kernel_state()->GetKernelModule("xam.xex");
  module->GetProcAddressByOrdinal(1524);
  for (auto _ : state)
    benchmark::DoNotOptimize(module->GetProcAddressByOrdinal(1524));
}
BENCHMARK(BM_CachedBind);

}  // namespace

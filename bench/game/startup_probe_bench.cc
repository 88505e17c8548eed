// A call through a start-up probe wrapper with the probe off (a flag test and one extra call)
// against a direct call of the same translation, as generated code would make it without the
// binding. Both in one run: the ratio is the figure (goal: within 1.5x).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "game/startup_probe.h"
#include "qov/ppc/context.h"

// The wrapped function's translation under its second name (the bound sample): r3 <- r4.
extern "C" void sub_827E0F28_translated(PPCContext& ctx, uint8_t* base);

namespace {

void BM_DirectTranslation(benchmark::State& state) {
  PPCContext ctx{};
  for (auto _ : state) {
    ctx.r4.u64 = 7;
    sub_827E0F28_translated(ctx, nullptr);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_DirectTranslation);

void BM_WrappedProbeOff(benchmark::State& state) {
  unsetenv("TOLVANE_STARTUP_PROBE");
  unsetenv("BRENMOOR_STARTUP_PROBE");
  if (qov::game::startup_probe::IsEnabled()) {
    state.SkipWithError("the probe is on");
    return;
  }
  PPCContext ctx{};
  for (auto _ : state) {
    ctx.r4.u64 = 7;
    StartupProbe_sub_827E0F28(ctx, nullptr);
    benchmark::DoNotOptimize(ctx.r3.u64);
  }
}
BENCHMARK(BM_WrappedProbeOff);

}  // namespace

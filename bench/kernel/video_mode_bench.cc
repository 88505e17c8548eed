// The guest video mode query, which the graphics system runs on every scan-line and display-size
// register read: with the default settings and with a resolution text to parse, against
// clock_gettime in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>

#include "core/cvar.h"
#include "kernel/xboxkrnl/xboxkrnl_video.h"

namespace {

// The program links the window, whose size settings the query reads by name: register them here
// as the window does, so the query takes the same path.
void EnsureWindowSettings() {
  static int32_t width = 0;
  static int32_t height = 0;
  if (!qov::cvar::FindFlag("window_width"))
    qov::cvar::Register(qov::cvar::MakeFlag("window_width", "UI/Window", "bench", &width));
  if (!qov::cvar::FindFlag("window_height"))
    qov::cvar::Register(qov::cvar::MakeFlag("window_height", "UI/Window", "bench", &height));
}

void BM_ClockGettime(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettime);

void BM_QueryVideoModeDefaults(benchmark::State& state) {
  EnsureWindowSettings();
  qov::kernel::xboxkrnl::X_VIDEO_MODE mode;
  for (auto _ : state) {
    qov::kernel::xboxkrnl::qovVdQueryVideoMode(&mode);
    benchmark::DoNotOptimize(mode);
  }
  state.counters["width"] = mode.display_width.get();
}
BENCHMARK(BM_QueryVideoModeDefaults);

void BM_QueryVideoModeResolution(benchmark::State& state) {
  EnsureWindowSettings();
  if (!qov::cvar::SetFlagByName("resolution", "1920 x 1080")) {
    state.SkipWithError("resolution refused");
    return;
  }
  qov::kernel::xboxkrnl::X_VIDEO_MODE mode;
  for (auto _ : state) {
    qov::kernel::xboxkrnl::qovVdQueryVideoMode(&mode);
    benchmark::DoNotOptimize(mode);
  }
  state.counters["width"] = mode.display_width.get();
  qov::cvar::SetFlagByName("resolution", "");
}
BENCHMARK(BM_QueryVideoModeResolution);

}  // namespace

// The developer overlays: one overlay frame with the console showing a full capture of 2,048
// lines and the settings editor listing every registered setting, into an immediate drawer that
// only counts; the console's rebuild of its lines after new ones arrive, beside a plain copy of
// the same 2,048 captured lines made in the same run.

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <memory>
#include <vector>

#include "core/log_capture.h"
#include "overlay_stand_ins.h"
#include "ui/console_dialog.h"
#include "ui/settings_dialog.h"

namespace {

using namespace qov::ui;

using bench::Overlay;

// Lines as long as the runtime's usual ones, from three loggers.
std::shared_ptr<qov::LogCaptureSink> FullCapture() {
  auto sink = std::make_shared<qov::LogCaptureSink>();
  spdlog::logger loggers[] = {{"krnl", sink}, {"gpu", sink}, {"apu", sink}};
  for (int i = 0; i < int(qov::LogCaptureSink::kCapacity); ++i) {
    loggers[i % 3].info("[imp] #{} NtWaitForSingleObjectEx lr=82{:06X} (1C, 1, 0, 0) -> 0", i,
                        i * 16);
  }
  return sink;
}

void BM_OverlayFrameWithConsoleAndSettings(benchmark::State& state) {
  Overlay overlay;
  ConsoleDialog console(&overlay.drawer, FullCapture());
  SettingsDialog settings(&overlay.drawer, "bench.toml");
  console.Toggle();
  settings.Toggle();
  UIDrawContext context(overlay.presenter, 1280, 720);
  for (int i = 0; i < 3; ++i) {
    overlay.drawer.Draw(context);  // windows settle; the console has copied the capture
  }
  for (auto _ : state) {
    overlay.drawer.Draw(context);
  }
  state.counters["settings"] = double(settings.listed_rows().size());
  state.counters["lines"] = double(console.display_lines().size());
  benchmark::DoNotOptimize(overlay.immediate.indices);
}
BENCHMARK(BM_OverlayFrameWithConsoleAndSettings)->Unit(benchmark::kMicrosecond);

// A new line arrives, the console copies the ring again and scans it for new loggers.
void BM_ConsoleRebuild(benchmark::State& state) {
  Overlay overlay;
  auto sink = FullCapture();
  spdlog::logger logger("krnl", sink);
  ConsoleDialog console(&overlay.drawer, sink);
  console.Refresh();
  for (auto _ : state) {
    state.PauseTiming();
    logger.info("[imp] #0 NtWaitForSingleObjectEx lr=82000000 (1C, 1, 0, 0) -> 0");
    state.ResumeTiming();
    console.Refresh();
  }
  benchmark::DoNotOptimize(console.display_lines().data());
}
BENCHMARK(BM_ConsoleRebuild)->Unit(benchmark::kMicrosecond);

// The reference: a plain copy of the 2,048 captured lines.
void BM_PlainCopyOfTheCapture(benchmark::State& state) {
  auto sink = FullCapture();
  std::vector<qov::LogCaptureSink::Entry> held;
  sink->Snapshot(held);
  for (auto _ : state) {
    std::vector<qov::LogCaptureSink::Entry> copy(held);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_PlainCopyOfTheCapture)->Unit(benchmark::kMicrosecond);

}  // namespace

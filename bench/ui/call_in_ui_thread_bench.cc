// Round trip of a synchronous UI call: a worker hands a function to the UI thread, which is
// running the SDL message loop, and waits until it has run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ui/sdl_app_context.h"

namespace {

void BM_CallInUIThreadSynchronous(benchmark::State& state) {
  qov::ui::SdlWindowedAppContext context;
  if (!context.Initialize()) {
    state.SkipWithError("SDL could not initialise");
    return;
  }
  std::atomic<uint64_t> runs{0};
  // The benchmark thread is the UI thread; the measured calls come from a worker.
  std::thread worker([&] {
    for (auto _ : state) {
      context.CallInUIThreadSynchronous([&runs] { runs.fetch_add(1, std::memory_order_relaxed); });
    }
    context.CallInUIThreadDeferred([&context] { context.QuitFromUIThread(); });
  });
  context.RunMessageLoop();
  worker.join();
  state.counters["runs"] = static_cast<double>(runs.load());
}
BENCHMARK(BM_CallInUIThreadSynchronous)->UseRealTime();

}  // namespace

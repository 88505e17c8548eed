#include <benchmark/benchmark.h>

#include "core/logging.h"

namespace {

void BM_SuppressedLogCall(benchmark::State& state) {
  qov::GetLogger(qov::kLogCore)->set_level(spdlog::level::info);
  int value = 42;
  for (auto _ : state) {
    QOV_LOG_DEBUG(qov::kLogCore, "suppressed {}", value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SuppressedLogCall);

}  // namespace

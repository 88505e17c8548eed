// The 20e4 conversions per value against a plain float-to-int conversion loop over the same
// array; goal: within 2x of it. Compare the rates of one run as ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "graphics/xenos.h"

namespace {

// Each benchmark fills an input array once, then converts all 4096 values per iteration into a
// second array and reports values per second, so the rates compare directly. The plain loop and
// the 20e4 encoder read the same depths, while the decoder reads 24-bit patterns. DoNotOptimize
// and ClobberMemory keep the compiler from dropping stores that nothing reads.
constexpr size_t kCount = 4096;

std::vector<float> MakeDepths() {
  std::vector<float> values(kCount);
  // The depths run from 0 to 4095 / 4096 * 1.5 = 1.4996, so from i = 2731 on the input lies above
  // 1.0.
  for (size_t i = 0; i < kCount; ++i)
    values[i] = static_cast<float>(i) / kCount * 1.5f;
  return values;
}

void BM_FloatToIntLoop(benchmark::State& state) {
  const std::vector<float> values = MakeDepths();
  std::vector<uint32_t> out(kCount);
  for (auto _ : state) {
    // __restrict promises that input and output do not overlap, so the compiler may vectorise the
    // loop.
    const float* __restrict in = values.data();
    uint32_t* __restrict result = out.data();
    for (size_t i = 0; i < kCount; ++i) {
      result[i] = static_cast<uint32_t>(in[i] * 16777215.0f);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
}
BENCHMARK(BM_FloatToIntLoop);

void BM_Float32To20e4(benchmark::State& state) {
  const std::vector<float> values = MakeDepths();
  std::vector<uint32_t> out(kCount);
  const bool round = state.range(0) != 0;
  for (auto _ : state) {
    const float* __restrict in = values.data();
    uint32_t* __restrict result = out.data();
    for (size_t i = 0; i < kCount; ++i) {
      result[i] = qov::graphics::xenos::Float32To20e4(in[i], round);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
}
BENCHMARK(BM_Float32To20e4)->Arg(0)->Arg(1);

void BM_Float20e4To32(benchmark::State& state) {
  std::vector<uint32_t> values(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    // The largest product is 4095 * 4093 = 16,760,835, just below 2^24, so the values step through
    // the 24-bit range without wrapping.
    values[i] = static_cast<uint32_t>(i * 4093) & 0xFFFFFF;
  }
  std::vector<float> out(kCount);
  for (auto _ : state) {
    const uint32_t* __restrict in = values.data();
    float* __restrict result = out.data();
    for (size_t i = 0; i < kCount; ++i) {
      result[i] = qov::graphics::xenos::Float20e4To32(in[i]);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
}
BENCHMARK(BM_Float20e4To32);

}  // namespace

// The render target cache's per-draw paths beside a plain reference measured in the same run.
// Goals: a claim in a map of 1,000 ranges within 3x of the same claim in a map of 10 (the lookup
// is logarithmic); a whole Update well under 1 us, compared with 200 bare mutex lock and unlock
// pairs. Compare the figures of one run as ratios.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "graphics/pipeline/render_target/cache.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "system/memory.h"

namespace {

using qov::graphics::RegisterFile;
using qov::graphics::RenderTargetCache;
using qov::graphics::RenderTargetKey;
using qov::graphics::xenos::MsaaSamples;

class NullRenderTargetCache final : public RenderTargetCache {
 public:
  NullRenderTargetCache(const RegisterFile& regs, const qov::memory::Memory& memory,
                        qov::graphics::TraceWriter& trace_writer)
      : RenderTargetCache(regs, memory, trace_writer, 1, 1) {
    InitializeOwnership();
  }
  Path GetPath() const override { return Path::kHostRenderTargets; }

 protected:
  bool IsGammaRenderTargetFormatDistinct() const override { return false; }
  uint32_t MaxRenderTargetWidth() const override { return 16384; }
  uint32_t MaxRenderTargetHeight() const override { return 16384; }
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override { return new RenderTarget(key); }
  bool HostDepthDiffersFromGuest(qov::graphics::xenos::DepthRenderTargetFormat) const override {
    return true;
  }
};

struct Environment {
  RegisterFile regs;
  qov::memory::Memory memory;
  qov::graphics::TraceWriter trace_writer{nullptr};
  NullRenderTargetCache cache{regs, memory, trace_writer};
};

// A map of about `ranges` ranges (two alternating owners over 2048 tiles), then a claim of a few
// tiles inside one range and its reversal, with transfers.
void BM_ChangeOwnership(benchmark::State& state) {
  const uint32_t ranges = static_cast<uint32_t>(state.range(0));
  auto environment = std::make_unique<Environment>();
  RenderTargetCache& cache = environment->cache;
  const RenderTargetKey keys[2] = {RenderTargetKey::Make(0, 16, MsaaSamples::k1X, false, 0),
                                   RenderTargetKey::Make(0, 16, MsaaSamples::k1X, false, 6)};
  const RenderTargetKey claimer = RenderTargetKey::Make(0, 16, MsaaSamples::k1X, true, 1);
  for (const RenderTargetKey& key : {keys[0], keys[1], claimer}) {
    cache.GetOrCreateRenderTarget(key);
  }
  const uint32_t step = 2048 / ranges;
  for (uint32_t i = 0; i < ranges; ++i) {
    cache.ChangeOwnership(keys[i & 1], i * step, step, nullptr);
  }
  state.counters["ranges"] = static_cast<double>(cache.tile_owners().size());
  const uint32_t middle = (ranges / 2) * step;
  const RenderTargetKey owner = keys[(ranges / 2) & 1];
  std::vector<RenderTargetCache::Transfer> transfers;
  transfers.reserve(16);
  for (auto _ : state) {
    transfers.clear();
    cache.ChangeOwnership(claimer, middle + 1, 1, &transfers);
    cache.ChangeOwnership(owner, middle + 1, 1, &transfers);
    benchmark::DoNotOptimize(transfers.data());
  }
}
BENCHMARK(BM_ChangeOwnership)->Arg(10)->Arg(1000);

// Depth and two colour render targets at 1280 x 720; `varied` alternates the surface between two
// pitches, so each draw claims EDRAM back from the other's render targets.
void BM_Update(benchmark::State& state) {
  const bool varied = state.range(0) != 0;
  auto environment = std::make_unique<Environment>();
  RegisterFile& regs = environment->regs;
  RenderTargetCache& cache = environment->cache;
  cache.SetDrawExtentEstimate([](bool, const qov::graphics::Shader*) { return 720u; });
  regs.Set(qov::graphics::reg::RB_DEPTH_INFO, 0);
  regs.Set(qov::graphics::reg::RB_COLOR_INFO, 720);
  regs.Set(qov::graphics::reg::RB_COLOR1_INFO, 1440);
  uint32_t draw = 0;
  for (auto _ : state) {
    regs.Set(qov::graphics::reg::RB_SURFACE_INFO, varied && (draw++ & 1) ? 1200 : 1280);
    benchmark::DoNotOptimize(cache.Update(true, 0x6, 0xFF, nullptr));
  }
}
BENCHMARK(BM_Update)->Arg(0)->Arg(1);

// 200 uncontended lock and unlock pairs of one mutex.
void BM_MutexPairs200(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      mutex.lock();
      benchmark::ClobberMemory();
      mutex.unlock();
    }
  }
}
BENCHMARK(BM_MutexPairs200);

}  // namespace

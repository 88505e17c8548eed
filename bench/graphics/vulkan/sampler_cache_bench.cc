// The texture cache's sampler lookups on lavapipe, beside std::unordered_map::find of a 32-bit key
// in the same run, over 32 samplers used round-robin:
//   - a lookup-cache hit: the sampler was already used in this submission (goal: within 2x of
//     the find);
//   - a map hit: every lookup is in a new submission, so the lookup cache misses and the sampler
//     moves to the most-recently-used end of its list (goal: within 5x of the find).
// Compare the figures of one run as ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "bench_device.h"
#include "bench_services.h"
#include "graphics/register_file.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_texture_cache_samplers.h"

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kSamplers = 32;

class AllFilterable final : public SamplerFormatFilterability {
 public:
  bool IsLinearFilterable(const TextureCache::TextureKey&, bool) const override { return true; }
};

// Distinct bilinear parameters that differ in their X and Y clamps, as between a draw's
// textures, each in a lookup-cache entry of its own.
uint32_t Parameters(uint32_t i) {
  return i | 0x1800;
}

struct Fixture {
  explicit Fixture(const ui::vulkan::VulkanDevice& device)
      : services(device), samplers(services, register_file, filterability) {}
  bench::BenchServices services;
  RegisterFile register_file;
  AllFilterable filterability;
  VulkanSamplerCache samplers;
};

std::unique_ptr<Fixture> MakeFixture(benchmark::State& state) {
  const ui::vulkan::VulkanDevice* device = ui::vulkan::bench::BenchDevice();
  if (device == nullptr) {
    state.SkipWithError("no Vulkan device");
    return nullptr;
  }
  auto fixture = std::make_unique<Fixture>(*device);
  for (uint32_t i = 0; i < kSamplers; ++i) {
    SamplerKey key;
    key.value = Parameters(i);
    bool overflow;
    if (fixture->samplers.UseSampler(key, overflow) == VK_NULL_HANDLE) {
      state.SkipWithError("sampler creation failed");
      return nullptr;
    }
  }
  return fixture;
}

void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<uint32_t, VkSampler> map;
  for (uint32_t i = 0; i < kSamplers; ++i)
    map.emplace(Parameters(i), reinterpret_cast<VkSampler>(uintptr_t(i + 1)));
  uint32_t i = 0;
  for (auto _ : state) {
    auto found = map.find(Parameters(i++ & (kSamplers - 1)));
    benchmark::DoNotOptimize(found->second);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapFind);

void BM_SamplerLookupCacheHit(benchmark::State& state) {
  std::unique_ptr<Fixture> fixture = MakeFixture(state);
  if (!fixture)
    return;
  SamplerKey keys[kSamplers];
  for (uint32_t i = 0; i < kSamplers; ++i)
    keys[i].value = Parameters(i);
  uint32_t i = 0;
  for (auto _ : state) {
    bool overflow;
    benchmark::DoNotOptimize(fixture->samplers.UseSampler(keys[i++ & (kSamplers - 1)], overflow));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SamplerLookupCacheHit);

void BM_SamplerMapHitWithListMove(benchmark::State& state) {
  std::unique_ptr<Fixture> fixture = MakeFixture(state);
  if (!fixture)
    return;
  SamplerKey keys[kSamplers];
  for (uint32_t i = 0; i < kSamplers; ++i)
    keys[i].value = Parameters(i);
  uint32_t i = 0;
  for (auto _ : state) {
    fixture->services.EndSubmission(false);
    fixture->samplers.BeginSubmission(fixture->services.GetCurrentSubmission());
    bool overflow;
    benchmark::DoNotOptimize(fixture->samplers.UseSampler(keys[i++ & (kSamplers - 1)], overflow));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SamplerMapHitWithListMove);

}  // namespace
}  // namespace qov::graphics::vulkan

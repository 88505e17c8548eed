// The texture cache's per-draw hot paths beside what they are built of, measured in the same
// run. Goals: RequestTextures with every binding in sync within 3x of one atomic exchange; a
// FindOrCreateTexture hit within 1.5x of an XXH3 hash of the 16-byte key plus a hash-map find of
// the same key type. Compare the figures of one run as ratios.

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphics/pipeline/texture/cache.h"
#include "graphics/register_file.h"
#include "graphics/shared_memory.h"
#include "marking_shared_memory.h"
#include "system/memory.h"

namespace {

using qov::graphics::RegisterFile;
using qov::graphics::SharedMemory;
using qov::graphics::TextureCache;
using qov::graphics::bench::GuestMemory;
using qov::graphics::bench::MarkingSharedMemory;
using TextureKey = TextureCache::TextureKey;

// Textures without host data.
class NullTextureCache final : public TextureCache {
 public:
  NullTextureCache(const RegisterFile& register_file, SharedMemory& shared_memory)
      : TextureCache(register_file, shared_memory, 1, 1) {}
  ~NullTextureCache() override { ReleaseAllTextures(true); }
  using TextureCache::FindOrCreateTexture;

 protected:
  uint32_t HostFormatSwizzle(const TextureKey&) const override { return kHostSwizzleRGBA; }
  uint32_t MaxHostWidthHeight(qov::graphics::xenos::TextureDimension) const override {
    return 16384;
  }
  uint32_t MaxHostDepthOrArraySize(qov::graphics::xenos::TextureDimension) const override {
    return 2048;
  }
  std::unique_ptr<Texture> CreateTexture(const TextureKey& key) override {
    return std::make_unique<Texture>(*this, key);
  }
  bool LoadTextureDataFromResidentMemoryImpl(Texture&, bool, bool) override { return true; }
};

// A cache holding `count` 256x256 tiled 2D textures, and their keys.
std::vector<TextureKey> Keys(uint32_t count) {
  std::vector<TextureKey> keys;
  for (uint32_t i = 0; i < count; ++i) {
    TextureKey key;
    key.base_page = 0x100 + i * 64;
    key.dimension = 1;
    key.width_minus_1 = 255;
    key.height_minus_1 = 255;
    key.tiled = 1;
    key.pitch = 8;
    key.format = 6;
    key.is_valid = 1;
    keys.push_back(key);
  }
  return keys;
}

void BM_AtomicExchange(benchmark::State& state) {
  std::atomic<bool> flag{false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(flag.exchange(false, std::memory_order_acq_rel));
  }
}
BENCHMARK(BM_AtomicExchange);

// A draw with eight bindings whose fetch constants did not change.
void BM_RequestTexturesInSync(benchmark::State& state) {
  MarkingSharedMemory shared(GuestMemory());
  auto registers = std::make_unique<RegisterFile>();
  NullTextureCache cache(*registers, shared);
  cache.RequestTextures(0xFF);  // Every fetch constant is invalid (all zero) and now in sync.
  for (auto _ : state) {
    cache.RequestTextures(0xFF);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RequestTexturesInSync);

void BM_Xxh3HashMapFind(benchmark::State& state) {
  const std::vector<TextureKey> keys = Keys(uint32_t(state.range(0)));
  std::unordered_map<TextureKey, int, TextureKey::Hasher> map;
  for (const TextureKey& key : keys)
    map.emplace(key, 0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i]));
    if (++i == keys.size())
      i = 0;
  }
}
BENCHMARK(BM_Xxh3HashMapFind)->Arg(16)->Arg(1024);

void BM_FindOrCreateTextureHit(benchmark::State& state) {
  MarkingSharedMemory shared(GuestMemory());
  auto registers = std::make_unique<RegisterFile>();
  NullTextureCache cache(*registers, shared);
  const std::vector<TextureKey> keys = Keys(uint32_t(state.range(0)));
  for (const TextureKey& key : keys)
    cache.FindOrCreateTexture(key);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.FindOrCreateTexture(keys[i]));
    if (++i == keys.size())
      i = 0;
  }
}
BENCHMARK(BM_FindOrCreateTextureHit)->Arg(16)->Arg(1024);

}  // namespace

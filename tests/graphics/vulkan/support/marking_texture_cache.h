#pragma once

// A texture cache that creates no textures, for the resolve's tests and benchmark: the resolve only
// tells it which ranges it wrote. Header-only, so the benchmarks take it without the test support's
// GoogleTest.

#include <cstdint>
#include <memory>

#include "graphics/pipeline/texture/cache.h"

namespace qov::graphics::vulkan::testing {

class MarkingTextureCache final : public TextureCache {
 public:
  // The scales are the draw resolution scale's, which decide how resolved ranges are marked.
  MarkingTextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                      uint32_t scale_x = 1, uint32_t scale_y = 1)
      : TextureCache(register_file, shared_memory, scale_x, scale_y) {}

 protected:
  uint32_t HostFormatSwizzle(const TextureKey&) const override { return kHostSwizzleRGBA; }
  uint32_t MaxHostWidthHeight(xenos::TextureDimension) const override { return 8192; }
  uint32_t MaxHostDepthOrArraySize(xenos::TextureDimension) const override { return 2048; }
  std::unique_ptr<Texture> CreateTexture(const TextureKey&) override { return nullptr; }
  bool LoadTextureDataFromResidentMemoryImpl(Texture&, bool, bool) override { return false; }
};

}  // namespace qov::graphics::vulkan::testing

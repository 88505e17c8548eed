#pragma once

// A CPU back end of the texture cache, for tests: its textures are host byte arrays of the
// computed size, loaded from the resident pages of the CPU shared memory's host buffer (the base
// of tiled and linear 2D and cube textures through the detiler, everything else as the guest's
// bytes), with counts of the loads of bases and mips. Limits, failures and the reported host
// sizes are settable.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cpu_shared_memory.h"
#include "graphics/pipeline/texture/cache.h"

namespace qov::graphics::test {

class CpuTextureCache final : public TextureCache {
 public:
  class CpuTexture final : public Texture {
   public:
    CpuTexture(CpuTextureCache& cache, const TextureKey& key);
    ~CpuTexture() override;

    // The host copies, allocated at the first load: the base (its layers' blocks in rows when
    // detiled) and the mips as the guest's bytes.
    std::vector<uint8_t> base;
    std::vector<uint8_t> mips;
    uint32_t base_loads = 0;
    uint32_t mip_loads = 0;
    // Where the base came through the detiler: bytes of one layer's block row.
    uint32_t base_row_bytes = 0;

    using Texture::SetHostMemoryUsage;

   private:
    CpuTextureCache& cpu_cache_;
  };

  CpuTextureCache(const RegisterFile& register_file, CpuSharedMemory& shared_memory,
                  uint32_t draw_resolution_scale_x = 1, uint32_t draw_resolution_scale_y = 1);
  ~CpuTextureCache() override;

  using TextureCache::FindOrCreateTexture;
  using TextureCache::LoadTextureData;
  using TextureCache::ReleaseAllTextures;
  using TextureCache::ResetTextureBindings;

  CpuTexture* binding_texture(uint32_t index) const {
    return static_cast<CpuTexture*>(texture_binding(index).texture);
  }
  CpuTexture* binding_texture_signed(uint32_t index) const {
    return static_cast<CpuTexture*>(texture_binding(index).texture_signed);
  }

  // Host limits.
  uint32_t max_width_height = 8192;
  uint32_t max_depth_or_array_size = 2048;
  // Formats with a separate signed texture; textures of scaled resolves.
  std::function<bool(const TextureKey&)> needs_separate_signed;
  bool supports_scaled_resolve = false;
  bool commit_scaled_succeeds = true;
  // The host size a created texture reports; without it, the size of its host copies. Set for
  // eviction tests, which account memory without allocating it.
  std::function<uint64_t(const TextureKey&)> host_size;
  bool fail_create = false;
  bool fail_load = false;

  // Counters.
  uint32_t textures_created = 0;
  uint32_t load_calls = 0;
  std::vector<uint32_t> refreshed_masks;
  std::vector<std::pair<uint32_t, uint32_t>> committed_scaled;
  // Every texture destroyed, by key.
  std::vector<TextureKey> destroyed;

 protected:
  bool NeedsSeparateSignedTexture(const TextureKey& key) const override;
  bool SupportsScaledResolve(const TextureKey& key) const override;
  bool CommitScaledResolveMemory(uint32_t start, uint32_t length,
                                 uint32_t length_alignment_log2) override;
  uint32_t HostFormatSwizzle(const TextureKey& key) const override;
  uint32_t MaxHostWidthHeight(xenos::TextureDimension dimension) const override;
  uint32_t MaxHostDepthOrArraySize(xenos::TextureDimension dimension) const override;
  std::unique_ptr<Texture> CreateTexture(const TextureKey& key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;
  void RefreshTextureBindings(uint32_t binding_mask) override;

 private:
  CpuSharedMemory& cpu_shared_memory_;
};

}  // namespace qov::graphics::test

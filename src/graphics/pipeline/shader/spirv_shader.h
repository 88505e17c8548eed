#pragma once

// A shader whose translations are SPIR-V: the texture and sampler bindings that its first
// translation publishes for the pipeline layouts.

#include <atomic>
#include <cstdint>
#include <vector>

#include "graphics/pipeline/shader/shader.h"

namespace qov::graphics {

class SpirvShader : public Shader {
 public:
  class SpirvTranslation : public Translation {
   public:
    SpirvTranslation(SpirvShader& shader, uint64_t modification)
        : Translation(shader, modification) {}
  };

  SpirvShader(Type type, uint64_t ucode_data_hash, const uint32_t* ucode_dwords, size_t dword_count,
              bool byte_swap)
      : Shader(type, ucode_data_hash, ucode_dwords, dword_count, byte_swap) {}

  // Packed descriptions of the texture and sampler bindings, copied in once by the first
  // translation that publishes them.
  bool bindings_published() const { return bindings_published_.load(std::memory_order_acquire); }
  const std::vector<uint32_t>& GetTextureBindingsAfterTranslation() const {
    return texture_bindings_;
  }
  const std::vector<uint32_t>& GetSamplerBindingsAfterTranslation() const {
    return sampler_bindings_;
  }
  uint32_t GetUsedTextureMaskAfterTranslation() const { return used_texture_mask_; }

 protected:
  Translation* CreateTranslationInstance(uint64_t modification) override;

  std::atomic<bool> bindings_published_{false};
  std::vector<uint32_t> texture_bindings_;
  std::vector<uint32_t> sampler_bindings_;
  uint32_t used_texture_mask_ = 0;
};

}  // namespace qov::graphics

#pragma once

// A shader whose translations are SPIR-V: the texture and sampler bindings that its first valid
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

  // States of the binding lists. Translations of one shader for different keys finish on
  // different threads: the first valid one claims the lists (none to being written), fills them
  // and then publishes them with release; a reader that sees them published with acquire sees
  // the whole lists, which never change again.
  enum class BindingsState : uint32_t { kNone = 0, kBeingWritten = 1, kPublished = 2 };

  SpirvShader(Type type, uint64_t ucode_data_hash, const uint32_t* ucode_dwords, size_t dword_count,
              bool byte_swap)
      : Shader(type, ucode_data_hash, ucode_dwords, dword_count, byte_swap) {}

  BindingsState bindings_state() const {
    return BindingsState(bindings_published_.load(std::memory_order_acquire));
  }
  // A shader is ready for binding only once this holds; the lists below read as empty (and the
  // mask as 0) until then.
  bool bindings_published() const { return bindings_state() == BindingsState::kPublished; }
  // Packed texture bindings, one word each: bits 0-4 fetch constant, 5-6 dimension (1 2D array,
  // 2 3D, 3 cube), 7 signed.
  const std::vector<uint32_t>& GetTextureBindingsAfterTranslation() const {
    return bindings_published() ? texture_bindings_ : kNoBindings;
  }
  // Packed sampler bindings: bits 0-4 fetch constant, 5-6 magnification, 7-8 minification, 9-10
  // mip filter, 11-13 anisotropic filter.
  const std::vector<uint32_t>& GetSamplerBindingsAfterTranslation() const {
    return bindings_published() ? sampler_bindings_ : kNoBindings;
  }
  // Bit k: a texture binding uses fetch constant k.
  uint32_t GetUsedTextureMaskAfterTranslation() const {
    return bindings_published() ? used_texture_mask_ : 0;
  }

  // Called by the translator after a valid translation, from any thread. The first call stores
  // the lists and returns true; every later one (also while the first is still storing) changes
  // nothing and returns false.
  bool PublishBindings(std::vector<uint32_t> texture_bindings,
                       std::vector<uint32_t> sampler_bindings, uint32_t used_texture_mask);

 protected:
  Translation* CreateTranslationInstance(uint64_t modification) override;

 private:
  static const std::vector<uint32_t> kNoBindings;

  // A BindingsState.
  std::atomic<uint32_t> bindings_published_{uint32_t(BindingsState::kNone)};
  std::vector<uint32_t> texture_bindings_;
  std::vector<uint32_t> sampler_bindings_;
  uint32_t used_texture_mask_ = 0;
};

}  // namespace qov::graphics

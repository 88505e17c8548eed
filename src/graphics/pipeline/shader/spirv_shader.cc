#include "graphics/pipeline/shader/spirv_shader.h"

#include <utility>

namespace qov::graphics {

const std::vector<uint32_t> SpirvShader::kNoBindings;

Shader::Translation* SpirvShader::CreateTranslationInstance(uint64_t modification) {
  return new SpirvTranslation(*this, modification);
}

bool SpirvShader::PublishBindings(std::vector<uint32_t> texture_bindings,
                                  std::vector<uint32_t> sampler_bindings,
                                  uint32_t used_texture_mask) {
  // Claiming before writing keeps a second writer out, and the separate published state keeps
  // readers out until the lists stop changing.
  uint32_t expected = uint32_t(BindingsState::kNone);
  if (!bindings_published_.compare_exchange_strong(expected, uint32_t(BindingsState::kBeingWritten),
                                                   std::memory_order_acquire)) {
    return false;
  }
  texture_bindings_ = std::move(texture_bindings);
  sampler_bindings_ = std::move(sampler_bindings);
  used_texture_mask_ |= used_texture_mask;
  bindings_published_.store(uint32_t(BindingsState::kPublished), std::memory_order_release);
  return true;
}

}  // namespace qov::graphics

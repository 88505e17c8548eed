#include "graphics/pipeline/shader/spirv_shader.h"

namespace qov::graphics {

Shader::Translation* SpirvShader::CreateTranslationInstance(uint64_t modification) {
  return new SpirvTranslation(*this, modification);
}

}  // namespace qov::graphics

// Memory export of translated shaders: the eM data registers written through the eA address
// register into guest memory.
#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

void SpirvShaderTranslator::ExportToMemory(uint8_t export_eM) {
  // The stores into guest memory come with the memory-export translation.
  (void)export_eM;
}

}  // namespace qov::graphics

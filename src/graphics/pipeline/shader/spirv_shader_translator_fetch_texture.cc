// Texture fetch of translated shaders: the register writes that set an explicit level of detail
// or gradients, the gradient query, and the images and samplers every sampling fetch and
// level-of-detail query binds.
//
// The host holds each texture as an unsigned and a signed view: guest 1D and 2D textures as 2D
// arrays, 3D ones both as a real 3D image and as a stack of 2D layers, so a fetch binds both views
// of each image it may read and decides at run time, from the fetch constant and the system
// constants, which to sample.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

using ucode::FetchOpcode;

namespace {
constexpr uint32_t kTextureFilterLinear = 1;
}  // namespace

void SpirvShaderTranslator::ProcessTextureFetch(const ParsedTextureFetch& instr) {
  UpdateInstructionPredicate(instr.is_predicated, instr.predicate_condition);
  EnsureOpenBlock();

  const ParsedOperand& coordinates_operand = instr.operands[0];
  switch (instr.opcode) {
    case FetchOpcode::kSetTextureLod:
      builder_->createStore(
          ApplyOperandModifiers(SelectOperandComponents(LoadOperandStorage(coordinates_operand),
                                                        coordinates_operand, 0b0001),
                                coordinates_operand),
          var_main_tfetch_lod_);
      return;
    case FetchOpcode::kSetTextureGradientsHorz:
    case FetchOpcode::kSetTextureGradientsVert:
      builder_->createStore(
          ApplyOperandModifiers(SelectOperandComponents(LoadOperandStorage(coordinates_operand),
                                                        coordinates_operand, 0b0111),
                                coordinates_operand),
          instr.opcode == FetchOpcode::kSetTextureGradientsHorz ? var_main_tfetch_gradients_h_
                                                                : var_main_tfetch_gradients_v_);
      return;
    default:
      break;
  }

  const uint32_t used = instr.result.GetUsedResultComponents();
  const uint32_t used_nonzero = used & GetNonZeroResultComponents(instr);
  // Components outside the computed ones read 0.0.
  std::array<spv::Id, 4> components{const_float_0_, const_float_0_, const_float_0_, const_float_0_};
  auto store_components = [&]() {
    std::vector<spv::Id> values;
    for (uint32_t i = 0; i < 4; ++i) {
      if (used & (1u << i)) {
        values.push_back(components[i]);
      }
    }
    if (values.empty()) {
      StoreResult(instr.result, spv::NoResult);
      return;
    }
    StoreResult(instr.result, values.size() > 1
                                  ? builder_->createCompositeConstruct(
                                        type_float_vectors_[values.size() - 1], values)
                                  : values[0]);
  };

  switch (instr.opcode) {
    case FetchOpcode::kTextureFetch:
    case FetchOpcode::kGetTextureComputedLod:
    case FetchOpcode::kGetTextureWeights:
    case FetchOpcode::kGetTextureGradients:
      break;
    case FetchOpcode::kGetTextureBorderColorFrac:
      EmitTranslationError("getBCF is unimplemented", false);
      store_components();
      return;
    default:
      EmitTranslationError("Unknown texture fetch operation");
      store_components();
      return;
  }
  if (!used_nonzero) {
    store_components();
    return;
  }

  if (instr.opcode == FetchOpcode::kGetTextureGradients) {
    // (ddx(x), ddy(x), ddx(y), ddy(y)) of the coordinates.
    const uint32_t coordinates_needed =
        (used_nonzero & 0b0011 ? 0b01 : 0) | (used_nonzero & 0b1100 ? 0b10 : 0);
    spv::Id loaded =
        ApplyOperandModifiers(SelectOperandComponents(LoadOperandStorage(coordinates_operand),
                                                      coordinates_operand, coordinates_needed),
                              coordinates_operand);
    std::array<spv::Id, 2> coordinates{};
    if (coordinates_needed == 0b11) {
      coordinates[0] = builder_->createCompositeExtract(loaded, type_float_, 0);
      coordinates[1] = builder_->createCompositeExtract(loaded, type_float_, 1);
    } else {
      coordinates[coordinates_needed == 0b01 ? 0 : 1] = loaded;
    }
    builder_->addCapability(spv::CapabilityDerivativeControl);
    for (uint32_t i = 0; i < 4; ++i) {
      if (used_nonzero & (1u << i)) {
        components[i] = builder_->createUnaryOp((i & 1) ? spv::OpDPdyCoarse : spv::OpDPdxCoarse,
                                                type_float_, coordinates[i >> 1]);
      }
    }
    store_components();
    return;
  }

  const ParsedTextureFetch::Attributes& attributes = instr.attributes;
  const uint32_t fetch_constant = instr.operands[1].index;
  const bool is_get_lod = instr.opcode == FetchOpcode::kGetTextureComputedLod;
  // The hardware's LOD applies in pixel shaders and with gradients from registers.
  const bool lod_computed =
      attributes.use_computed_lod && (is_pixel_shader() || attributes.use_register_gradients);
  if (is_get_lod &&
      (!attributes.use_computed_lod || !is_pixel_shader() || attributes.use_register_gradients)) {
    EmitTranslationError("getCompTexLOD used with explicit LOD or gradients - contradicts MSDN",
                         false);
    store_components();
    return;
  }

  if (instr.opcode != FetchOpcode::kGetTextureWeights) {
    AcquireSamplerBinding(fetch_constant, attributes.mag_filter, attributes.min_filter,
                          is_get_lod ? kTextureFilterLinear : attributes.mip_filter,
                          lod_computed ? attributes.aniso_filter : 0);
    const uint32_t view_dimension = instr.dimension == 3 ? 3 : 1;
    AcquireTextureBinding(fetch_constant, view_dimension, false);
    AcquireTextureBinding(fetch_constant, view_dimension, true);
    if (instr.dimension == 2) {
      AcquireTextureBinding(fetch_constant, 2, false);
      AcquireTextureBinding(fetch_constant, 2, true);
    }
  }

  // Sampling, the level-of-detail query and the filter weights are not translated yet: their
  // results read 0.0, and the translation says so.
  EmitTranslationError("texture sampling and its queries are not translated yet", false);
  store_components();
}

}  // namespace qov::graphics

// The textures and samplers of translated shaders: one image variable per fetch constant, image
// dimension and signedness, one sampler variable per fetch constant and filter combination, in
// the stage's texture set (2 for vertex shaders, 3 for pixel shaders), and their publication into
// the shader for whoever binds descriptors for a draw.
//
// Images take bindings 0 to n - 1 in the order they are first fetched; samplers the bindings from
// n on, numbered at completion when n is known.
#include <cstdio>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

namespace {

constexpr uint32_t kAnisoFilterFromFetchConstant = 7;
constexpr uint32_t kAnisoFilterMax = 5;

}  // namespace

size_t SpirvShaderTranslator::AcquireTextureBinding(uint32_t fetch_constant, uint32_t dimension,
                                                    bool is_signed) {
  if (dimension == 0) {
    // 1D textures are 2D arrays on the host.
    dimension = 1;
  }
  for (size_t i = 0; i < texture_bindings_.size(); ++i) {
    const TextureBindingRecord& record = texture_bindings_[i];
    if (record.fetch_constant == fetch_constant && record.dimension == dimension &&
        record.is_signed == is_signed) {
      return i;
    }
  }
  spv::Dim image_dimension;
  const char* dimension_name;
  switch (dimension) {
    case 2:
      image_dimension = spv::Dim3D;
      dimension_name = "3d";
      break;
    case 3:
      image_dimension = spv::DimCube;
      dimension_name = "cube";
      break;
    default:
      image_dimension = spv::Dim2D;
      dimension_name = "2d";
      break;
  }
  spv::Id image_type =
      builder_->makeImageType(type_float_, image_dimension, false, image_dimension == spv::Dim2D,
                              false, 1, spv::ImageFormatUnknown);
  char name[32];
  std::snprintf(name, sizeof(name), "qov_texture%u_%s_%c", fetch_constant, dimension_name,
                is_signed ? 's' : 'u');
  spv::Id variable = builder_->createVariable(spv::NoPrecision, spv::StorageClassUniformConstant,
                                              image_type, name);
  const size_t index = texture_bindings_.size();
  builder_->addDecoration(
      variable, spv::DecorationDescriptorSet,
      int(is_pixel_shader() ? kDescriptorSetTexturesPixel : kDescriptorSetTexturesVertex));
  builder_->addDecoration(variable, spv::DecorationBinding, int(index));
  if (features().spirv_version >= 0x10400) {
    main_interface_.push_back(variable);
  }
  texture_bindings_.push_back({fetch_constant, dimension, is_signed, variable});
  return index;
}

size_t SpirvShaderTranslator::AcquireSamplerBinding(uint32_t fetch_constant, uint32_t mag_filter,
                                                    uint32_t min_filter, uint32_t mip_filter,
                                                    uint32_t aniso_filter) {
  if (aniso_filter != kAnisoFilterFromFetchConstant && aniso_filter > kAnisoFilterMax) {
    // 6 (32x in the encoding) is beyond what any host offers: 16x.
    aniso_filter = kAnisoFilterMax;
  }
  for (size_t i = 0; i < sampler_bindings_.size(); ++i) {
    const SamplerBindingRecord& record = sampler_bindings_[i];
    if (record.fetch_constant == fetch_constant && record.mag_filter == mag_filter &&
        record.min_filter == min_filter && record.mip_filter == mip_filter &&
        record.aniso_filter == aniso_filter) {
      return i;
    }
  }
  static constexpr char kFilterLetters[] = {'p', 'l', 'b', 'f'};
  char name[40];
  int length = std::snprintf(name, sizeof(name), "qov_sampler%u_%c%c%c", fetch_constant,
                             kFilterLetters[mag_filter & 3], kFilterLetters[min_filter & 3],
                             kFilterLetters[mip_filter & 3]);
  if (aniso_filter != kAnisoFilterFromFetchConstant) {
    std::snprintf(name + length, sizeof(name) - size_t(length), "_a%u",
                  aniso_filter ? 1u << (aniso_filter - 1) : 0u);
  }
  if (type_sampler_ == spv::NoType) {
    type_sampler_ = builder_->makeSamplerType();
  }
  spv::Id variable = builder_->createVariable(spv::NoPrecision, spv::StorageClassUniformConstant,
                                              type_sampler_, name);
  builder_->addDecoration(
      variable, spv::DecorationDescriptorSet,
      int(is_pixel_shader() ? kDescriptorSetTexturesPixel : kDescriptorSetTexturesVertex));
  if (features().spirv_version >= 0x10400) {
    main_interface_.push_back(variable);
  }
  const size_t index = sampler_bindings_.size();
  sampler_bindings_.push_back(
      {fetch_constant, mag_filter, min_filter, mip_filter, aniso_filter, variable});
  return index;
}

void SpirvShaderTranslator::CompleteTextureBindings() {
  const size_t texture_count = texture_bindings_.size();
  for (size_t i = 0; i < sampler_bindings_.size(); ++i) {
    builder_->addDecoration(sampler_bindings_[i].variable, spv::DecorationBinding,
                            int(texture_count + i));
  }
}

void SpirvShaderTranslator::PostTranslation() {
  if (!current_translation().is_valid()) {
    return;
  }
  auto* shader = dynamic_cast<SpirvShader*>(&current_shader());
  if (!shader) {
    return;
  }
  if (shader->bindings_state() != SpirvShader::BindingsState::kNone) {
    // Published already or being published: the lists of a shader come from its first valid
    // translation and are the same for every key.
    return;
  }
  std::vector<uint32_t> textures;
  textures.reserve(texture_bindings_.size());
  uint32_t used_mask = 0;
  for (const TextureBindingRecord& record : texture_bindings_) {
    textures.push_back((record.fetch_constant & 31) | ((record.dimension & 3) << 5) |
                       (uint32_t(record.is_signed) << 7));
    used_mask |= 1u << (record.fetch_constant & 31);
  }
  std::vector<uint32_t> samplers;
  samplers.reserve(sampler_bindings_.size());
  for (const SamplerBindingRecord& record : sampler_bindings_) {
    samplers.push_back((record.fetch_constant & 31) | ((record.mag_filter & 3) << 5) |
                       ((record.min_filter & 3) << 7) | ((record.mip_filter & 3) << 9) |
                       ((record.aniso_filter & 7) << 11));
  }
  shader->PublishBindings(std::move(textures), std::move(samplers), used_mask);
}

}  // namespace qov::graphics

/*
 * Builds the SPIR-V module of one shader translation and returns it as bytes. StartTranslation
 * creates the builder, the types, constants and resource blocks, then opens main and a loop that
 * dispatches on a program counter when the shader has labels. Translated code goes in at the build
 * point it leaves. CompleteTranslation closes the loop, finishes the stage's outputs and execution
 * modes, and writes the module. The steps share the builder, its build point and ids kept in
 * members, which Reset clears between translations. TranslateEmptyPixelShader takes the same path
 * with a flag that leaves out the program loop and guest state.
 */
#include "graphics/pipeline/shader/spirv_shader_translator.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::graphics {

// Fixed feature sets that need no device. With true everything is on at SPIR-V 1.5; with false the
// module is SPIR-V 1.0 and uses no optional feature. Versions are packed with the major number in
// bits 16-23 and the minor in bits 8-15, so 0x10500 is 1.5.
SpirvShaderTranslator::Features::Features(bool all)
    : spirv_version(all ? 0x10500 : 0x10000),
      max_storage_buffer_range(all ? 0xFFFFFFFFu : 0x8000000u),
      full_draw_index_uint32(all),
      vertex_pipeline_stores_and_atomics(all),
      fragment_stores_and_atomics(all),
      clip_distance(all),
      cull_distance(all),
      image_view_format_swizzle(all),
      signed_zero_inf_nan_preserve_float32(all),
      denorm_flush_to_zero_float32(all),
      rounding_mode_rte_float32(all),
      fragment_shader_sample_interlock(all),
      demote_to_helper_invocation(all),
      sample_rate_shading(all) {}

SpirvShaderTranslator::Features::Features(const ui::vulkan::VulkanDevice& device) {
  const ui::vulkan::VulkanDevice::Properties& properties = device.properties();
  // The one value that is derived rather than copied: it depends on both the API version and an
  // extension.
  spirv_version = SpirvVersionFor(properties.api_version, device.extensions().khr_spirv_1_4);
  max_storage_buffer_range = properties.maxStorageBufferRange;
  full_draw_index_uint32 = properties.fullDrawIndexUint32;
  vertex_pipeline_stores_and_atomics = properties.vertexPipelineStoresAndAtomics;
  fragment_stores_and_atomics = properties.fragmentStoresAndAtomics;
  clip_distance = properties.shaderClipDistance;
  cull_distance = properties.shaderCullDistance;
  image_view_format_swizzle = properties.imageViewFormatSwizzle;
  signed_zero_inf_nan_preserve_float32 = properties.shaderSignedZeroInfNanPreserveFloat32;
  denorm_flush_to_zero_float32 = properties.shaderDenormFlushToZeroFloat32;
  rounding_mode_rte_float32 = properties.shaderRoundingModeRTEFloat32;
  fragment_shader_sample_interlock = properties.fragmentShaderSampleInterlock;
  demote_to_helper_invocation = properties.shaderDemoteToHelperInvocation;
  sample_rate_shading = properties.sampleRateShading;
}

uint32_t SpirvShaderTranslator::SpirvVersionFor(uint32_t api_version, bool khr_spirv_1_4) {
  // Compared without the patch number.
  const uint32_t version = api_version & ~uint32_t(0xFFF);
  // Vulkan packs the major version from bit 22 and the minor from bit 12, so 0x402000 is 1.2 and
  // 0x401000 is 1.1. For example, 0x402083 is masked to 0x402000 and gives 0x10500.
  if (version >= 0x402000) {
    return 0x10500;
  }
  // Tested after 1.2 so that the extension can't lower 1.5 to 1.4, and before 1.1 so that it
  // raises 1.3 to 1.4.
  if (khr_spirv_1_4) {
    return 0x10400;
  }
  if (version >= 0x401000) {
    return 0x10300;
  }
  return 0x10000;
}

// Splits 0x20000000 bytes of shared memory into as few equal buffers as the device's range allows.
// A range of 0x10000000 gives 1, so two buffers of that size; 0x8000000 gives 2, so four. Smaller
// ranges also give 2.
uint32_t SpirvShaderTranslator::GetSharedMemoryStorageBufferCountLog2(
    uint32_t max_storage_buffer_range) {
  if (max_storage_buffer_range >= 0x20000000u) {
    return 0;
  }
  return max_storage_buffer_range >= 0x10000000u ? 1 : 2;
}

// Resolution scales are raised to at least 1, so a scale of 0 acts as unscaled and later code may
// multiply or divide by them.
SpirvShaderTranslator::SpirvShaderTranslator(const Features& features,
                                             bool native_2x_msaa_with_attachments,
                                             bool native_2x_msaa_no_attachments,
                                             bool edram_fragment_shader_interlock,
                                             uint32_t draw_resolution_scale_x,
                                             uint32_t draw_resolution_scale_y)
    : features_(features),
      native_2x_msaa_with_attachments_(native_2x_msaa_with_attachments),
      native_2x_msaa_no_attachments_(native_2x_msaa_no_attachments),
      edram_fragment_shader_interlock_(edram_fragment_shader_interlock),
      draw_resolution_scale_x_(std::max(draw_resolution_scale_x, uint32_t{1})),
      draw_resolution_scale_y_(std::max(draw_resolution_scale_y, uint32_t{1})) {}

SpirvShaderTranslator::~SpirvShaderTranslator() = default;

// Fields not set here keep the value of an empty modification. The arguments are cut to the field
// widths, 8 and 4 bits: a register count of 256 would become 0, so callers have to stay within
// range.
uint64_t SpirvShaderTranslator::GetDefaultVertexShaderModification(
    uint32_t dynamic_register_count, uint32_t host_vertex_shader_type) const {
  return VertexShaderModification()
      .Set(VertexShaderModification::kIndexableRegisterCount, dynamic_register_count & 0xFF)
      .Set(VertexShaderModification::kHostVertexShaderType, host_vertex_shader_type & 0xF)
      .value;
}

// Pixel counterpart with the same 8-bit limit. TranslateEmptyPixelShader starts from this key and
// sets its depth fields on top.
uint64_t SpirvShaderTranslator::GetDefaultPixelShaderModification(
    uint32_t dynamic_register_count) const {
  return PixelShaderModification()
      .Set(PixelShaderModification::kIndexableRegisterCount, dynamic_register_count & 0xFF)
      .value;
}

// The count is part of the translation's key, so translations of one shader can have register
// files of different sizes.
uint32_t SpirvShaderTranslator::GetModificationRegisterCount() const {
  return is_pixel_shader() ? GetPixelModification().indexable_register_count()
                           : GetVertexModification().indexable_register_count();
}

uint32_t SpirvShaderTranslator::GetAddressableRegisterCount() const {
  return GetModificationRegisterCount();
}

// A guest vertex shader can run on the host as a vertex, tessellation evaluation or compute
// shader. This one is true for the types that the two predicates below reject; for pixel shaders
// the three are false.
bool SpirvShaderTranslator::IsSpirvVertexShader() const {
  if (!is_vertex_shader()) {
    return false;
  }
  HostVertexShaderType type = host_vertex_shader_type();
  return !IsHostVertexShaderTypeDomain(type) && type != HostVertexShaderType::MemExportCompute;
}

bool SpirvShaderTranslator::IsSpirvTessEvalShader() const {
  return is_vertex_shader() && IsHostVertexShaderTypeDomain(host_vertex_shader_type());
}

bool SpirvShaderTranslator::IsSpirvComputeShader() const {
  return is_vertex_shader() && host_vertex_shader_type() == HostVertexShaderType::MemExportCompute;
}

// Decides for the whole translation whether exports take effect: it controls the export variables
// in main and whether shared memory is declared writable. Compute shaders can store without a
// device feature, while the other stages depend on theirs. Callers must ask here rather than test
// the eM mask alone.
bool SpirvShaderTranslator::IsMemoryExportUsed() const {
  if (!current_shader().memexport_eM_written()) {
    return false;
  }
  if (is_pixel_shader()) {
    return features_.fragment_stores_and_atomics;
  }
  return features_.vertex_pipeline_stores_and_atomics || IsSpirvComputeShader();
}

// Ids and block pointers have meaning only within one builder, so they are cleared along with it.
// A member added for per-translation state needs a line here, or the next module could refer to an
// id that it never defined.
void SpirvShaderTranslator::Reset() {
  ShaderTranslator::Reset();
  builder_.reset();
  ext_inst_glsl_std_450_ = spv::NoResult;
  type_void_ = spv::NoType;
  type_bool_vectors_ = {};
  type_int_vectors_ = {};
  type_uint_vectors_ = {};
  type_float_vectors_ = {};
  type_int4_ = type_uint4_ = type_float2_ = type_float3_ = type_float4_ = spv::NoType;
  const_int_0_ = const_int4_0_ = const_uint_0_ = const_uint4_0_ = spv::NoResult;
  const_float_vectors_0_ = {};
  const_float_vectors_1_ = {};
  const_float2_0_1_ = spv::NoResult;
  uniform_system_constants_ = uniform_float_constants_ = uniform_bool_loop_constants_ =
      uniform_fetch_constants_ = buffers_shared_memory_ = buffer_edram_ = spv::NoResult;
  input_global_invocation_id_ = input_primitive_id_ = input_tess_coord_ =
      input_patch_control_point_indices_ = input_vertex_index_ = spv::NoResult;
  input_output_interpolators_ = {};
  output_point_coordinates_ = output_point_size_ = spv::NoResult;
  type_output_per_vertex_ = spv::NoType;
  output_per_vertex_ = spv::NoResult;
  // The value -1 means that the member is absent, since 0 is a valid member index.
  output_per_vertex_clip_distance_member_ = -1;
  output_per_vertex_cull_distance_member_ = -1;
  input_point_coordinates_ = input_fragment_coordinates_ = input_front_facing_ = input_sample_id_ =
      input_sample_mask_ = spv::NoResult;
  output_fragment_data_ = {};
  output_fragment_depth_ = output_fragment_sample_mask_ = spv::NoResult;
  // StartTranslation appends to this list without clearing it, so leftovers would end up in the
  // next entry point's interface.
  main_interface_.clear();
  function_main_ = nullptr;
  main_system_constant_flags_ = spv::NoResult;
  main_memexport_allowed_ = spv::NoResult;
  var_main_predicate_ = var_main_loop_count_ = var_main_address_register_ = var_main_loop_address_ =
      var_main_previous_scalar_ = var_main_vfetch_address_ = var_main_tfetch_lod_ =
          var_main_tfetch_gradients_h_ = var_main_tfetch_gradients_v_ = var_main_registers_ =
              var_main_point_size_edge_flag_kill_vertex_ = var_main_memexport_address_ =
                  var_main_memexport_data_written_ = var_main_kill_pixel_ = spv::NoResult;
  var_main_memexport_data_ = {};
  memexport_functions_ = {};
  main_loop_header_ = main_loop_continue_ = main_loop_merge_ = main_program_end_ = nullptr;
  main_loop_pc_next_ = spv::NoResult;
  // CompleteTranslation takes a non-null header as the sign that the shader has labels. A stale
  // pointer would make it finish a switch that was not started.
  main_switch_header_ = nullptr;
  main_switch_op_.reset();
  main_switch_merge_ = nullptr;
  main_switch_next_pc_phi_operands_.clear();
  cf_exec_conditional_merge_ = nullptr;
  cf_exec_bool_constant_or_predicate_ = 0;
  cf_exec_condition_ = false;
  cf_instruction_predicate_merge_ = nullptr;
  cf_instruction_predicate_condition_ = false;
  cf_exec_predicate_written_ = false;
  ResetVertexStageState();
  ResetFsiState();
  texture_bindings_.clear();
  sampler_bindings_.clear();
  texture_result_functions_ = {};
  texture_volume_sample_functions_ = {};
  type_tfetch_samples_ = spv::NoType;
  texture_fetch_functions_.clear();
  type_sampler_ = spv::NoType;
}

// glslang places Function variables in the function's entry block wherever the build point is, so
// this can be called from nested code. The initializer must be a constant; with NoResult the
// contents are undefined until the first store.
spv::Id SpirvShaderTranslator::CreateFunctionVariable(spv::Id type, const char* name,
                                                      spv::Id initializer) {
  return builder_->createVariable(spv::NoPrecision, spv::StorageClassFunction, type, name,
                                  initializer);
}

namespace {

// One member of a resource block; the offset is in bytes from the start of the struct.
struct BlockMember {
  const char* name;
  spv::Id type;
  uint32_t offset;
};

// A struct of members at explicit offsets with the Block decoration and its variable in `set` and
// `binding`.
spv::Id DeclareBlock(SpirvBuilder& builder, const char* type_name, const char* variable_name,
                     const std::vector<BlockMember>& members, spv::StorageClass storage_class,
                     spv::Decoration block_decoration, uint32_t set, uint32_t binding,
                     uint32_t array_size = 0) {
  std::vector<spv::Id> member_types;
  for (const BlockMember& member : members) {
    member_types.push_back(member.type);
  }
  spv::Id type = builder.makeStructType(member_types, type_name);
  // The position in the list is the member index that access chains use, so names and offsets are
  // attached by the same index.
  for (uint32_t i = 0; i < members.size(); ++i) {
    builder.addMemberName(type, int(i), members[i].name);
    builder.addMemberDecoration(type, i, spv::DecorationOffset, int(members[i].offset));
  }
  builder.addDecoration(type, block_decoration);
  spv::Id variable_type = type;
  // Sizes 0 and 1 give a plain block. A larger size gives an array of descriptors, and accesses
  // then need the buffer's index in front of the member's. The stride of 0 adds no layout, since
  // descriptors are not laid out in memory.
  if (array_size > 1) {
    variable_type = builder.makeArrayType(type, builder.makeUintConstant(array_size), 0);
  }
  spv::Id variable =
      builder.createVariable(spv::NoPrecision, storage_class, variable_type, variable_name);
  builder.addDecoration(variable, spv::DecorationDescriptorSet, int(set));
  builder.addDecoration(variable, spv::DecorationBinding, int(binding));
  return variable;
}

}  // namespace

// Declares the memory as a runtime array of uints, in one block or an array of them. SPIR-V before
// 1.3 has no StorageBuffer class in its core, so there the block uses Uniform with BufferBlock
// instead. Code that builds pointers into it must use the same storage class.
void SpirvShaderTranslator::DeclareSharedMemory() {
  const bool uniform_form = features_.spirv_version < 0x10300;
  spv::Id runtime_array = builder_->makeRuntimeArray(type_uint_);
  builder_->addDecoration(runtime_array, spv::DecorationArrayStride, 4);
  buffers_shared_memory_ = DeclareBlock(
      *builder_, "QovSharedMemory", "qov_shared_memory", {{"shared_memory", runtime_array, 0}},
      uniform_form ? spv::StorageClassUniform : spv::StorageClassStorageBuffer,
      uniform_form ? spv::DecorationBufferBlock : spv::DecorationBlock,
      kDescriptorSetSharedMemoryAndEdram, kBindingSharedMemory,
      GetSharedMemoryStorageBufferCount());
  // Member decorations go on the struct, so the pointer is unwrapped first. With four buffers the
  // path is pointer, array, struct; with one it is pointer, struct.
  spv::Id block_type = builder_->getContainedTypeId(builder_->getTypeId(buffers_shared_memory_));
  if (GetSharedMemoryStorageBufferCount() > 1) {
    block_type = builder_->getContainedTypeId(block_type);
  }
  builder_->addMemberDecoration(block_type, 0, spv::DecorationRestrict);
  // In Vulkan a storage buffer that is not marked NonWritable needs the stage's stores-and-atomics
  // feature. Read-only shaders therefore have to carry the mark to work on devices without it.
  if (!IsMemoryExportUsed()) {
    builder_->addMemberDecoration(block_type, 0, spv::DecorationNonWritable);
  }
}

// Leaves the build point where translated code starts: in case 0 of the switch, in the loop body
// when there are no labels, or in main after the prologue for the empty pixel shader.
// CompleteTranslation relies on the blocks and ids set here.
void SpirvShaderTranslator::StartTranslation() {
  // The generator word holds the tool's id in its upper 16 bits and the tool's version, 1, in the
  // lower ones.
  builder_ = std::make_unique<SpirvBuilder>(features_.spirv_version,
                                            (kSpirvGeneratorToolId << 16) | 1, nullptr);
  builder_->setSource(spv::SourceLanguageUnknown, 0);
  // The Tessellation capability implies Shader, so one of the two is enough.
  builder_->addCapability(IsSpirvTessEvalShader() ? spv::CapabilityTessellation
                                                  : spv::CapabilityShader);
  // Float controls are part of core SPIR-V from 1.4 on; older modules must name the extension.
  // CompleteTranslation adds the matching capabilities and modes under the same three flags.
  if (features_.spirv_version < 0x10400 &&
      (features_.signed_zero_inf_nan_preserve_float32 || features_.denorm_flush_to_zero_float32 ||
       features_.rounding_mode_rte_float32)) {
    builder_->addExtension("SPV_KHR_float_controls");
  }
  ext_inst_glsl_std_450_ = builder_->import("GLSL.std.450");
  builder_->setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);

  // Types.
  type_void_ = builder_->makeVoidType();
  // In the type arrays and the float constant arrays, element i has i + 1 components: [0] is the
  // scalar and [2] has three.
  type_bool_vectors_[0] = builder_->makeBoolType();
  for (int i = 1; i < 4; ++i) {
    type_bool_vectors_[i] = builder_->makeVectorType(type_bool_vectors_[0], i + 1);
  }
  type_int_vectors_[0] = builder_->makeIntType(32);
  for (int i = 1; i < 4; ++i) {
    type_int_vectors_[i] = builder_->makeVectorType(type_int_vectors_[0], i + 1);
  }
  type_uint_vectors_[0] = builder_->makeUintType(32);
  for (int i = 1; i < 4; ++i) {
    type_uint_vectors_[i] = builder_->makeVectorType(type_uint_vectors_[0], i + 1);
  }
  type_float_vectors_[0] = builder_->makeFloatType(32);
  for (int i = 1; i < 4; ++i) {
    type_float_vectors_[i] = builder_->makeVectorType(type_float_vectors_[0], i + 1);
  }
  type_int4_ = type_int_vectors_[3];
  type_uint4_ = type_uint_vectors_[3];
  type_float2_ = type_float_vectors_[1];
  type_float3_ = type_float_vectors_[2];
  type_float4_ = type_float_vectors_[3];

  // Constants.
  const_int_0_ = builder_->makeIntConstant(0);
  // Composite constants take one id per component, here the same scalar four times.
  const_int4_0_ =
      builder_->makeCompositeConstant(type_int4_, std::vector<spv::Id>(4, const_int_0_));
  const_uint_0_ = builder_->makeUintConstant(0);
  const_uint4_0_ =
      builder_->makeCompositeConstant(type_uint4_, std::vector<spv::Id>(4, const_uint_0_));
  const_float_vectors_0_[0] = builder_->makeFloatConstant(0.0f);
  for (int i = 1; i < 4; ++i) {
    const_float_vectors_0_[i] = builder_->makeCompositeConstant(
        type_float_vectors_[i], std::vector<spv::Id>(i + 1, const_float_vectors_0_[0]));
  }
  const_float_vectors_1_[0] = builder_->makeFloatConstant(1.0f);
  for (int i = 1; i < 4; ++i) {
    const_float_vectors_1_[i] = builder_->makeCompositeConstant(
        type_float_vectors_[i], std::vector<spv::Id>(i + 1, const_float_vectors_1_[0]));
  }
  const_float2_0_1_ = builder_->makeCompositeConstant(
      type_float2_, {const_float_vectors_0_[0], const_float_vectors_1_[0]});

  // Resource blocks.
  const bool blocks_in_interface = features_.spirv_version >= 0x10400;
  // The arrays in these uniform blocks hold four-component vectors of 16 bytes, so a stride of 16
  // leaves no gaps and satisfies the uniform layout rules.
  auto array16 = [this](spv::Id element, uint32_t count) {
    return builder_->makeArrayTypeWithStride(element, count, 16);
  };
  {
    const spv::Id t_uint = type_uint_, t_int = type_int_, t_float = type_float_;
    const spv::Id t_uint2 = type_uint_vectors_[1], t_uint4 = type_uint4_;
    const spv::Id t_float2 = type_float2_, t_float3 = type_float3_, t_float4 = type_float4_;
    // The offsets come from the C++ struct, so its padding carries over. The order matters as
    // well: access chains select members by position, and the load of the flags in main expects
    // them at index 0. Insert a member only together with the indices that address those behind
    // it.
    const std::vector<BlockMember> members = {
        {"flags", t_uint, offsetof(QovSystemConstants, flags)},
        {"vertex_index_load_address", t_uint,
         offsetof(QovSystemConstants, vertex_index_load_address)},
        {"vertex_index_endian", t_uint, offsetof(QovSystemConstants, vertex_index_endian)},
        {"line_loop_closing_index", t_uint, offsetof(QovSystemConstants, line_loop_closing_index)},
        {"vertex_base_index", t_int, offsetof(QovSystemConstants, vertex_base_index)},
        {"vertex_index_reset", t_uint, offsetof(QovSystemConstants, vertex_index_reset)},
        {"compute_memexport_vertex_count", t_uint,
         offsetof(QovSystemConstants, compute_memexport_vertex_count)},
        {"user_clip_planes", array16(t_float4, 6), offsetof(QovSystemConstants, user_clip_planes)},
        {"vertex_index_min", t_uint, offsetof(QovSystemConstants, vertex_index_min)},
        {"vertex_index_max", t_uint, offsetof(QovSystemConstants, vertex_index_max)},
        {"ndc_scale", t_float3, offsetof(QovSystemConstants, ndc_scale)},
        {"point_vertex_diameter_min", t_float,
         offsetof(QovSystemConstants, point_vertex_diameter_min)},
        {"ndc_offset", t_float3, offsetof(QovSystemConstants, ndc_offset)},
        {"point_vertex_diameter_max", t_float,
         offsetof(QovSystemConstants, point_vertex_diameter_max)},
        {"point_constant_diameter", t_float2,
         offsetof(QovSystemConstants, point_constant_diameter)},
        {"point_screen_diameter_to_ndc_radius", t_float2,
         offsetof(QovSystemConstants, point_screen_diameter_to_ndc_radius)},
        {"textures_resolution_scaled", t_uint,
         offsetof(QovSystemConstants, textures_resolution_scaled)},
        {"texture_swizzled_signs", array16(t_uint4, 2),
         offsetof(QovSystemConstants, texture_swizzled_signs)},
        {"texture_swizzles", array16(t_uint4, 4), offsetof(QovSystemConstants, texture_swizzles)},
        {"alpha_test_reference", t_float, offsetof(QovSystemConstants, alpha_test_reference)},
        {"alpha_to_mask", t_uint, offsetof(QovSystemConstants, alpha_to_mask)},
        {"edram_32bpp_tile_pitch_dwords_scaled", t_uint,
         offsetof(QovSystemConstants, edram_32bpp_tile_pitch_dwords_scaled)},
        {"edram_depth_base_dwords_scaled", t_uint,
         offsetof(QovSystemConstants, edram_depth_base_dwords_scaled)},
        {"color_exp_bias", t_float4, offsetof(QovSystemConstants, color_exp_bias)},
        {"edram_poly_offset_front_scale", t_float,
         offsetof(QovSystemConstants, edram_poly_offset_front_scale)},
        {"edram_poly_offset_back_scale", t_float,
         offsetof(QovSystemConstants, edram_poly_offset_back_scale)},
        {"edram_poly_offset_front_offset", t_float,
         offsetof(QovSystemConstants, edram_poly_offset_front_offset)},
        {"edram_poly_offset_back_offset", t_float,
         offsetof(QovSystemConstants, edram_poly_offset_back_offset)},
        {"edram_stencil_front", t_uint2, offsetof(QovSystemConstants, edram_stencil_front)},
        {"edram_stencil_back", t_uint2, offsetof(QovSystemConstants, edram_stencil_back)},
        {"edram_rt_base_dwords_scaled", t_uint4,
         offsetof(QovSystemConstants, edram_rt_base_dwords_scaled)},
        {"edram_rt_format_flags", t_uint4, offsetof(QovSystemConstants, edram_rt_format_flags)},
        {"edram_rt_blend_factors_ops", t_uint4,
         offsetof(QovSystemConstants, edram_rt_blend_factors_ops)},
        {"edram_rt_keep_mask", array16(t_uint4, 2),
         offsetof(QovSystemConstants, edram_rt_keep_mask)},
        {"edram_rt_clamp", array16(t_float4, 4), offsetof(QovSystemConstants, edram_rt_clamp)},
        {"edram_blend_constant", t_float4, offsetof(QovSystemConstants, edram_blend_constant)},
    };
    // Stops the build when the struct's member count changes, so that the list above gets its
    // matching entry. It checks the struct's count, not the length of the list, which has 36
    // entries as well.
    static_assert(QovSystemConstants::kMemberCount == 36);
    uniform_system_constants_ =
        DeclareBlock(*builder_, "QovSystemConstants", "qov_uniform_system_constants", members,
                     spv::StorageClassUniform, spv::DecorationBlock, kDescriptorSetConstants,
                     kConstantBufferSystem);
    // From SPIR-V 1.4 on the entry point must list every global variable it uses; before that only
    // inputs and outputs belong there.
    if (blocks_in_interface) {
      main_interface_.push_back(uniform_system_constants_);
    }
  }
  // The empty pixel shader runs no guest code, so the system constants are the only block it gets
  // here.
  if (!empty_pixel_shader_mode_) {
    const uint32_t float_count = current_shader().constant_usage().float_count;
    // An array of length 0 is invalid in SPIR-V, so a shader without float constants gets no block
    // and the id stays NoResult. Vertex and pixel shaders use different bindings because their
    // constants are separate buffers in one set.
    if (float_count) {
      uniform_float_constants_ =
          DeclareBlock(*builder_, "QovFloatConstants", "qov_uniform_float_constants",
                       {{"float_constants", array16(type_float4_, float_count), 0}},
                       spv::StorageClassUniform, spv::DecorationBlock, kDescriptorSetConstants,
                       is_pixel_shader() ? kConstantBufferFloatPixel : kConstantBufferFloatVertex);
      if (blocks_in_interface) {
        main_interface_.push_back(uniform_float_constants_);
      }
    }
    // The bool constants take 2 * 16 = 32 bytes, which is why the loop constants start at offset
    // 32. Their 8 vectors hold 32 words.
    uniform_bool_loop_constants_ =
        DeclareBlock(*builder_, "QovBoolLoopConstants", "qov_uniform_bool_loop_constants",
                     {{"bool_constants", array16(type_uint4_, 2), 0},
                      {"loop_constants", array16(type_uint4_, 8), 32}},
                     spv::StorageClassUniform, spv::DecorationBlock, kDescriptorSetConstants,
                     kConstantBufferBoolLoop);
    // 48 vectors of four words make 192 words, or 768 bytes.
    uniform_fetch_constants_ =
        DeclareBlock(*builder_, "QovFetchConstants", "qov_uniform_fetch_constants",
                     {{"fetch_constants", array16(type_uint4_, 48), 0}}, spv::StorageClassUniform,
                     spv::DecorationBlock, kDescriptorSetConstants, kConstantBufferFetch);
    DeclareSharedMemory();
    if (blocks_in_interface) {
      main_interface_.push_back(uniform_bool_loop_constants_);
      main_interface_.push_back(uniform_fetch_constants_);
      main_interface_.push_back(buffers_shared_memory_);
    }
  }

  if (is_vertex_shader()) {
    StartVertexOrTessEvalShaderBeforeMain();
  } else {
    StartFragmentShaderBeforeMain();
  }

  spv::Block* entry_block;
  // Makes the entry block the build point, so the loads and variables that follow go into it.
  function_main_ =
      builder_->makeFunctionEntry(spv::NoPrecision, type_void_, "main", {}, {}, {}, &entry_block);

  // Loaded once in the entry block, which dominates the rest of main, so the id can be used
  // anywhere in this function. Other functions can't use it and need the value passed in or loaded
  // again.
  main_system_constant_flags_ =
      builder_->createLoad(builder_->createAccessChain(spv::StorageClassUniform,
                                                       uniform_system_constants_, {const_int_0_}),
                           spv::NoPrecision);

  // Guest state lives in variables because it has to survive jumps between switch cases, where a
  // result id from one case is not visible in another.
  if (!empty_pixel_shader_mode_) {
    var_main_predicate_ =
        CreateFunctionVariable(type_bool_, "qov_var_predicate", builder_->makeBoolConstant(false));
    var_main_loop_count_ =
        CreateFunctionVariable(type_uint4_, "qov_var_loop_count", const_uint4_0_);
    var_main_address_register_ =
        CreateFunctionVariable(type_int_, "qov_var_address_register", const_int_0_);
    var_main_loop_address_ =
        CreateFunctionVariable(type_int4_, "qov_var_loop_address", const_int4_0_);
    var_main_previous_scalar_ =
        CreateFunctionVariable(type_float_, "qov_var_previous_scalar", const_float_0_);
    var_main_vfetch_address_ =
        CreateFunctionVariable(type_int_, "qov_var_vfetch_address", const_int_0_);
    var_main_tfetch_lod_ =
        CreateFunctionVariable(type_float_, "qov_var_tfetch_lod", const_float_0_);
    var_main_tfetch_gradients_h_ = CreateFunctionVariable(
        type_float3_, "qov_var_tfetch_gradients_h", const_float_vectors_0_[2]);
    var_main_tfetch_gradients_v_ = CreateFunctionVariable(
        type_float3_, "qov_var_tfetch_gradients_v", const_float_vectors_0_[2]);
    // A count of 0 would need an array of length 0, so no variable is made and the id stays
    // NoResult. The registers have no initializer, so they are undefined until stored to.
    if (register_count()) {
      var_main_registers_ = CreateFunctionVariable(
          builder_->makeArrayType(type_float4_, builder_->makeUintConstant(register_count()), 0),
          "qov_var_registers", spv::NoResult);
    }
    if (is_vertex_shader() &&
        host_vertex_shader_type() == HostVertexShaderType::RectangleListAsTriangleStrip) {
      CreateRectangleVariables();
    }
    if (IsMemoryExportUsed()) {
      var_main_memexport_address_ = CreateFunctionVariable(
          type_float4_, "qov_var_memexport_address", const_float_vectors_0_[3]);
      const uint8_t written = current_shader().memexport_eM_written();
      for (uint32_t i = 0; i < 5; ++i) {
        // Only the eM registers the shader writes get a variable: a mask of 0b00101 creates
        // elements 0 and 2, and the others stay NoResult. Code that uses an element has to check
        // the mask or the id first.
        if (written & (1u << i)) {
          const std::string name = "qov_var_memexport_data_" + std::to_string(i);
          var_main_memexport_data_[i] =
              CreateFunctionVariable(type_float4_, name.c_str(), const_float_vectors_0_[3]);
        }
      }
      var_main_memexport_data_written_ =
          CreateFunctionVariable(type_uint_, "qov_var_memexport_data_written", const_uint_0_);
    }
  }

  if (is_vertex_shader()) {
    StartVertexOrTessEvalShaderInMain();
  } else {
    StartFragmentShaderInMain();
  }

  // Without a program there is no loop or switch, and CompleteTranslation skips closing them under
  // the same flag.
  if (empty_pixel_shader_mode_) {
    return;
  }

  // The main loop: a header with the program counter, a body switching on it per label.
  const bool has_labels = !current_shader().label_addresses().empty();
  if (var_main_rectangle_per_vertex_) {
    StartRectangleGuestVertexLoop();
  }
  // The header's phi must name the block that branches to it. This is therefore read after the
  // prologue code, which may have moved the build point away from the entry block.
  spv::Block* prologue_end = builder_->getBuildPoint();
  main_loop_header_ = &builder_->makeNewBlock();
  spv::Block& body = builder_->makeNewBlock();
  // These two blocks only get their ids now, because branches and the phi refer to them.
  // CompleteTranslation puts them into the function after the translated blocks.
  main_loop_continue_ = new spv::Block(builder_->getUniqueId(), *function_main_);
  main_program_end_ = new spv::Block(builder_->getUniqueId(), *function_main_);
  main_loop_merge_ = main_program_end_;
  builder_->createBranch(main_loop_header_);
  builder_->setBuildPoint(main_loop_header_);
  spv::Id pc = spv::NoResult;
  // The program counter is 0 on entry and main_loop_pc_next_ when the loop comes around. That id
  // is reserved here and defined in the continue block, once the jumps are known. A phi must come
  // before other instructions, so it goes in ahead of the loop merge.
  if (has_labels) {
    main_loop_pc_next_ = builder_->getUniqueId();
    auto phi = std::make_unique<spv::Instruction>(builder_->getUniqueId(), type_int_, spv::OpPhi);
    phi->addIdOperand(const_int_0_);
    phi->addIdOperand(prologue_end->getId());
    phi->addIdOperand(main_loop_pc_next_);
    phi->addIdOperand(main_loop_continue_->getId());
    pc = phi->getResultId();
    main_loop_header_->addInstruction(std::move(phi));
  }
  builder_->createLoopMerge(main_loop_merge_, main_loop_continue_, spv::LoopControlDontUnrollMask,
                            {});
  // The header already ends with its loop merge and branch. The switch needs a selection merge of
  // its own and so a separate block.
  builder_->createBranch(&body);
  builder_->setBuildPoint(&body);
  if (has_labels) {
    main_switch_header_ = &body;
    main_switch_merge_ = new spv::Block(builder_->getUniqueId(), *function_main_);
    // The merge instruction is written now, but the OpSwitch is held back to collect its cases.
    // Nothing else may be added to this block in between, as the two must be adjacent.
    builder_->createSelectionMerge(main_switch_merge_, spv::SelectionControlDontFlattenMask);
    main_switch_op_ = std::make_unique<spv::Instruction>(spv::OpSwitch);
    main_switch_op_->addIdOperand(pc);
    // The default target leads out of the program: the switch's merge block branches to
    // main_program_end_. A counter value without a case, such as -1, thus ends the shader.
    main_switch_op_->addIdOperand(main_switch_merge_->getId());
    // The switch is added as a raw instruction, which does not link blocks, so its edges are
    // recorded by hand.
    main_switch_merge_->addPredecessor(main_switch_header_);
    spv::Block& case_0 = builder_->makeNewBlock();
    // Case 0 is the start of the program, matching the counter's initial value.
    main_switch_op_->addImmediateOperand(0);
    main_switch_op_->addIdOperand(case_0.getId());
    case_0.addPredecessor(main_switch_header_);
    builder_->setBuildPoint(&case_0);
  }
}

// Expects the build point where the last translated instruction left it. The steps depend on their
// order: control flow first, then outputs and execution modes, then the entry point, and the
// binary last.
std::vector<uint8_t> SpirvShaderTranslator::CompleteTranslation() {
  const bool has_labels = main_switch_header_ != nullptr;
  if (!empty_pixel_shader_mode_) {
    // Closing an open condition can change the current block, so the test for a terminator comes
    // after it.
    CloseExecCondition();
    // Code that runs off the end leaves through the switch's merge block, or directly through the
    // end block without a switch. Code that ended in a jump or an exit already has its terminator.
    if (!builder_->getBuildPoint()->isTerminated()) {
      builder_->createBranch(has_labels ? main_switch_merge_ : main_program_end_);
    }
    if (has_labels) {
      // By now the switch has its cases, and it lands directly behind the selection merge written
      // in StartTranslation.
      main_switch_header_->addInstruction(std::move(main_switch_op_));
      function_main_->addBlock(main_switch_merge_);
      builder_->setBuildPoint(main_switch_merge_);
      // Leaving the switch normally ends the program; another pass needs a jump to the continue
      // block.
      builder_->createBranch(main_program_end_);
    }
    function_main_->addBlock(main_loop_continue_);
    builder_->setBuildPoint(main_loop_continue_);
    if (has_labels) {
      // Only blocks that the module keeps may be named: code after a terminator goes into blocks
      // that nothing branches to, which are not written out, and a branch from one of them to
      // the continue block is no edge of the written program.
      std::unordered_set<spv::Block*> kept;
      spv::inReadableOrder(
          function_main_->getEntryBlock(),
          [&kept](spv::Block* block, spv::ReachReason, spv::Block*) { kept.insert(block); });
      std::vector<spv::Id> operands;
      // The list holds pairs of a next counter value and the label of the block that jumps. With
      // {3, A, 7, B} and B unreachable, the phi gets only {3, A}. A label without a block gives
      // null, which is not in the set, and its pair is dropped too.
      for (size_t i = 0; i + 1 < main_switch_next_pc_phi_operands_.size(); i += 2) {
        spv::Block* parent = builder_->GetBlockOfLabel(main_switch_next_pc_phi_operands_[i + 1]);
        if (kept.count(parent)) {
          operands.push_back(main_switch_next_pc_phi_operands_[i]);
          operands.push_back(main_switch_next_pc_phi_operands_[i + 1]);
        }
      }
      std::unique_ptr<spv::Instruction> next_pc;
      // The header's phi names this id in any case, so it needs a definition even when no kept
      // block jumps back. An ordinary copy of a constant serves, since a phi without predecessors
      // would have no operands. The -1 is only a placeholder that no pass reads.
      if (operands.empty()) {
        next_pc =
            std::make_unique<spv::Instruction>(main_loop_pc_next_, type_int_, spv::OpCopyObject);
        next_pc->addIdOperand(builder_->makeIntConstant(-1));
      } else {
        next_pc = std::make_unique<spv::Instruction>(main_loop_pc_next_, type_int_, spv::OpPhi);
        for (spv::Id operand : operands) {
          next_pc->addIdOperand(operand);
        }
      }
      // Goes in before the back edge below: a phi must lead its block, and the branch has to end
      // it.
      main_loop_continue_->addInstruction(std::move(next_pc));
    }
    // The back edge is needed even without labels, because the loop merge in the header names this
    // block as its continue target.
    builder_->createBranch(main_loop_header_);
    function_main_->addBlock(main_program_end_);
    builder_->setBuildPoint(main_program_end_);
    if (var_main_rectangle_per_vertex_) {
      CompleteRectangleGuestVertex();
    }
    if (main_loop_merge_ != main_program_end_) {
      if (!builder_->getBuildPoint()->isTerminated()) {
        builder_->createBranch(main_loop_merge_);
      }
      function_main_->addBlock(main_loop_merge_);
      builder_->setBuildPoint(main_loop_merge_);
    }
  }

  if (!empty_pixel_shader_mode_) {
    // What is still pending at the end reaches memory.
    ExportToMemory(current_shader().memexport_eM_written());
  }

  if (is_pixel_shader()) {
    CompleteFragmentShaderInMain();
  } else if (!IsSpirvComputeShader() &&
             host_vertex_shader_type() != HostVertexShaderType::RectangleListAsTriangleStrip) {
    CompleteVertexOrTessEvalShaderInMain();
  }

  // An explicit return makes glslang open a new block that nothing reaches, and leaveFunction then
  // terminates it. The module leaves that block out.
  builder_->makeReturn(false);
  builder_->leaveFunction();

  spv::ExecutionModel model;
  if (is_pixel_shader()) {
    model = spv::ExecutionModelFragment;
    // Vulkan requires the upper left origin for fragment shaders.
    builder_->addExecutionMode(function_main_, spv::ExecutionModeOriginUpperLeft);
    CompleteFragmentShaderExecutionModes();
  } else if (IsSpirvComputeShader()) {
    model = spv::ExecutionModelGLCompute;
    // One invocation per workgroup, so the global invocation id counts the dispatched groups
    // directly.
    builder_->addExecutionMode(function_main_, spv::ExecutionModeLocalSize, 1, 1, 1);
  } else if (IsSpirvTessEvalShader()) {
    model = spv::ExecutionModelTessellationEvaluation;
    // Line and triangle domains are named; the remaining domain types are treated as quads. A new
    // domain type needs its own case unless it is a quad.
    switch (host_vertex_shader_type()) {
      case HostVertexShaderType::LineDomainControlPointIndexed:
      case HostVertexShaderType::LineDomainPatchIndexed:
        builder_->addExecutionMode(function_main_, spv::ExecutionModeIsolines);
        break;
      case HostVertexShaderType::TriangleDomainControlPointIndexed:
      case HostVertexShaderType::TriangleDomainPatchIndexed:
        builder_->addExecutionMode(function_main_, spv::ExecutionModeTriangles);
        break;
      default:
        builder_->addExecutionMode(function_main_, spv::ExecutionModeQuads);
        break;
    }
    // Tessellation mode 0 gives equal spacing, and any other value gives fractional even spacing.
    builder_->addExecutionMode(function_main_, GetVertexModification().tessellation_mode()
                                                   ? spv::ExecutionModeSpacingFractionalEven
                                                   : spv::ExecutionModeSpacingEqual);
    builder_->addExecutionMode(function_main_, spv::ExecutionModeVertexOrderCw);
  } else {
    model = spv::ExecutionModelVertex;
  }

  // Each float control needs both its capability and its mode, and the mode's operand is the float
  // width in bits. The extension that older versions need was added in StartTranslation.
  if (features_.denorm_flush_to_zero_float32) {
    builder_->addCapability(spv::CapabilityDenormFlushToZero);
    builder_->addExecutionMode(function_main_, spv::ExecutionModeDenormFlushToZero, 32);
  }
  if (features_.signed_zero_inf_nan_preserve_float32) {
    builder_->addCapability(spv::CapabilitySignedZeroInfNanPreserve);
    builder_->addExecutionMode(function_main_, spv::ExecutionModeSignedZeroInfNanPreserve, 32);
  }
  if (features_.rounding_mode_rte_float32) {
    builder_->addCapability(spv::CapabilityRoundingModeRTE);
    builder_->addExecutionMode(function_main_, spv::ExecutionModeRoundingModeRTE, 32);
  }

  CompleteTextureBindings();
  // The interface list is copied into the entry point here, so code that adds a global variable to
  // it has to run earlier.
  spv::Instruction* entry_point = builder_->addEntryPoint(model, function_main_, "main");
  for (spv::Id id : main_interface_) {
    entry_point->addIdOperand(id);
  }

  // Runs when the last branch is in place, since an unfinished block would look unreachable, and
  // before the dump that writes the decorations. The helper functions have blocks of their own and
  // are handled one by one.
  builder_->DropDecorationsOfUnwrittenCode(*function_main_);
  for (spv::Function* function : memexport_functions_) {
    // Slots of helpers that this shader did not need are null.
    if (function) {
      builder_->DropDecorationsOfUnwrittenCode(*function);
    }
  }
  for (spv::Function* function : texture_result_functions_) {
    if (function) {
      builder_->DropDecorationsOfUnwrittenCode(*function);
    }
  }
  for (spv::Function* function : texture_volume_sample_functions_) {
    if (function) {
      builder_->DropDecorationsOfUnwrittenCode(*function);
    }
  }
  for (const auto& [key, function] : texture_fetch_functions_) {
    builder_->DropDecorationsOfUnwrittenCode(*function);
  }
  std::vector<unsigned int> words;
  builder_->dump(words);
  // The result is counted in bytes: 500 words become 2000. The words are copied as they lie in
  // memory, so they keep the host's byte order.
  std::vector<uint8_t> bytes(words.size() * sizeof(uint32_t));
  if (!words.empty()) {
    std::memcpy(bytes.data(), words.data(), bytes.size());
  }
  return bytes;
}

// Sends a shader with no microcode through the normal translation path, so depth handling is
// generated by the same code as for guest shaders. It changes a member of the translator for the
// duration of the call, so the object can't do another translation at the same time.
std::vector<uint8_t> SpirvShaderTranslator::TranslateEmptyPixelShader(
    uint32_t depth_stencil_mode, bool depth_float24_pixel_rate) {
  // Set before the translation starts, since both StartTranslation and CompleteTranslation branch
  // on it, and cleared below so that the next guest shader gets its program loop again.
  empty_pixel_shader_mode_ = true;
  std::vector<uint8_t> result;
  {
    Shader shader(Shader::Type::kPixel, 0, nullptr, 0, false);
    StringBuffer disassembly;
    shader.AnalyzeUcode(disassembly);
    // Starts from a key with no indexable registers. The mode is cut to 3 bits, so values from 0
    // to 7 pass unchanged.
    const uint64_t key =
        PixelShaderModification(GetDefaultPixelShaderModification(0))
            .Set(PixelShaderModification::kDepthStencilMode, depth_stencil_mode & 7)
            .Set(PixelShaderModification::kDepthFloat24PixelRate, depth_float24_pixel_rate)
            .value;
    Shader::Translation* translation = shader.GetOrCreateTranslation(key);
    TranslateAnalyzedShader(*translation);
    // Taken inside this scope, before the local shader goes away.
    result = translation->translated_binary();
  }
  empty_pixel_shader_mode_ = false;
  return result;
}

}  // namespace qov::graphics

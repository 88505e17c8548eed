// The stage interfaces of translated shaders: the inputs and outputs that each host stage
// declares, the parts of the prologues that seed the registers and outputs, and the fragment
// execution modes.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <initializer_list>
#include <string>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

namespace {

spv::Id DeclareVariable(SpirvBuilder& builder, std::vector<spv::Id>& interface,
                        spv::StorageClass storage_class, spv::Id type, const char* name) {
  spv::Id variable = builder.createVariable(spv::NoPrecision, storage_class, type, name);
  interface.push_back(variable);
  return variable;
}

}  // namespace

void SpirvShaderTranslator::StartVertexOrTessEvalShaderBeforeMain() {
  const VertexShaderModification key = GetVertexModification();
  if (IsSpirvComputeShader()) {
    input_global_invocation_id_ =
        DeclareVariable(*builder_, main_interface_, spv::StorageClassInput, type_uint_vectors_[2],
                        "gl_GlobalInvocationID");
    builder_->addDecoration(input_global_invocation_id_, spv::DecorationBuiltIn,
                            spv::BuiltInGlobalInvocationId);
    return;
  }
  if (IsSpirvTessEvalShader()) {
    input_primitive_id_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                          type_int_, "gl_PrimitiveID");
    builder_->addDecoration(input_primitive_id_, spv::DecorationBuiltIn, spv::BuiltInPrimitiveId);
    input_tess_coord_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                        type_float3_, "gl_TessCoord");
    builder_->addDecoration(input_tess_coord_, spv::DecorationBuiltIn, spv::BuiltInTessCoord);
    input_patch_control_point_indices_ =
        DeclareVariable(*builder_, main_interface_, spv::StorageClassInput, type_float4_,
                        "qov_in_patch_control_point_indices");
    builder_->addDecoration(input_patch_control_point_indices_, spv::DecorationLocation, 0);
    builder_->addDecoration(input_patch_control_point_indices_, spv::DecorationPatch);
  } else {
    input_vertex_index_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                          type_int_, "gl_VertexIndex");
    builder_->addDecoration(input_vertex_index_, spv::DecorationBuiltIn, spv::BuiltInVertexIndex);
  }

  const uint32_t interpolator_mask = key.interpolator_mask();
  uint32_t location = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (!(interpolator_mask & (1u << i))) {
      continue;
    }
    const std::string name = "qov_out_interpolator_" + std::to_string(i);
    spv::Id output = DeclareVariable(*builder_, main_interface_, spv::StorageClassOutput,
                                     type_float4_, name.c_str());
    builder_->addDecoration(output, spv::DecorationLocation, int(location++));
    builder_->addDecoration(output, spv::DecorationInvariant);
    input_output_interpolators_[i] = output;
  }
  if (key.output_point_parameters()) {
    if (key.host_vertex_shader_type() == HostVertexShaderType::PointListAsTriangleStrip) {
      output_point_coordinates_ =
          DeclareVariable(*builder_, main_interface_, spv::StorageClassOutput, type_float2_,
                          "qov_out_point_coordinates");
      builder_->addDecoration(output_point_coordinates_, spv::DecorationLocation, int(location));
      builder_->addDecoration(output_point_coordinates_, spv::DecorationInvariant);
    } else {
      output_point_size_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassOutput,
                                           type_float_, "qov_out_point_size");
      builder_->addDecoration(output_point_size_, spv::DecorationLocation, int(location));
      builder_->addDecoration(output_point_size_, spv::DecorationInvariant);
    }
  }

  // The vertex output block: the position, then the clip and cull distances that the key uses.
  const uint32_t clip_count = key.user_clip_plane_cull() ? 0 : key.user_clip_plane_count();
  const uint32_t cull_count =
      (key.user_clip_plane_cull() ? key.user_clip_plane_count() : 0) + key.vertex_kill_and();
  std::vector<spv::Id> members = {type_float4_};
  if (clip_count) {
    output_per_vertex_clip_distance_member_ = int32_t(members.size());
    members.push_back(builder_->makeArrayTypeWithStride(type_float_, clip_count, 4));
  }
  if (cull_count) {
    output_per_vertex_cull_distance_member_ = int32_t(members.size());
    members.push_back(builder_->makeArrayTypeWithStride(type_float_, cull_count, 4));
  }
  type_output_per_vertex_ = builder_->makeStructType(members, "gl_PerVertex");
  builder_->addMemberName(type_output_per_vertex_, 0, "gl_Position");
  builder_->addMemberDecoration(type_output_per_vertex_, 0, spv::DecorationBuiltIn,
                                spv::BuiltInPosition);
  if (clip_count) {
    builder_->addCapability(spv::CapabilityClipDistance);
    builder_->addMemberName(type_output_per_vertex_, output_per_vertex_clip_distance_member_,
                            "gl_ClipDistance");
    builder_->addMemberDecoration(type_output_per_vertex_,
                                  uint32_t(output_per_vertex_clip_distance_member_),
                                  spv::DecorationBuiltIn, spv::BuiltInClipDistance);
  }
  if (cull_count) {
    builder_->addCapability(spv::CapabilityCullDistance);
    builder_->addMemberName(type_output_per_vertex_, output_per_vertex_cull_distance_member_,
                            "gl_CullDistance");
    builder_->addMemberDecoration(type_output_per_vertex_,
                                  uint32_t(output_per_vertex_cull_distance_member_),
                                  spv::DecorationBuiltIn, spv::BuiltInCullDistance);
  }
  builder_->addDecoration(type_output_per_vertex_, spv::DecorationBlock);
  output_per_vertex_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassOutput,
                                       type_output_per_vertex_, "");
  builder_->addDecoration(output_per_vertex_, spv::DecorationInvariant);
}

void SpirvShaderTranslator::StartVertexOrTessEvalShaderInMain() {
  if (current_shader().writes_point_size_edge_flag_kill_vertex()) {
    var_main_point_size_edge_flag_kill_vertex_ = CreateFunctionVariable(
        type_float3_, "qov_var_point_size_edge_flag_kill_vertex",
        builder_->makeCompositeConstant(
            type_float3_, {builder_->makeFloatConstant(-1.0f), const_float_0_, const_float_0_}));
  }
  for (uint32_t i = 0; i < register_count(); ++i) {
    builder_->createStore(
        const_float_vectors_0_[3],
        builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                    {builder_->makeIntConstant(int(i))}));
  }
  for (spv::Id output : input_output_interpolators_) {
    if (output) {
      builder_->createStore(const_float_vectors_0_[3], output);
    }
  }
  if (IsSpirvComputeShader()) {
    StartMemExportComputeShaderInMain();
  }
  // The vertex index in r0 of the other types comes with the vertex stage's prologue.
}

void SpirvShaderTranslator::StartMemExportComputeShaderInMain() {
  // The invocation's index over the three dimensions; invocations past the vertex count may not
  // export and take index 0.
  spv::Id id = builder_->createLoad(input_global_invocation_id_, spv::NoPrecision);
  auto component = [&](uint32_t i) { return builder_->createCompositeExtract(id, type_uint_, i); };
  spv::Id index = builder_->createBinOp(
      spv::OpIAdd, type_uint_,
      builder_->createBinOp(spv::OpIAdd, type_uint_, component(0),
                            builder_->createBinOp(spv::OpIMul, type_uint_, component(1),
                                                  builder_->makeUintConstant(65535))),
      builder_->createBinOp(spv::OpIMul, type_uint_, component(2),
                            builder_->makeUintConstant(0xFFFE0001u)));
  spv::Id in_range =
      builder_->createBinOp(spv::OpULessThan, type_bool_, index,
                            LoadSystemConstant(QovSystemConstants::kComputeMemexportVertexCount));
  main_memexport_allowed_ = in_range;
  index = builder_->createTriOp(spv::OpSelect, type_uint_, in_range, index, const_uint_0_);

  // The index value: the guest's index read from its index buffer, unless the draw is not
  // indexed or the tessellation takes the invocation index as it is. Even without registers a
  // reset index must not export.
  const bool exports = current_shader().memexport_eM_written() != 0;
  if (!register_count() && !exports) {
    return;
  }
  spv::Id load_condition = builder_->createBinOp(
      spv::OpLogicalAnd, type_bool_, SystemFlagSet(QovSystemConstants::kSysFlagGuestIndexLoad),
      builder_->createUnaryOp(spv::OpLogicalNot, type_bool_,
                              SystemFlagSet(QovSystemConstants::kSysFlagComputeIndexDirect)));
  spv::Id index_is_32bit = SystemFlagSet(QovSystemConstants::kSysFlagGuestIndex32Bit);
  spv::Id value = LoadGuestIndex(index, load_condition, index_is_32bit);
  if (exports) {
    // The reset index is 24-bit: 32-bit indices compare their low 24 bits.
    spv::Id compared =
        builder_->createTriOp(spv::OpSelect, type_uint_, index_is_32bit,
                              builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, value,
                                                    builder_->makeUintConstant(0xFFFFFF)),
                              value);
    spv::Id not_reset =
        builder_->createBinOp(spv::OpINotEqual, type_bool_, compared,
                              LoadSystemConstant(QovSystemConstants::kVertexIndexReset));
    spv::Id reset_off = builder_->createUnaryOp(
        spv::OpLogicalNot, type_bool_, SystemFlagSet(QovSystemConstants::kSysFlagPrimitiveReset));
    main_memexport_allowed_ = builder_->createBinOp(
        spv::OpLogicalAnd, type_bool_, main_memexport_allowed_,
        builder_->createBinOp(spv::OpLogicalOr, type_bool_, reset_off, not_reset));
  }
  if (!register_count()) {
    return;
  }
  spv::Id base = LoadSystemConstant(QovSystemConstants::kVertexBaseIndex);
  spv::Id min = LoadSystemConstant(QovSystemConstants::kVertexIndexMin);
  spv::Id max = LoadSystemConstant(QovSystemConstants::kVertexIndexMax);
  spv::Id vertex = GuestVertexOfIndex(value, base, min, max);

  // The registers: the control points of the invocation's patch with its position in it, for
  // tessellation by control points; else the guest vertex, in r1.x for patch-indexed triangles.
  auto store_register = [&](uint32_t register_index, std::array<spv::Id, 3> xyz) {
    if (register_index >= register_count()) {
      return;
    }
    builder_->createStore(
        builder_->createCompositeConstruct(type_float4_, {xyz[0], xyz[1], xyz[2], const_float_0_}),
        builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                    {builder_->makeIntConstant(int(register_index))}));
  };
  auto control_points = [&](uint32_t count) {
    spv::Id position =
        builder_->createBinOp(spv::OpUMod, type_uint_, index, builder_->makeUintConstant(count));
    spv::Id first = builder_->createBinOp(spv::OpISub, type_uint_, index, position);
    // The points that reach a register: those of r1, and the first of a quad's in r0.z.
    std::array<spv::Id, 4> points{};
    for (uint32_t k = 0; k < count; ++k) {
      if (register_count() < 2 && (count == 3 || k)) {
        continue;
      }
      points[k] = ProcessGuestVertexIndex(
          builder_->createBinOp(spv::OpIAdd, type_uint_, first, builder_->makeUintConstant(k)),
          load_condition, index_is_32bit, base, min, max);
    }
    // 1.0 where the position is one of `positions`.
    auto weight = [&](std::initializer_list<uint32_t> positions) {
      spv::Id condition = spv::NoResult;
      for (uint32_t p : positions) {
        spv::Id is = builder_->createBinOp(spv::OpIEqual, type_bool_, position,
                                           builder_->makeUintConstant(p));
        condition =
            condition ? builder_->createBinOp(spv::OpLogicalOr, type_bool_, condition, is) : is;
      }
      return builder_->createTriOp(spv::OpSelect, type_float_, condition, const_float_1_,
                                   const_float_0_);
    };
    if (count == 3) {
      store_register(0, {weight({2}), weight({1}), weight({0})});
      store_register(1, {points[0], points[1], points[2]});
    } else {
      store_register(0, {weight({1, 2}), weight({2, 3}), points[0]});
      store_register(1, {points[1], points[2], points[3]});
    }
  };
  SpirvBuilder::IfBuilder triangles_if(
      SystemFlagSet(QovSystemConstants::kSysFlagComputeTriangleControlPoints),
      spv::SelectionControlDontFlattenMask, *builder_);
  control_points(3);
  triangles_if.makeBeginElse();
  {
    SpirvBuilder::IfBuilder quads_if(
        SystemFlagSet(QovSystemConstants::kSysFlagComputeQuadControlPoints),
        spv::SelectionControlDontFlattenMask, *builder_);
    control_points(4);
    quads_if.makeBeginElse();
    if (register_count() >= 2) {
      spv::Id patch = SystemFlagSet(QovSystemConstants::kSysFlagComputeTrianglePatch);
      StoreRegisterComponent(
          0, 0, builder_->createTriOp(spv::OpSelect, type_float_, patch, const_float_0_, vertex));
      StoreRegisterComponent(
          1, 0, builder_->createTriOp(spv::OpSelect, type_float_, patch, vertex, const_float_0_));
    } else {
      StoreRegisterComponent(0, 0, vertex);
    }
    quads_if.makeEndIf();
  }
  triangles_if.makeEndIf();
}

spv::Id SpirvShaderTranslator::ProcessGuestVertexIndex(spv::Id index, spv::Id load_condition,
                                                       spv::Id index_is_32bit, spv::Id base,
                                                       spv::Id min, spv::Id max) {
  return GuestVertexOfIndex(LoadGuestIndex(index, load_condition, index_is_32bit), base, min, max);
}

spv::Id SpirvShaderTranslator::LoadGuestIndex(spv::Id index, spv::Id load_condition,
                                              spv::Id index_is_32bit) {
  EnsureOpenBlock();
  SpirvBuilder::IfBuilder load_if(load_condition, spv::SelectionControlDontFlattenMask, *builder_);
  auto uint_constant = [&](uint32_t v) { return builder_->makeUintConstant(v); };
  // The guest's byte address of the index; the word holding it, whose 16-bit halves are the
  // 16-bit indices at the two even addresses in it.
  spv::Id address = builder_->createBinOp(
      spv::OpIAdd, type_uint_, LoadSystemConstant(QovSystemConstants::kVertexIndexLoadAddress),
      builder_->createBinOp(spv::OpShiftLeftLogical, type_uint_, index,
                            builder_->createTriOp(spv::OpSelect, type_uint_, index_is_32bit,
                                                  uint_constant(2), uint_constant(1))));
  spv::Id word = LoadSharedMemoryWord(builder_->createUnaryOp(
      spv::OpBitcast, type_int_,
      builder_->createBinOp(spv::OpShiftRightLogical, type_uint_, address, uint_constant(2))));
  spv::Id half = builder_->createTriOp(
      spv::OpBitFieldUExtract, type_uint_, word,
      builder_->createBinOp(
          spv::OpShiftLeftLogical, type_uint_,
          builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, address, uint_constant(2)),
          uint_constant(3)),
      uint_constant(16));
  spv::Id value =
      EndianSwap32(builder_->createTriOp(spv::OpSelect, type_uint_, index_is_32bit, word, half),
                   LoadSystemConstant(QovSystemConstants::kVertexIndexEndian));
  load_if.makeEndIf();
  return load_if.createMergePhi(value, index);
}

spv::Id SpirvShaderTranslator::GuestVertexOfIndex(spv::Id value, spv::Id base, spv::Id min,
                                                  spv::Id max) {
  value = builder_->createBinOp(
      spv::OpBitwiseAnd, type_uint_,
      builder_->createBinOp(spv::OpIAdd, type_uint_, value,
                            builder_->createUnaryOp(spv::OpBitcast, type_uint_, base)),
      builder_->makeUintConstant(0xFFFFFF));
  // The clamp as a maximum then a minimum: the guest's bounds may cross (a minimum above the
  // maximum), where a clamp instruction's result is undefined; the maximum wins then.
  value = builder_->createBinaryBuiltinCall(
      type_uint_, ext_inst_glsl_std_450_, GLSLstd450UMin,
      builder_->createBinaryBuiltinCall(type_uint_, ext_inst_glsl_std_450_, GLSLstd450UMax, value,
                                        min),
      max);
  return builder_->createUnaryOp(spv::OpConvertUToF, type_float_, value);
}

spv::Id SpirvShaderTranslator::LoadSystemConstant(uint32_t member) {
  return builder_->createLoad(
      builder_->createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                                  {builder_->makeIntConstant(int(member))}),
      spv::NoPrecision);
}

spv::Id SpirvShaderTranslator::SystemFlagSet(uint32_t flag) {
  return builder_->createBinOp(
      spv::OpINotEqual, type_bool_,
      builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, main_system_constant_flags_,
                            builder_->makeUintConstant(flag)),
      const_uint_0_);
}

void SpirvShaderTranslator::CompleteVertexOrTessEvalShaderInMain() {
  // The position completion comes with the vertex stage's epilogue; until then the position is
  // the origin, so that the output is defined.
  builder_->createStore(
      const_float_vectors_0_[3],
      builder_->createAccessChain(spv::StorageClassOutput, output_per_vertex_, {const_int_0_}));
}

void SpirvShaderTranslator::StartFragmentShaderBeforeMain() {
  const PixelShaderModification key = GetPixelModification();
  const Shader& shader = current_shader();
  const bool fsi = edram_fragment_shader_interlock_;
  const bool param_gen_active = !empty_pixel_shader_mode_ && key.param_gen_enable() &&
                                key.param_gen_interpolator() < register_count();
  const auto depth_mode = key.depth_stencil_mode();
  const bool early_fragment_tests =
      depth_mode == PixelShaderModification::DepthStencilMode::kEarlyHint && !fsi &&
      !shader.kills_pixels() && !shader.writes_depth() && !shader.memexport_eM_written();
  const bool sample_mask_capable =
      !empty_pixel_shader_mode_ && (shader.writes_color_targets() & 1) && !early_fragment_tests;
  const bool float24_depth =
      !fsi && (depth_mode == PixelShaderModification::DepthStencilMode::kFloat24Truncating ||
               depth_mode == PixelShaderModification::DepthStencilMode::kFloat24Rounding);
  const bool float24_per_sample =
      float24_depth && !key.depth_float24_pixel_rate() && !shader.writes_depth();
  const bool exports_memory = shader.memexport_eM_written() != 0;

  if (fsi) {
    builder_->addExtension("SPV_EXT_fragment_shader_interlock");
    const bool uniform_form = features_.spirv_version < 0x10300;
    spv::Id runtime_array = builder_->makeRuntimeArray(type_uint_);
    builder_->addDecoration(runtime_array, spv::DecorationArrayStride, 4);
    spv::Id type = builder_->makeStructType({runtime_array}, "QovEdram");
    builder_->addMemberName(type, 0, "edram");
    builder_->addMemberDecoration(type, 0, spv::DecorationOffset, 0);
    builder_->addMemberDecoration(type, 0, spv::DecorationCoherent);
    builder_->addMemberDecoration(type, 0, spv::DecorationRestrict);
    builder_->addDecoration(type, uniform_form ? spv::DecorationBufferBlock : spv::DecorationBlock);
    buffer_edram_ = builder_->createVariable(
        spv::NoPrecision, uniform_form ? spv::StorageClassUniform : spv::StorageClassStorageBuffer,
        type, "qov_edram");
    builder_->addDecoration(buffer_edram_, spv::DecorationDescriptorSet,
                            kDescriptorSetSharedMemoryAndEdram);
    builder_->addDecoration(buffer_edram_, spv::DecorationBinding, kBindingEdram);
    if (features_.spirv_version >= 0x10400) {
      main_interface_.push_back(buffer_edram_);
    }
  }

  // Inputs.
  const uint32_t interpolator_mask = empty_pixel_shader_mode_ ? 0 : key.interpolator_mask();
  uint32_t location = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (!(interpolator_mask & (1u << i))) {
      continue;
    }
    const std::string name = "qov_in_interpolator_" + std::to_string(i);
    spv::Id input = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                    type_float4_, name.c_str());
    builder_->addDecoration(input, spv::DecorationLocation, int(location++));
    if (key.interpolators_centroid() & (1u << i)) {
      builder_->addDecoration(input, spv::DecorationCentroid);
    }
    input_output_interpolators_[i] = input;
  }
  if (param_gen_active && key.param_gen_point()) {
    input_point_coordinates_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                               type_float2_, "qov_in_point_coordinates");
    builder_->addDecoration(input_point_coordinates_, spv::DecorationLocation, int(location));
  }
  if ((float24_depth && !shader.writes_depth()) ||
      (exports_memory && (draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1)) || fsi ||
      param_gen_active || sample_mask_capable) {
    input_fragment_coordinates_ = DeclareVariable(
        *builder_, main_interface_, spv::StorageClassInput, type_float4_, "gl_FragCoord");
    builder_->addDecoration(input_fragment_coordinates_, spv::DecorationBuiltIn,
                            spv::BuiltInFragCoord);
  }
  if (fsi || (param_gen_active && !key.param_gen_point())) {
    input_front_facing_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                          type_bool_, "gl_FrontFacing");
    builder_->addDecoration(input_front_facing_, spv::DecorationBuiltIn, spv::BuiltInFrontFacing);
  }
  if (!fsi && float24_per_sample) {
    input_sample_id_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                       type_int_, "gl_SampleID");
    builder_->addDecoration(input_sample_id_, spv::DecorationFlat);
    builder_->addDecoration(input_sample_id_, spv::DecorationBuiltIn, spv::BuiltInSampleId);
  }
  spv::Id type_int_array_1 = builder_->makeArrayType(type_int_, builder_->makeUintConstant(1), 0);
  if (fsi) {
    input_sample_mask_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassInput,
                                         type_int_array_1, "gl_SampleMaskIn");
    builder_->addDecoration(input_sample_mask_, spv::DecorationFlat);
    builder_->addDecoration(input_sample_mask_, spv::DecorationBuiltIn, spv::BuiltInSampleMask);
  }

  // Outputs.
  if (!fsi) {
    if (!empty_pixel_shader_mode_) {
      for (uint32_t i = 0; i < 4; ++i) {
        if (!(shader.writes_color_targets() & (1u << i))) {
          continue;
        }
        const std::string name = "qov_out_fragment_data_" + std::to_string(i);
        spv::Id output = DeclareVariable(*builder_, main_interface_, spv::StorageClassOutput,
                                         type_float4_, name.c_str());
        builder_->addDecoration(output, spv::DecorationLocation, int(i));
        builder_->addDecoration(output, spv::DecorationInvariant);
        output_fragment_data_[i] = output;
      }
    }
    if (float24_depth || shader.writes_depth()) {
      output_fragment_depth_ = DeclareVariable(*builder_, main_interface_, spv::StorageClassOutput,
                                               type_float_, "gl_FragDepth");
      builder_->addDecoration(output_fragment_depth_, spv::DecorationBuiltIn,
                              spv::BuiltInFragDepth);
    }
    if (sample_mask_capable && features_.sample_rate_shading) {
      output_fragment_sample_mask_ = DeclareVariable(
          *builder_, main_interface_, spv::StorageClassOutput, type_int_array_1, "gl_SampleMask");
      builder_->addDecoration(output_fragment_sample_mask_, spv::DecorationBuiltIn,
                              spv::BuiltInSampleMask);
    }
  }
  if (fsi || float24_per_sample || (sample_mask_capable && features_.sample_rate_shading)) {
    builder_->addCapability(spv::CapabilitySampleRateShading);
  }
}

void SpirvShaderTranslator::StartFragmentShaderInMain() {
  const PixelShaderModification key = GetPixelModification();
  const Shader& shader = current_shader();
  const bool fsi = edram_fragment_shader_interlock_;
  if (shader.kills_pixels()) {
    if (features_.demote_to_helper_invocation) {
      builder_->addExtension("SPV_EXT_demote_to_helper_invocation");
      builder_->addCapability(spv::CapabilityDemoteToHelperInvocationEXT);
    } else if (!empty_pixel_shader_mode_) {
      var_main_kill_pixel_ = CreateFunctionVariable(type_bool_, "qov_var_kill_pixel",
                                                    builder_->makeBoolConstant(false));
    }
  }
  if (empty_pixel_shader_mode_) {
    return;
  }
  // The registers from the interpolators (the generated parameters come with the fragment
  // stage's prologue).
  const uint32_t interpolator_mask = key.interpolator_mask();
  for (uint32_t i = 0; i < register_count(); ++i) {
    spv::Id value = const_float_vectors_0_[3];
    if (i < 16 && (interpolator_mask & (1u << i))) {
      value = builder_->createLoad(input_output_interpolators_[i], spv::NoPrecision);
    }
    builder_->createStore(
        value, builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                           {builder_->makeIntConstant(int(i))}));
  }
  if (!fsi) {
    for (spv::Id output : output_fragment_data_) {
      if (output) {
        builder_->createStore(const_float_vectors_0_[3], output);
      }
    }
    if (output_fragment_depth_) {
      builder_->createStore(const_float_0_, output_fragment_depth_);
    }
  }
}

void SpirvShaderTranslator::CompleteFragmentShaderExecutionModes() {
  const PixelShaderModification key = GetPixelModification();
  const Shader& shader = current_shader();
  const bool fsi = edram_fragment_shader_interlock_;
  if (output_fragment_depth_) {
    builder_->addExecutionMode(function_main_, spv::ExecutionModeDepthReplacing);
    if (!shader.writes_depth() &&
        key.depth_stencil_mode() == PixelShaderModification::DepthStencilMode::kFloat24Truncating &&
        !key.depth_float24_pixel_rate()) {
      builder_->addExecutionMode(function_main_, spv::ExecutionModeDepthLess);
    }
  }
  if (key.depth_stencil_mode() == PixelShaderModification::DepthStencilMode::kEarlyHint && !fsi &&
      !shader.kills_pixels() && !shader.writes_depth() && !shader.memexport_eM_written()) {
    builder_->addExecutionMode(function_main_, spv::ExecutionModeEarlyFragmentTests);
  }
  if (fsi) {
    if (features_.fragment_shader_sample_interlock) {
      builder_->addCapability(spv::CapabilityFragmentShaderSampleInterlockEXT);
      builder_->addExecutionMode(function_main_, spv::ExecutionModeSampleInterlockOrderedEXT);
    } else {
      builder_->addCapability(spv::CapabilityFragmentShaderPixelInterlockEXT);
      builder_->addExecutionMode(function_main_, spv::ExecutionModePixelInterlockOrderedEXT);
    }
  }
}

}  // namespace qov::graphics

// The vertex and tessellation evaluation stages: their interface, the registers they start with
// and their completion.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <initializer_list>
#include <string>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

void SpirvShaderTranslator::StartVertexOrTessEvalShaderBeforeMain() {
  const VertexShaderModification key = GetVertexModification();
  if (IsSpirvComputeShader()) {
    input_global_invocation_id_ = DeclareStageVariable(
        spv::StorageClassInput, type_uint_vectors_[2], "gl_GlobalInvocationID");
    builder_->addDecoration(input_global_invocation_id_, spv::DecorationBuiltIn,
                            spv::BuiltInGlobalInvocationId);
    return;
  }
  if (IsSpirvTessEvalShader()) {
    input_primitive_id_ = DeclareStageVariable(spv::StorageClassInput, type_int_, "gl_PrimitiveID");
    builder_->addDecoration(input_primitive_id_, spv::DecorationBuiltIn, spv::BuiltInPrimitiveId);
    input_tess_coord_ = DeclareStageVariable(spv::StorageClassInput, type_float3_, "gl_TessCoord");
    builder_->addDecoration(input_tess_coord_, spv::DecorationBuiltIn, spv::BuiltInTessCoord);
    input_patch_control_point_indices_ = DeclareStageVariable(spv::StorageClassInput, type_float4_,
                                                              "qov_in_patch_control_point_indices");
    builder_->addDecoration(input_patch_control_point_indices_, spv::DecorationLocation, 0);
    builder_->addDecoration(input_patch_control_point_indices_, spv::DecorationPatch);
  } else {
    input_vertex_index_ = DeclareStageVariable(spv::StorageClassInput, type_int_, "gl_VertexIndex");
    builder_->addDecoration(input_vertex_index_, spv::DecorationBuiltIn, spv::BuiltInVertexIndex);
  }

  const uint32_t interpolator_mask = key.interpolator_mask();
  uint32_t location = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (!(interpolator_mask & (1u << i))) {
      continue;
    }
    const std::string name = "qov_out_interpolator_" + std::to_string(i);
    spv::Id output = DeclareStageVariable(spv::StorageClassOutput, type_float4_, name.c_str());
    builder_->addDecoration(output, spv::DecorationLocation, int(location++));
    builder_->addDecoration(output, spv::DecorationInvariant);
    input_output_interpolators_[i] = output;
  }
  if (key.output_point_parameters()) {
    if (key.host_vertex_shader_type() == HostVertexShaderType::PointListAsTriangleStrip) {
      output_point_coordinates_ =
          DeclareStageVariable(spv::StorageClassOutput, type_float2_, "qov_out_point_coordinates");
      builder_->addDecoration(output_point_coordinates_, spv::DecorationLocation, int(location));
      builder_->addDecoration(output_point_coordinates_, spv::DecorationInvariant);
    } else {
      output_point_size_ =
          DeclareStageVariable(spv::StorageClassOutput, type_float_, "qov_out_point_size");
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
  output_per_vertex_ = DeclareStageVariable(spv::StorageClassOutput, type_output_per_vertex_, "");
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

void SpirvShaderTranslator::CompleteVertexOrTessEvalShaderInMain() {
  // The position completion comes with the vertex stage's epilogue; until then the position is
  // the origin, so that the output is defined.
  builder_->createStore(
      const_float_vectors_0_[3],
      builder_->createAccessChain(spv::StorageClassOutput, output_per_vertex_, {const_int_0_}));
}

}  // namespace qov::graphics

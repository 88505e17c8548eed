// The generated host stages of the pipeline cache: the tessellation vertex and control shaders
// from GLSL, and the geometry shaders of points, rectangle lists and quad lists from the SPIR-V
// builder, each made once per key and kept (a failure as null) until Shutdown.

#include "graphics/vulkan/vulkan_pipeline_cache_stages.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "core/logging.h"
#include "graphics/pipeline/shader/spirv_builder.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

// Offsets are taken with offsetof from the C++ structure, so the GLSL block follows it when fields
// move. Only the fields the tessellation stages read are declared; explicit offsets let the gaps
// stand. GLSL demands that explicit offsets rise from member to member, so a new field has to be
// inserted at its place in the structure's order. Doubled braces are fmt escapes for single ones.
// Both tessellation builders paste this block right after the version line and reach its members
// through qov_system_cbuffer.
std::string BuildTessellationSystemConstantsBlock() {
  return fmt::format(
      "layout(set = 1, binding = 0, std140) uniform QovSystemConstants {{\n"
      "  layout(offset = {}) uint qov_vertex_index_endian;\n"
      "  layout(offset = {}) int qov_vertex_base_index;\n"
      "  layout(offset = {}) uint qov_vertex_index_min;\n"
      "  layout(offset = {}) uint qov_vertex_index_max;\n"
      "  layout(offset = {}) float qov_tessellation_factor_range_min;\n"
      "  layout(offset = {}) float qov_tessellation_factor_range_max;\n"
      "}} qov_system_cbuffer;\n",
      offsetof(QovSystemConstants, vertex_index_endian),
      offsetof(QovSystemConstants, vertex_base_index),
      offsetof(QovSystemConstants, vertex_index_min),
      offsetof(QovSystemConstants, vertex_index_max),
      offsetof(QovSystemConstants, tessellation_factor_range_min),
      offsetof(QovSystemConstants, tessellation_factor_range_max));
}

namespace {

// A guest index into the draw's index range: the base added in 24 bits, then clamped.
constexpr const char* kGuestIndexFunction =
    "uint QovGuestIndex(int index) {\n"
    "  return clamp(uint(index + qov_system_cbuffer.qov_vertex_base_index) & 0xFFFFFFu,\n"
    "               qov_system_cbuffer.qov_vertex_index_min,\n"
    "               qov_system_cbuffer.qov_vertex_index_max);\n"
    "}\n";

}  // namespace

// The vertex stage does no transformation: it hands one float per control point to the control
// stage at location 0. gl_VertexIndex carries the raw index value, which is byte-swapped first.
// With endian 1, 0x11223344 becomes 0x22114433; with endian 2 the halves are then exchanged too,
// giving 0x44332211. What remains is read either as the bits of an edge factor (adaptive) or as a
// guest index.
std::string BuildTessellationVertexShaderGlsl(bool adaptive) {
  std::string source = "#version 450\n" + BuildTessellationSystemConstantsBlock();
  // The index function reads qov_system_cbuffer, so it has to come after the block. Adaptive
  // source never calls it here because its values are factors, and the control stage computes the
  // index instead.
  if (!adaptive) {
    source += kGuestIndexFunction;
  }
  source +=
      "layout(location = 0) out float qov_out_value;\n"
      "void main() {\n"
      "  uint value = uint(gl_VertexIndex);\n"
      "  uint endian = qov_system_cbuffer.qov_vertex_index_endian;\n"
      "  if (endian >= 1u && endian <= 3u) {\n"
      "    value = ((value & 0x00FF00FFu) << 8u) | ((value >> 8u) & 0x00FF00FFu);\n"
      "  }\n"
      "  if (endian == 2u || endian == 3u) {\n"
      "    value = (value << 16u) | (value >> 16u);\n"
      "  }\n";
  // The swap must be finished before this point, as reinterpreting unswapped bits as a float would
  // give an unrelated number. A stored 3.0 becomes a factor of 4.0, then is held to the range in
  // the constants.
  if (adaptive) {
    // The guest stores each edge factor as a float less one.
    source +=
        "  qov_out_value = clamp(uintBitsToFloat(value) + 1.0,\n"
        "                        qov_system_cbuffer.qov_tessellation_factor_range_min,\n"
        "                        qov_system_cbuffer.qov_tessellation_factor_range_max);\n";
  } else {
    // The index travels as a float, which represents integers up to 0xFFFFFF exactly, so the
    // 24-bit mask loses nothing here. Index 2 with base -3 wraps to 0xFFFFFF and is then clamped
    // to the range's maximum.
    source += "  qov_out_value = float(QovGuestIndex(int(value)));\n";
  }
  source += "}\n";
  return source;
}

// Picks a body by mode and patch type, then wraps it in a common shell. An empty string means that
// the pair has no control shader, and GetTessellationControlShader turns that into a null module.
// The input patch size is not stated in the GLSL: it comes from GetTessellationPatchControlPoints,
// whose switch has to accept the same pairs as this one.
std::string BuildTessellationControlShaderGlsl(HostVertexShaderType host_vertex_shader_type,
                                               uint32_t tessellation_mode) {
  // This is the number of output vertices, which may differ from the number of input control
  // points: an adaptive quad patch reads four factors but outputs one vertex. Each path that
  // reaches the final format sets both this and body; the others return first.
  uint32_t output_size;
  const char* body;
  bool uses_patch_index = false;
  // Modes 0 and 1 give identical source, with every level set to the maximum factor from the
  // constants. Their cache keys still differ, so each mode gets a module of its own.
  if (tessellation_mode <= 1) {
    switch (host_vertex_shader_type) {
      // Three guest indices, already clamped by the vertex stage, fill x, y and z, while w keeps
      // the zero it was initialised with.
      case HostVertexShaderType::TriangleDomainControlPointIndexed:
        output_size = 3;
        body =
            "  indices.xyz = vec3(qov_input_value[0], qov_input_value[1], qov_input_value[2]);\n"
            "  float level = qov_system_cbuffer.qov_tessellation_factor_range_max;\n"
            "  gl_TessLevelOuter[0] = level;\n"
            "  gl_TessLevelOuter[1] = level;\n"
            "  gl_TessLevelOuter[2] = level;\n"
            "  gl_TessLevelInner[0] = level;\n";
        break;
      // A patch-indexed patch has a single control point whose value is the patch's own index, so
      // only x is meaningful.
      case HostVertexShaderType::TriangleDomainPatchIndexed:
        output_size = 1;
        body =
            "  indices.x = qov_input_value[0];\n"
            "  float level = qov_system_cbuffer.qov_tessellation_factor_range_max;\n"
            "  gl_TessLevelOuter[0] = level;\n"
            "  gl_TessLevelOuter[1] = level;\n"
            "  gl_TessLevelOuter[2] = level;\n"
            "  gl_TessLevelInner[0] = level;\n";
        break;
      // Four indices fill the whole vector. A quad domain has four outer and two inner levels,
      // where a triangle has three and one.
      case HostVertexShaderType::QuadDomainControlPointIndexed:
        output_size = 4;
        body =
            "  indices = vec4(qov_input_value[0], qov_input_value[1], qov_input_value[2],\n"
            "                 qov_input_value[3]);\n"
            "  float level = qov_system_cbuffer.qov_tessellation_factor_range_max;\n"
            "  gl_TessLevelOuter[0] = level;\n"
            "  gl_TessLevelOuter[1] = level;\n"
            "  gl_TessLevelOuter[2] = level;\n"
            "  gl_TessLevelOuter[3] = level;\n"
            "  gl_TessLevelInner[0] = level;\n"
            "  gl_TessLevelInner[1] = level;\n";
        break;
      case HostVertexShaderType::QuadDomainPatchIndexed:
        output_size = 1;
        body =
            "  indices.x = qov_input_value[0];\n"
            "  float level = qov_system_cbuffer.qov_tessellation_factor_range_max;\n"
            "  gl_TessLevelOuter[0] = level;\n"
            "  gl_TessLevelOuter[1] = level;\n"
            "  gl_TessLevelOuter[2] = level;\n"
            "  gl_TessLevelOuter[3] = level;\n"
            "  gl_TessLevelInner[0] = level;\n"
            "  gl_TessLevelInner[1] = level;\n";
        break;
      default:
        return {};
    }
  } else if (tessellation_mode == 2) {
    // Adaptive: the control points are the edge factors, and the patch is found by its number.
    uses_patch_index = true;
    // The results are per-patch outputs written by invocation 0, so further output vertices would
    // add nothing.
    output_size = 1;
    switch (host_vertex_shader_type) {
      // The outer levels are the input factors rotated by one place, and the inner level is their
      // minimum. Factors 2, 4, 8 give outer levels 4, 8, 2 and an inner level of 2.
      case HostVertexShaderType::TriangleDomainPatchIndexed:
        body =
            "  indices.x = float(QovGuestIndex(gl_PrimitiveID));\n"
            "  gl_TessLevelOuter[0] = qov_input_value[1];\n"
            "  gl_TessLevelOuter[1] = qov_input_value[2];\n"
            "  gl_TessLevelOuter[2] = qov_input_value[0];\n"
            "  gl_TessLevelInner[0] =\n"
            "      min(min(qov_input_value[2], qov_input_value[1]), qov_input_value[0]);\n";
        break;
      // Here the rotation goes the other way: factors 1, 2, 3, 4 give outer levels 4, 1, 2, 3.
      // Each inner level is the smaller of the two opposite edges that run in its direction: inner
      // 0 pairs outer 1 with outer 3 (giving 1), inner 1 pairs outer 0 with outer 2 (giving 2).
      // Changing the outer order means changing these pairs as well.
      case HostVertexShaderType::QuadDomainPatchIndexed:
        body =
            "  indices.x = float(QovGuestIndex(gl_PrimitiveID));\n"
            "  gl_TessLevelOuter[0] = qov_input_value[3];\n"
            "  gl_TessLevelOuter[1] = qov_input_value[0];\n"
            "  gl_TessLevelOuter[2] = qov_input_value[1];\n"
            "  gl_TessLevelOuter[3] = qov_input_value[2];\n"
            "  gl_TessLevelInner[0] = min(qov_input_value[2], qov_input_value[0]);\n"
            "  gl_TessLevelInner[1] = min(qov_input_value[1], qov_input_value[3]);\n";
        break;
      // Control-point-indexed patches have no adaptive form, because the control points already
      // carry the edge factors and leave no room for indices.
      default:
        return {};
    }
  } else {
    return {};
  }
  std::string source = "#version 450\n" + BuildTessellationSystemConstantsBlock();
  // Only the adaptive bodies call the function, passing gl_PrimitiveID, since their patches have
  // no index in the input. The base and clamp that the vertex stage applies to ordinary indices
  // are thus applied here.
  if (uses_patch_index) {
    source += kGuestIndexFunction;
  }
  // Every invocation writes its gl_Position, but only invocation 0 goes on to the body, so the
  // patch outputs have a single writer. The body must assign the tessellation levels and may fill
  // just some components of indices, the rest staying zero. It is passed as an argument, so braces
  // inside it would not need doubling.
  source += fmt::format(
      "layout(vertices = {}) out;\n"
      "layout(location = 0) in float qov_input_value[];\n"
      "layout(location = 0) patch out vec4 qov_out_patch_control_point_indices;\n"
      "void main() {{\n"
      "  gl_out[gl_InvocationID].gl_Position = vec4(0.0);\n"
      "  if (gl_InvocationID != 0) {{\n"
      "    return;\n"
      "  }}\n"
      "  vec4 indices = vec4(0.0);\n"
      "{}"
      "  qov_out_patch_control_point_indices = indices;\n"
      "}}\n",
      output_size, body);
  return source;
}

// Exact inverse of ToKey; a shift or width changed in one has to change in the other. Bits 16 and
// up are ignored. For example, 0x1041 decodes to type 1, 0x41 >> 2 = 16 interpolators and, from
// bit 12, a point size.
GeometryShaderKey GeometryShaderKey::FromKey(uint32_t key) {
  GeometryShaderKey fields;
  fields.type = key & 3;
  fields.interpolator_count = (key >> 2) & 31;
  fields.user_clip_plane_count = (key >> 7) & 7;
  fields.user_clip_plane_cull = (key >> 10) & 1;
  fields.vertex_kill_cull = (key >> 11) & 1;
  fields.has_point_size = (key >> 12) & 1;
  fields.has_point_coordinates = (key >> 13) & 1;
  fields.point_user_clip_mode = (key >> 14) & 3;
  return fields;
}

// The masks stop an oversized value from spilling into the next field, at the price of wrapping
// it: an interpolator count of 32 would be stored as 0. The key is also the lookup key of the
// module map, so anything that alters the generated code has to be part of it, apart from the
// device features.
uint32_t GeometryShaderKey::ToKey() const {
  return (type & 3) | ((interpolator_count & 31) << 2) | ((user_clip_plane_count & 7) << 7) |
         (uint32_t{user_clip_plane_cull} << 10) | (uint32_t{vertex_kill_cull} << 11) |
         (uint32_t{has_point_size} << 12) | (uint32_t{has_point_coordinates} << 13) |
         ((point_user_clip_mode & 3) << 14);
}

// Works in three stages: declare the input and output blocks to match the neighbouring stages,
// gather every reason to drop the primitive into one boolean (skip), and build a list of output
// vertices (strip) as SPIR-V ids. A single loop at the end emits the strip if skip is false. Each
// primitive type yields exactly four vertices, so only the middle part differs between them. Calls
// on the builder append instructions in order, so C++ statement order is shader order. Type 0
// returns an empty module.
std::vector<uint32_t> BuildGeometryShader(uint32_t key,
                                          const SpirvShaderTranslator::Features& features) {
  const GeometryShaderKey k = GeometryShaderKey::FromKey(key);
  if (!k.type) {
    return {};
  }
  const bool points = k.type == 1;
  // These counts have to agree with the input execution modes set at the end: one vertex for
  // points, three for triangles, four for lines with adjacency.
  const uint32_t input_count = k.type == 1 ? 1 : (k.type == 2 ? 3 : 4);
  // The key's five bits could hold up to 31, so the count is capped here. Everything below uses
  // the capped value, including the location that follows the interpolators.
  const uint32_t interpolator_count = std::min(k.interpolator_count, uint32_t{16});
  const uint32_t plane_count = k.user_clip_plane_count;
  // Planes either clip or cull, never both. With three planes and the cull flag set, there are no
  // clip distances and three cull distances; with the flag clear it is the reverse.
  const uint32_t clip_count = k.user_clip_plane_cull ? 0 : plane_count;
  // The vertex shader's cull distances, for every primitive type, so that the blocks of the two
  // stages match: the planes when they cull, then the vertex kill.
  const uint32_t plane_cull_count = k.user_clip_plane_cull ? plane_count : 0;
  // The vertex kill distance sits after the planes, at index plane_cull_count. Three culling
  // planes and a kill make four distances, the kill at index 3.
  const uint32_t cull_count = plane_cull_count + uint32_t{k.vertex_kill_cull};
  // Points clipped per corner against planes that cull test the corners, not the centre.
  const bool cull_corners = points && k.user_clip_plane_cull && k.point_user_clip_mode == 3;
  // Modes 2 and 3 have this bit set, and both compute clip distances per corner. It cannot be true
  // together with cull_corners, because clip_count is zero when the planes cull.
  const bool clip_corners = points && clip_count && (k.point_user_clip_mode & 2);
  // The system constants hold six planes.
  const uint32_t planes_in_constants = std::min(plane_count, uint32_t{6});

  SpirvBuilder b(features.spirv_version, 0, nullptr);
  b.setSource(spv::SourceLanguageUnknown, 0);
  b.addCapability(spv::CapabilityGeometry);
  if (clip_count) {
    b.addCapability(spv::CapabilityClipDistance);
  }
  if (cull_count) {
    b.addCapability(spv::CapabilityCullDistance);
  }
  const bool float_controls = features.signed_zero_inf_nan_preserve_float32 ||
                              features.denorm_flush_to_zero_float32 ||
                              features.rounding_mode_rte_float32;
  // Float controls became core in SPIR-V 1.4; an older module has to name the extension to use
  // those execution modes.
  if (features.spirv_version < 0x10400 && float_controls) {
    b.addExtension("SPV_KHR_float_controls");
  }
  b.import("GLSL.std.450");
  b.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);

  spv::Id type_bool = b.makeBoolType();
  spv::Id type_int = b.makeIntType(32);
  spv::Id type_float = b.makeFloatType(32);
  spv::Id type_float2 = b.makeVectorType(type_float, 2);
  spv::Id type_float3 = b.makeVectorType(type_float, 3);
  spv::Id type_float4 = b.makeVectorType(type_float, 4);
  auto int_constant = [&](int32_t value) { return b.makeIntConstant(value); };
  auto float_constant = [&](float value) { return b.makeFloatConstant(value); };
  auto array_of = [&](spv::Id element, uint32_t count) {
    return b.makeArrayType(element, b.makeUintConstant(count), 0);
  };
  // Collects the ids that the entry point must list. Any new input or output variable has to be
  // pushed here as well, or the module is invalid.
  std::vector<spv::Id> interface;

  // Inputs.
  std::vector<spv::Id> in_members = {type_float4};
  // Member positions depend on which arrays are present, with -1 for absent. Clip is member 1 when
  // it exists; cull is member 2 behind it, or member 1 alone. The two coexist when planes clip and
  // the vertex kill is on.
  int in_clip_member = -1, in_cull_member = -1;
  if (clip_count) {
    in_clip_member = int(in_members.size());
    in_members.push_back(array_of(type_float, clip_count));
  }
  if (cull_count) {
    in_cull_member = int(in_members.size());
    in_members.push_back(array_of(type_float, cull_count));
  }
  spv::Id type_in_per_vertex = b.makeStructType(in_members, "gl_PerVertex");
  b.addMemberName(type_in_per_vertex, 0, "gl_Position");
  b.addMemberDecoration(type_in_per_vertex, 0, spv::DecorationBuiltIn, spv::BuiltInPosition);
  if (in_clip_member >= 0) {
    b.addMemberName(type_in_per_vertex, in_clip_member, "gl_ClipDistance");
    b.addMemberDecoration(type_in_per_vertex, in_clip_member, spv::DecorationBuiltIn,
                          spv::BuiltInClipDistance);
  }
  if (in_cull_member >= 0) {
    b.addMemberName(type_in_per_vertex, in_cull_member, "gl_CullDistance");
    b.addMemberDecoration(type_in_per_vertex, in_cull_member, spv::DecorationBuiltIn,
                          spv::BuiltInCullDistance);
  }
  b.addDecoration(type_in_per_vertex, spv::DecorationBlock);
  spv::Id in_per_vertex = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                           array_of(type_in_per_vertex, input_count), "gl_in");
  interface.push_back(in_per_vertex);
  std::vector<spv::Id> in_interpolators, out_interpolators;
  // Interpolators take locations 0 to interpolator_count - 1 on both sides, without gaps. The
  // location after them is left for the point size on input and the point coordinates on output.
  for (uint32_t i = 0; i < interpolator_count; ++i) {
    spv::Id variable = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                        array_of(type_float4, input_count),
                                        ("qov_in_interpolator_" + std::to_string(i)).c_str());
    b.addDecoration(variable, spv::DecorationLocation, int(i));
    in_interpolators.push_back(variable);
    interface.push_back(variable);
  }
  spv::Id in_point_size = spv::NoResult;
  if (k.has_point_size) {
    in_point_size = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                     array_of(type_float, input_count), "qov_in_point_size");
    b.addDecoration(in_point_size, spv::DecorationLocation, int(interpolator_count));
    interface.push_back(in_point_size);
  }

  // Outputs.
  std::vector<spv::Id> out_members = {type_float4};
  // Cull distances are not passed on: this stage tests them itself and drops the primitive. That
  // leaves the clip distances as member 1 of the output block whatever the input block looks like.
  if (clip_count) {
    out_members.push_back(array_of(type_float, clip_count));
  }
  spv::Id type_out_per_vertex = b.makeStructType(out_members, "gl_PerVertex");
  b.addMemberName(type_out_per_vertex, 0, "gl_Position");
  b.addMemberDecoration(type_out_per_vertex, 0, spv::DecorationBuiltIn, spv::BuiltInPosition);
  if (clip_count) {
    b.addMemberName(type_out_per_vertex, 1, "gl_ClipDistance");
    b.addMemberDecoration(type_out_per_vertex, 1, spv::DecorationBuiltIn, spv::BuiltInClipDistance);
  }
  b.addDecoration(type_out_per_vertex, spv::DecorationBlock);
  spv::Id out_per_vertex =
      b.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_out_per_vertex, "");
  b.addDecoration(out_per_vertex, spv::DecorationInvariant);
  interface.push_back(out_per_vertex);
  for (uint32_t i = 0; i < interpolator_count; ++i) {
    spv::Id variable = b.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_float4,
                                        ("qov_out_interpolator_" + std::to_string(i)).c_str());
    b.addDecoration(variable, spv::DecorationLocation, int(i));
    b.addDecoration(variable, spv::DecorationInvariant);
    out_interpolators.push_back(variable);
    interface.push_back(variable);
  }
  spv::Id out_point_coordinates = spv::NoResult;
  // This uses the same location number as the point size input. The two do not clash, since inputs
  // and outputs are numbered separately.
  if (k.has_point_coordinates) {
    out_point_coordinates = b.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_float2,
                                             "qov_out_point_coordinates");
    b.addDecoration(out_point_coordinates, spv::DecorationLocation, int(interpolator_count));
    b.addDecoration(out_point_coordinates, spv::DecorationInvariant);
    interface.push_back(out_point_coordinates);
  }

  // The system constants that points read, in the order of their offsets.
  enum PointConstant : int {
    // The enumerators serve as member indices in load_constant, so their order has to match both
    // the type list of type_constants and the members array below.
    kUserClipPlanes,
    kNdcScale,
    kNdcOffset,
    kPointConstantDiameter,
    kPointScreenDiameterToNdcRadius,
  };
  spv::Id system_constants = spv::NoResult;
  if (points) {
    // The C++ layout is reproduced by hand: a stride of 16 for the vec4 planes, and an explicit
    // offset on each member. Fields of the structure that points don't need are simply left out,
    // as the offsets make gaps harmless.
    spv::Id type_planes = b.makeArrayTypeWithStride(type_float4, 6, 16);
    spv::Id type_constants = b.makeStructType(
        {type_planes, type_float3, type_float3, type_float2, type_float2}, "QovSystemConstants");
    const std::array<std::pair<const char*, size_t>, 5> members = {{
        {"user_clip_planes", offsetof(QovSystemConstants, user_clip_planes)},
        {"ndc_scale", offsetof(QovSystemConstants, ndc_scale)},
        {"ndc_offset", offsetof(QovSystemConstants, ndc_offset)},
        {"point_constant_diameter", offsetof(QovSystemConstants, point_constant_diameter)},
        {"point_screen_diameter_to_ndc_radius",
         offsetof(QovSystemConstants, point_screen_diameter_to_ndc_radius)},
    }};
    for (uint32_t i = 0; i < members.size(); ++i) {
      b.addMemberName(type_constants, i, members[i].first);
      b.addMemberDecoration(type_constants, i, spv::DecorationOffset, int(members[i].second));
    }
    b.addDecoration(type_constants, spv::DecorationBlock);
    system_constants = b.createVariable(spv::NoPrecision, spv::StorageClassUniform, type_constants,
                                        "qov_uniform_system_constants");
    b.addDecoration(system_constants, spv::DecorationDescriptorSet, 1);
    b.addDecoration(system_constants, spv::DecorationBinding, 0);
    // From SPIR-V 1.4 the entry point lists every global variable it uses; before that the list
    // may hold only inputs and outputs, so adding the uniform block there would be invalid.
    if (features.spirv_version >= 0x10400) {
      interface.push_back(system_constants);
    }
  }

  spv::Function* main = b.makeEntryPoint("main");

  // The vertex index goes first because each input is an array over the primitive's vertices. It
  // may be a constant or a value computed in the shader, which the rectangle path relies on. The
  // member list is taken by value, so the insertion doesn't touch the caller's.
  auto load_input = [&](spv::Id variable, spv::Id vertex, std::vector<spv::Id> members) {
    members.insert(members.begin(), vertex);
    return b.createLoad(b.createAccessChain(spv::StorageClassInput, variable, members),
                        spv::NoPrecision);
  };
  auto position_of = [&](spv::Id vertex) {
    return load_input(in_per_vertex, vertex, {int_constant(0)});
  };
  auto clip_distance_of = [&](spv::Id vertex, uint32_t i) {
    return load_input(in_per_vertex, vertex, {int_constant(in_clip_member), int_constant(int(i))});
  };
  auto load_constant = [&](PointConstant member, std::vector<spv::Id> indices = {}) {
    indices.insert(indices.begin(), int_constant(member));
    return b.createLoad(b.createAccessChain(spv::StorageClassUniform, system_constants, indices),
                        spv::NoPrecision);
  };
  // A null id stands for "nothing accumulated yet", so a loop can start from NoResult and the
  // first term is returned unchanged, with no need for a constant true. bool_or follows the same
  // convention.
  auto bool_and = [&](spv::Id x, spv::Id y) {
    return x ? b.createBinOp(spv::OpLogicalAnd, type_bool, x, y) : y;
  };
  auto bool_or = [&](spv::Id x, spv::Id y) {
    return x ? b.createBinOp(spv::OpLogicalOr, type_bool, x, y) : y;
  };
  std::vector<spv::Id> vertices;
  for (uint32_t i = 0; i < input_count; ++i) {
    vertices.push_back(int_constant(int(i)));
  }

  // A primitive with a NaN in any position draws nothing.
  spv::Id skip = spv::NoResult;
  std::vector<spv::Id> positions;
  // Positions are loaded once here and reused by the rectangle and point paths. There is at least
  // one vertex, so skip holds a real id from here on and can be negated at the end.
  for (spv::Id vertex : vertices) {
    positions.push_back(position_of(vertex));
    skip = bool_or(
        skip, b.createUnaryOp(
                  spv::OpAny, type_bool,
                  b.createUnaryOp(spv::OpIsNan, b.makeVectorType(type_bool, 4), positions.back())));
  }
  // Culled when every vertex is outside one cull distance.
  for (uint32_t i = cull_corners ? plane_cull_count : 0; i < cull_count; ++i) {
    // The comparison is strict and ordered, so a distance of zero or NaN counts as inside. A
    // rectangle with distances -1, -2 and 0 is kept; with -1, -2 and -3 it is dropped. When
    // corners are tested instead, the loop starts past the plane distances and covers just the
    // vertex kill.
    spv::Id all_outside = spv::NoResult;
    for (spv::Id vertex : vertices) {
      spv::Id distance =
          load_input(in_per_vertex, vertex, {int_constant(in_cull_member), int_constant(int(i))});
      all_outside = bool_and(all_outside, b.createBinOp(spv::OpFOrdLessThan, type_bool, distance,
                                                        float_constant(0.0f)));
    }
    skip = bool_or(skip, all_outside);
  }

  // A vertex of the output: its position, the interpolators and clip distances of an input
  // vertex (or values given in their place), and the point coordinates.
  struct OutputVertex {
    spv::Id position;
    std::vector<spv::Id> interpolators;
    std::vector<spv::Id> clip_distances;
    spv::Id point_coordinates = spv::NoResult;
  };
  // Each call emits fresh loads, and the point coordinates are left unset. Both lists get exactly
  // interpolator_count and clip_count entries, which the emission loop depends on.
  auto input_vertex = [&](spv::Id vertex) {
    OutputVertex output;
    output.position = position_of(vertex);
    for (spv::Id variable : in_interpolators) {
      output.interpolators.push_back(load_input(variable, vertex, {}));
    }
    for (uint32_t i = 0; i < clip_count; ++i) {
      output.clip_distances.push_back(clip_distance_of(vertex, i));
    }
    return output;
  };
  spv::Id zero_coordinates =
      b.makeCompositeConstant(type_float2, {float_constant(0.0f), float_constant(0.0f)});
  std::vector<OutputVertex> strip;

  // Quad vertices run around the perimeter, whereas a strip zigzags. In the order 0, 1, 3, 2 its
  // triangles are 0-1-3 and 1-3-2, which cover the quad; in plain order they would overlap and
  // leave a part uncovered.
  if (k.type == 3) {
    // A quad list's four vertices as one strip.
    for (int i : {0, 1, 3, 2}) {
      strip.push_back(input_vertex(vertices[i]));
    }
  } else if (k.type == 2) {
    // A rectangle's corner is the vertex facing its longest edge (the diagonal); the strip runs
    // from it through the other two, and the fourth vertex completes the parallelogram.
    auto edge_length_squared = [&](uint32_t from, uint32_t to) {
      // Only x and y take part. The NoContraction decorations forbid fusing the multiply and add
      // steps, so lengths aren't rounded differently depending on how a driver combines them.
      spv::Id edge = b.createNoContractionBinOp(
          spv::OpFSub, type_float2,
          b.createRvalueSwizzle(spv::NoPrecision, type_float2, positions[to], {0, 1}),
          b.createRvalueSwizzle(spv::NoPrecision, type_float2, positions[from], {0, 1}));
      spv::Id product = b.createBinOp(spv::OpDot, type_float, edge, edge);
      b.addDecoration(product, spv::DecorationNoContraction);
      return product;
    };
    // Length i belongs to the edge opposite vertex i. With vertices (0,0), (4,0), (0,3) the
    // squared lengths are 25, 9 and 16, so vertex 0 is the corner.
    spv::Id length_0 = edge_length_squared(1, 2);
    spv::Id length_1 = edge_length_squared(0, 2);
    spv::Id length_2 = edge_length_squared(0, 1);
    auto greater = [&](spv::Id x, spv::Id y) {
      return b.createBinOp(spv::OpFOrdGreaterThan, type_bool, x, y);
    };
    auto select = [&](spv::Id condition, int x, int y) {
      return b.createTriOp(spv::OpSelect, type_int, condition, int_constant(x), int_constant(y));
    };
    // Ties fall through to a later vertex: vertex 0 is chosen only when its edge is strictly
    // longer than both others, and three equal lengths choose vertex 2. corner_1 compares just two
    // lengths because it matters only once vertex 0 is ruled out.
    spv::Id corner_0 = bool_and(greater(length_0, length_1), greater(length_0, length_2));
    spv::Id corner_1 = greater(length_1, length_2);
    spv::Id corner =
        b.createTriOp(spv::OpSelect, type_int, corner_0, int_constant(0), select(corner_1, 1, 2));
    // The next and last vertices follow the corner in cyclic order: 0-1-2, 1-2-0 or 2-0-1. A
    // rotation keeps the winding of the input triangle, so facing is unaffected by which corner is
    // found.
    spv::Id next =
        b.createTriOp(spv::OpSelect, type_int, corner_0, int_constant(1), select(corner_1, 2, 0));
    spv::Id last =
        b.createTriOp(spv::OpSelect, type_int, corner_0, int_constant(2), select(corner_1, 0, 1));
    strip.push_back(input_vertex(corner));
    strip.push_back(input_vertex(next));
    strip.push_back(input_vertex(last));
    // Computes next - corner + last. In the example above that is (4,0) - (0,0) + (0,3) = (4,3).
    // Applying the same formula to position, interpolators and clip distances keeps them all
    // linear over the rectangle; anything added to OutputVertex needs it too.
    auto complete = [&](spv::Id type, spv::Id at_corner, spv::Id at_next, spv::Id at_last) {
      return b.createNoContractionBinOp(
          spv::OpFAdd, type, b.createNoContractionBinOp(spv::OpFSub, type, at_next, at_corner),
          at_last);
    };
    OutputVertex fourth;
    fourth.position =
        complete(type_float4, strip[0].position, strip[1].position, strip[2].position);
    for (uint32_t i = 0; i < interpolator_count; ++i) {
      fourth.interpolators.push_back(complete(type_float4, strip[0].interpolators[i],
                                              strip[1].interpolators[i],
                                              strip[2].interpolators[i]));
    }
    for (uint32_t i = 0; i < clip_count; ++i) {
      fourth.clip_distances.push_back(complete(type_float, strip[0].clip_distances[i],
                                               strip[1].clip_distances[i],
                                               strip[2].clip_distances[i]));
    }
    strip.push_back(fourth);
  } else {
    // A point as a square (a rectangle with a diameter per axis) around its position.
    spv::Id diameter = load_constant(kPointConstantDiameter);
    // A single exported size replaces both axes. The ordered comparison is false for NaN, so that
    // keeps the constant diameter as well, while a size of zero is accepted here and then dropped
    // by the test below.
    if (in_point_size) {
      // A negative size exported keeps the constant diameter.
      spv::Id size = load_input(in_point_size, vertices[0], {});
      diameter = b.createTriOp(spv::OpSelect, type_float2,
                               b.smearScalar(spv::NoPrecision,
                                             b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool,
                                                           size, float_constant(0.0f)),
                                             b.makeVectorType(type_bool, 2)),
                               b.smearScalar(spv::NoPrecision, size, type_float2), diameter);
    }
    // Both axes have to be above zero. Ordered comparison also makes a NaN diameter fail, so such
    // a point is skipped.
    spv::Id positive = b.createUnaryOp(
        spv::OpAll, type_bool,
        b.createBinOp(
            spv::OpFOrdGreaterThan, b.makeVectorType(type_bool, 2), diameter,
            b.makeCompositeConstant(type_float2, {float_constant(0.0f), float_constant(0.0f)})));
    skip = bool_or(skip, b.createUnaryOp(spv::OpLogicalNot, type_bool, positive));
    spv::Id position = positions[0];
    spv::Id w = b.createCompositeExtract(position, type_float, 3);
    // The multiplication by w cancels the later perspective division, keeping the point's size on
    // screen independent of depth. With a diameter of 8, a factor of 0.01 and w = 2, the radius is
    // 0.16 in clip space and 0.08 after division.
    spv::Id radius = b.createNoContractionBinOp(
        spv::OpVectorTimesScalar, type_float2,
        b.createNoContractionBinOp(spv::OpFMul, type_float2, diameter,
                                   load_constant(kPointScreenDiameterToNdcRadius)),
        w);
    spv::Id x = b.createCompositeExtract(position, type_float, 0);
    spv::Id y = b.createCompositeExtract(position, type_float, 1);
    spv::Id z = b.createCompositeExtract(position, type_float, 2);
    spv::Id rx = b.createCompositeExtract(radius, type_float, 0);
    spv::Id ry = b.createCompositeExtract(radius, type_float, 1);
    // Index 0 is the lower bound and 1 the upper. A corner number picks x with its high bit and y
    // with its low bit, so corners 0 to 3 are (-,-), (-,+), (+,-), (+,+), which is already strip
    // order.
    std::array<spv::Id, 2> corner_x = {b.createNoContractionBinOp(spv::OpFSub, type_float, x, rx),
                                       b.createNoContractionBinOp(spv::OpFAdd, type_float, x, rx)};
    std::array<spv::Id, 2> corner_y = {b.createNoContractionBinOp(spv::OpFSub, type_float, y, ry),
                                       b.createNoContractionBinOp(spv::OpFAdd, type_float, y, ry)};
    // The corners in the guest's clip space, for the user clip planes.
    std::array<spv::Id, 4> guest_corners{};
    // Undoes the host transform, host = guest * scale + offset * w, since the planes are given in
    // guest space. For x = 3, offset 0.5, w = 2 and scale 2, the guest x is (3 - 1) / 2 = 1. The
    // array stays null otherwise, so plane_distance may be called only under one of these two
    // flags.
    if (cull_corners || clip_corners) {
      spv::Id ndc_scale = load_constant(kNdcScale);
      spv::Id ndc_offset_w = b.createNoContractionBinOp(spv::OpVectorTimesScalar, type_float3,
                                                        load_constant(kNdcOffset), w);
      for (uint32_t corner = 0; corner < 4; ++corner) {
        spv::Id corner_xyz = b.createCompositeConstruct(
            type_float3, {corner_x[corner >> 1], corner_y[corner & 1], z});
        spv::Id guest = b.createNoContractionBinOp(
            spv::OpFDiv, type_float3,
            b.createNoContractionBinOp(spv::OpFSub, type_float3, corner_xyz, ndc_offset_w),
            ndc_scale);
        guest_corners[corner] = b.createCompositeConstruct(
            type_float4, {b.createCompositeExtract(guest, type_float, 0),
                          b.createCompositeExtract(guest, type_float, 1),
                          b.createCompositeExtract(guest, type_float, 2), w});
      }
    }
    auto plane_distance = [&](uint32_t corner, uint32_t plane) {
      return b.createBinOp(spv::OpDot, type_float, guest_corners[corner],
                           load_constant(kUserClipPlanes, {int_constant(int(plane))}));
    };
    // Repeats the earlier all-outside test on the four corners, so a point whose centre is outside
    // a plane survives while any corner is still inside. The loop is bounded by the planes the
    // constants hold, as the key's count can reach 7.
    if (cull_corners) {
      for (uint32_t plane = 0; plane < planes_in_constants; ++plane) {
        spv::Id all_outside = spv::NoResult;
        for (uint32_t corner = 0; corner < 4; ++corner) {
          all_outside = bool_and(
              all_outside, b.createBinOp(spv::OpFOrdLessThan, type_bool,
                                         plane_distance(corner, plane), float_constant(0.0f)));
        }
        skip = bool_or(skip, all_outside);
      }
    }
    OutputVertex centre = input_vertex(vertices[0]);
    for (uint32_t corner = 0; corner < 4; ++corner) {
      // Every corner starts as a copy of the centre, so interpolators are flat across the point,
      // and so are clip distances unless the next step replaces them.
      OutputVertex output = centre;
      output.position = b.createCompositeConstruct(
          type_float4, {corner_x[corner >> 1], corner_y[corner & 1], z, w});
      if (clip_corners) {
        for (uint32_t plane = 0; plane < planes_in_constants; ++plane) {
          output.clip_distances[plane] = plane_distance(corner, plane);
        }
      }
      // The coordinates come from the same corner bits as the position, so they run from 0 to 1
      // with x and y: corner 2 gets (1, 0).
      if (out_point_coordinates) {
        output.point_coordinates = b.makeCompositeConstant(
            type_float2, {float_constant(float(corner >> 1)), float_constant(float(corner & 1))});
      }
      strip.push_back(output);
    }
  }

  // The strip, unless the primitive is dropped.
  SpirvBuilder::IfBuilder if_drawn(b.createUnaryOp(spv::OpLogicalNot, type_bool, skip),
                                   spv::SelectionControlMaskNone, b);
  // Output variables become undefined after OpEmitVertex, so every output is stored again for each
  // vertex, even when its value hasn't changed.
  for (const OutputVertex& output : strip) {
    b.createStore(output.position,
                  b.createAccessChain(spv::StorageClassOutput, out_per_vertex, {int_constant(0)}));
    for (uint32_t i = 0; i < clip_count; ++i) {
      b.createStore(output.clip_distances[i],
                    b.createAccessChain(spv::StorageClassOutput, out_per_vertex,
                                        {int_constant(1), int_constant(int(i))}));
    }
    for (uint32_t i = 0; i < interpolator_count; ++i) {
      b.createStore(output.interpolators[i], out_interpolators[i]);
    }
    // The key can ask for point coordinates with a rectangle or quad, whose vertices have none.
    // The output is declared in that case, so zeros are written to keep it defined.
    if (out_point_coordinates) {
      b.createStore(output.point_coordinates ? output.point_coordinates : zero_coordinates,
                    out_point_coordinates);
    }
    b.createNoResultOp(spv::OpEmitVertex);
  }
  b.createNoResultOp(spv::OpEndPrimitive);
  if_drawn.makeEndIf();
  b.makeReturn(false);
  b.leaveFunction();

  // Lines with adjacency is used for quad lists because it is the input kind that delivers four
  // vertices per primitive; nothing here treats them as lines.
  b.addExecutionMode(main, k.type == 1   ? spv::ExecutionModeInputPoints
                           : k.type == 2 ? spv::ExecutionModeTriangles
                                         : spv::ExecutionModeInputLinesAdjacency);
  b.addExecutionMode(main, spv::ExecutionModeInvocations, 1);
  b.addExecutionMode(main, spv::ExecutionModeOutputTriangleStrip);
  // Four is the length of the strip on all three paths. A path that emitted more vertices would
  // have to raise this limit.
  b.addExecutionMode(main, spv::ExecutionModeOutputVertices, 4);
  // Each float control needs its capability and its execution mode together. The 32 is the float
  // width that the mode applies to, the only one used in this shader.
  if (features.signed_zero_inf_nan_preserve_float32) {
    b.addCapability(spv::CapabilitySignedZeroInfNanPreserve);
    b.addExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve, 32);
  }
  if (features.denorm_flush_to_zero_float32) {
    b.addCapability(spv::CapabilityDenormFlushToZero);
    b.addExecutionMode(main, spv::ExecutionModeDenormFlushToZero, 32);
  }
  if (features.rounding_mode_rte_float32) {
    b.addCapability(spv::CapabilityRoundingModeRTE);
    b.addExecutionMode(main, spv::ExecutionModeRoundingModeRTE, 32);
  }
  spv::Instruction* entry_point = b.addEntryPoint(spv::ExecutionModelGeometry, main, "main");
  for (spv::Id id : interface) {
    entry_point->addIdOperand(id);
  }

  std::vector<unsigned int> module;
  b.dump(module);
  return std::vector<uint32_t>(module.begin(), module.end());
}

// The cache's side: each module made on first request and kept, a failure as null.

size_t VulkanPipelineCache::Fnv1a32Hasher::operator()(uint32_t key) const {
  // FNV-1a 64 over the key's four bytes, lowest first.
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t i = 0; i < 4; ++i) {
    hash = (hash ^ ((key >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  }
  return size_t(hash);
}

// Gives the input patch size for the pipeline, and 0 for a pair that cannot be drawn. It has to
// cover the elements that the control shader reads from qov_input_value: the adaptive quad body,
// for instance, reads element 3 and so needs four points.
uint32_t VulkanPipelineCache::GetTessellationPatchControlPoints(
    HostVertexShaderType host_vertex_shader_type, uint32_t tessellation_mode) {
  if (tessellation_mode <= 1) {
    switch (host_vertex_shader_type) {
      case HostVertexShaderType::TriangleDomainControlPointIndexed:
        return 3;
      case HostVertexShaderType::TriangleDomainPatchIndexed:
        return 1;
      case HostVertexShaderType::QuadDomainControlPointIndexed:
        return 4;
      case HostVertexShaderType::QuadDomainPatchIndexed:
        return 1;
      default:
        return 0;
    }
  }
  if (tessellation_mode == 2) {
    // Adaptive: one edge factor per control point.
    switch (host_vertex_shader_type) {
      case HostVertexShaderType::TriangleDomainPatchIndexed:
        return 3;
      case HostVertexShaderType::QuadDomainPatchIndexed:
        return 4;
      default:
        return 0;
    }
  }
  return 0;
}

// Two slots suffice, since the source depends on nothing but the adaptive flag. The made flag is
// needed beside the module because a null module alone could mean either "not tried" or "failed".
VkShaderModule VulkanPipelineCache::GetTessellationVertexShader(bool adaptive) {
  TessellationVertexShader& shader = tessellation_vertex_shaders_[adaptive ? 1 : 0];
  if (shader.made) {
    return shader.module;
  }
  // Marked before compiling, so that a failure is final.
  shader.made = true;
  const char* kind = adaptive ? "adaptive" : "indexed";
  std::vector<uint32_t> spirv;
  std::string error;
  if (!CompileGlslToSpirv(VK_SHADER_STAGE_VERTEX_BIT,
                          BuildTessellationVertexShaderGlsl(adaptive).c_str(), spirv, error)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: Failed to compile tessellation {} vertex shader: {}", kind,
                  error);
    return VK_NULL_HANDLE;
  }
  // The size is passed in bytes, while the vector counts 32-bit words.
  shader.module = ui::vulkan::util::CreateShaderModule(command_processor_.GetVulkanDevice(),
                                                       spirv.data(), spirv.size() * 4);
  if (!shader.module) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: Failed to create tessellation {} vertex shader module",
                  kind);
  }
  return shader.module;
}

// Returns null both for a pair without a control shader and for a failed build; either way the
// entry stays in the map, so later calls neither compile nor log again.
VkShaderModule VulkanPipelineCache::GetTessellationControlShader(
    HostVertexShaderType host_vertex_shader_type, uint32_t tessellation_mode) {
  // The type occupies the low four bits, so its values have to stay below 16 or they would mix
  // with the mode.
  const uint32_t key = (tessellation_mode << 4) | uint32_t(host_vertex_shader_type);
  auto it = tessellation_control_shaders_.find(key);
  if (it != tessellation_control_shaders_.end()) {
    return it->second;
  }
  // The map creates a null entry here, ahead of any step that may fail, and each early return
  // leaves it so. The reference stays valid because nothing else is inserted before the function
  // returns.
  VkShaderModule& module = tessellation_control_shaders_[key];
  const std::string source =
      BuildTessellationControlShaderGlsl(host_vertex_shader_type, tessellation_mode);
  // An unsupported pair is an expected outcome, so it is remembered as null without an error in
  // the log.
  if (source.empty()) {
    return module;
  }
  std::vector<uint32_t> spirv;
  std::string error;
  if (!CompileGlslToSpirv(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, source.c_str(), spirv, error)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: Failed to compile tessellation control shader 0x{:08X}: {}",
                  key, error);
    return module;
  }
  module = ui::vulkan::util::CreateShaderModule(command_processor_.GetVulkanDevice(), spirv.data(),
                                                spirv.size() * 4);
  if (!module) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: Failed to create tessellation control shader module "
                  "0x{:08X}",
                  key);
  }
  return module;
}

// Reduces the draw's state to the bits that shape the geometry shader, so that draws differing
// elsewhere share one module. False means no geometry shader is needed, and key_out is then left
// untouched, so callers have to check the result before using the key.
bool VulkanPipelineCache::ComputeGeometryShaderKey(uint32_t geometry_type,
                                                   uint64_t vertex_modification,
                                                   uint64_t pixel_modification, uint32_t& key_out) {
  const VertexShaderModification vertex(vertex_modification);
  const HostVertexShaderType host_type = vertex.host_vertex_shader_type();
  // The mask matches the two bits that the key keeps for the type. The two host types tested next
  // already turn the primitive into a triangle strip in the vertex stage, so expanding it again
  // here would be wrong.
  geometry_type &= 3;
  if (!geometry_type || host_type == HostVertexShaderType::PointListAsTriangleStrip ||
      host_type == HostVertexShaderType::RectangleListAsTriangleStrip) {
    return false;
  }
  GeometryShaderKey key;
  key.type = geometry_type;
  // Only the number of interpolators is kept, not which ones: mask 0b1011 gives 3, matching
  // locations 0 to 2 in the generated shader.
  key.interpolator_count = uint32_t(std::popcount(vertex.interpolator_mask()));
  key.user_clip_plane_count = vertex.user_clip_plane_count();
  key.user_clip_plane_cull = vertex.user_clip_plane_cull();
  key.vertex_kill_cull = vertex.vertex_kill_and();
  key.has_point_size = vertex.output_point_parameters();
  // This is the one bit taken from the pixel shader's modification; the rest of the key describes
  // the vertex shader's outputs.
  key.has_point_coordinates = PixelShaderModification(pixel_modification).param_gen_point();
  key.point_user_clip_mode = vertex.point_user_clip_mode();
  key_out = key.ToKey();
  return true;
}

// Expects a key from ComputeGeometryShaderKey. A key of type 0 yields no code and is reported and
// kept as a failure, unlike an unsupported tessellation pair.
VkShaderModule VulkanPipelineCache::GetGeometryShader(uint32_t key) {
  auto it = geometry_shaders_.find(key);
  if (it != geometry_shaders_.end()) {
    return it->second;
  }
  // As with the control shaders, the null entry goes in first, so a failed key is found on the
  // next call and not built again.
  VkShaderModule& module = geometry_shaders_[key];
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const std::vector<uint32_t> spirv =
      BuildGeometryShader(key, SpirvShaderTranslator::Features(device));
  if (!spirv.empty()) {
    module = ui::vulkan::util::CreateShaderModule(device, spirv.data(), spirv.size() * 4);
  }
  if (!module) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: Failed to create the primitive type geometry shader "
                  "0x{:08X}",
                  key);
  }
  return module;
}

}  // namespace qov::graphics::vulkan

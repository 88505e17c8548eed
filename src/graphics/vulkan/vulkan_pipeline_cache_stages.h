#pragma once

// The host stages that guest shaders lack, as the pipeline cache generates them: the tessellation
// vertex and control shaders as GLSL text (compiled at run time), and the geometry shaders that
// expand points, rectangle lists and quad lists, written directly as SPIR-V. These functions need
// no device; the cache makes and keeps the modules (vulkan_pipeline_cache_stages.cc).

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/host_vertex_shader_type.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics::vulkan {

// The members of the system constants that the tessellation shaders read, one per line at its
// byte offset, as the std140 uniform block `QovSystemConstants` at set 1, binding 0, instance
// `qov_system_cbuffer`.
std::string BuildTessellationSystemConstantsBlock();

// The vertex stage in front of the tessellation control shader: the host index with the guest
// index byte order undone, as a control point or patch index (indexed) or as an adaptive
// tessellation factor (the index's bits are the guest's float, plus 1, clamped to the factor
// range).
std::string BuildTessellationVertexShaderGlsl(bool adaptive);

// The tessellation control shader of a host vertex shader type and a tessellation mode, or empty
// when the pair has none.
std::string BuildTessellationControlShaderGlsl(HostVertexShaderType host_vertex_shader_type,
                                               uint32_t tessellation_mode);

// The fields of a 16-bit geometry shader key.
struct GeometryShaderKey {
  // 1 points, 2 rectangle list, 3 quad list (0: no geometry shader).
  uint32_t type;
  uint32_t interpolator_count;
  uint32_t user_clip_plane_count;
  bool user_clip_plane_cull;
  bool vertex_kill_cull;
  bool has_point_size;
  bool has_point_coordinates;
  uint32_t point_user_clip_mode;

  static GeometryShaderKey FromKey(uint32_t key);
  uint32_t ToKey() const;
};

// The geometry shader of `key` for a device's SPIR-V version and float controls; empty for a key
// of type 0.
std::vector<uint32_t> BuildGeometryShader(uint32_t key,
                                          const SpirvShaderTranslator::Features& features);

}  // namespace qov::graphics::vulkan

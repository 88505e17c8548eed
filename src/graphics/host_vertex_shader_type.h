#pragma once

// How the guest vertex shader runs on the host: which host stage it becomes and what its input
// holds. Chosen per draw by the primitive processor and part of the vertex shader's modification
// key (4 bits).

#include <cstdint>

namespace qov::graphics {

enum class HostVertexShaderType : uint32_t {
  // A host vertex shader, one invocation per guest vertex.
  Vertex = 0,
  // Tessellation evaluation shaders over isolines, triangles and quads; the patch input holds the
  // control point indices or the patch index.
  LineDomainControlPointIndexed = 1,
  LineDomainPatchIndexed = 2,
  TriangleDomainControlPointIndexed = 3,
  TriangleDomainPatchIndexed = 4,
  QuadDomainControlPointIndexed = 5,
  QuadDomainPatchIndexed = 6,
  // 7 is requested by nobody; a translator treats it like Vertex.
  // A compute shader that runs the vertex shader only for its memory exports, one invocation per
  // guest vertex.
  MemExportCompute = 8,
  // A vertex shader run four times per guest point, expanding it to a quad without a geometry
  // shader.
  PointListAsTriangleStrip = 9,
  // A vertex shader that expands a guest rectangle (three vertices) to four host vertices without
  // a geometry shader.
  RectangleListAsTriangleStrip = 10,
};

// The tessellation evaluation types (1 to 6).
constexpr bool IsHostVertexShaderTypeDomain(HostVertexShaderType type) {
  return type >= HostVertexShaderType::LineDomainControlPointIndexed &&
         type <= HostVertexShaderType::QuadDomainPatchIndexed;
}

}  // namespace qov::graphics

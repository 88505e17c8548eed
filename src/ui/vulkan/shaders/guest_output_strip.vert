#version 450

// The guest output's rectangle as a 4-vertex triangle strip, without vertex buffers: vertex v is
// the corner (v & 1, (v >> 1) & 1) of the rectangle at `offset` with `size`, both in normalized
// device coordinates.

layout(push_constant) uniform PushConstants {
  layout(offset = 0) vec2 offset;
  layout(offset = 8) vec2 size;
} push_constants;

void main() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float((gl_VertexIndex >> 1) & 1));
  gl_Position = vec4(push_constants.offset + corner * push_constants.size, 0.0, 1.0);
}

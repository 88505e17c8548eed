#version 450

// The overlay's vertices: positions in the drawer's coordinate space (origin top left, y down)
// scaled by 1 / its size into normalized device coordinates; texture coordinate and colour are
// passed on.

layout(push_constant) uniform PushConstants {
  layout(offset = 0) vec2 coordinate_space_size_inv;
} push_constants;

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_texcoord;
layout(location = 2) in vec4 in_color;

layout(location = 0) out vec2 out_texcoord;
layout(location = 1) out vec4 out_color;

void main() {
  gl_Position =
      vec4(in_position * push_constants.coordinate_space_size_inv * 2.0 - 1.0, 0.0, 1.0);
  out_texcoord = in_texcoord;
  out_color = in_color;
}

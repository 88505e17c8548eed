#version 450

// The guest output scaled to its output rectangle through the linear clamp-to-edge sampler.
// `output_offset` is the rectangle's top-left pixel in the render target (negative where the
// overscan is cut off), `output_size_inv` one over its width and height.

layout(push_constant) uniform PushConstants {
  layout(offset = 16) ivec2 output_offset;
  layout(offset = 24) vec2 output_size_inv;
} push_constants;

layout(set = 0, binding = 0) uniform sampler2D guest_output;

layout(location = 0) out vec4 color;

void main() {
  uvec2 position = uvec2(ivec2(gl_FragCoord.xy) - push_constants.output_offset);
  vec2 coordinates = (vec2(position) + 0.5) * push_constants.output_size_inv;
  color = vec4(textureLod(guest_output, coordinates, 0.0).rgb, 1.0);
}

#version 450

// The guest output scaled to its output rectangle through the linear clamp-to-edge sampler.
// `output_offset` is the rectangle's top-left pixel in the render target (negative where the
// overscan is cut off), `output_size_inv` one over its width and height.

layout(push_constant) uniform PushConstants {
  layout(offset = 16) ivec2 output_offset;
  layout(offset = 24) vec2 output_size_inv;
} push_constants;

// The image and the immutable linear clamp-to-edge sampler of the presenter's descriptor set.
layout(set = 0, binding = 0) uniform texture2D guest_output;
layout(set = 0, binding = 1) uniform sampler guest_output_sampler;

layout(location = 0) out vec4 color;

void main() {
  uvec2 position = uvec2(ivec2(gl_FragCoord.xy) - push_constants.output_offset);
  vec2 coordinates = (vec2(position) + 0.5) * push_constants.output_size_inv;
  vec3 rgb = textureLod(sampler2D(guest_output, guest_output_sampler), coordinates, 0.0).rgb;
  color = vec4(rgb, 1.0);
}

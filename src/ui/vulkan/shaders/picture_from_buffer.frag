#version 450

// Each pixel of the render target from a buffer of RGBA8 pixels (red in the lowest byte), rows
// `width` pixels long, top row first.

layout(push_constant) uniform PushConstants {
  uint width;
} push_constants;

layout(set = 0, binding = 0, std430) readonly buffer Pixels {
  uint pixels[];
};

layout(location = 0) out vec4 color;

void main() {
  uvec2 position = uvec2(gl_FragCoord.xy);
  color = unpackUnorm4x8(pixels[position.y * push_constants.width + position.x]);
}

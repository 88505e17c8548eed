#version 450
// Copies every sample of a multisampled image, one invocation per pixel, to a buffer of float4:
// element (y * width + x) * samples + s. A resolve would mix the samples.

layout(local_size_x = 1, local_size_y = 1) in;

layout(set = 0, binding = 0) uniform sampler2DMS source;
layout(set = 0, binding = 1, std430) writeonly buffer Samples {
  vec4 samples[];
} destination;

layout(push_constant) uniform Size {
  uint width;
  uint sample_count;
} size;

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  uint first = (uint(pixel.y) * size.width + uint(pixel.x)) * size.sample_count;
  for (uint s = 0u; s < size.sample_count; ++s) {
    destination.samples[first + s] = texelFetch(source, pixel, int(s));
  }
}

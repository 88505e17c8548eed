#version 450
// A fixed vertex stage fed from guest memory: vertex i reads five float4 at guest byte address
// 0xF00000 + 80 * i (its position, then four interpolators for locations 0-3), so that a test
// places any primitive for a translated pixel shader by writing words.

layout(set = 0, binding = 0, std430) readonly buffer SharedMemory {
  uint words[];
} shared_memory[4];

layout(location = 0) out vec4 interpolators[4];

vec4 LoadVector(uint word) {
  return uintBitsToFloat(uvec4(shared_memory[0].words[word], shared_memory[0].words[word + 1u],
                               shared_memory[0].words[word + 2u],
                               shared_memory[0].words[word + 3u]));
}

void main() {
  uint word = (0xF00000u >> 2u) + 20u * uint(gl_VertexIndex);
  gl_Position = LoadVector(word);
  for (uint i = 0u; i < 4u; ++i) {
    interpolators[i] = LoadVector(word + 4u * (i + 1u));
  }
}

#version 450
// Writes a pattern that depends on the invocation index and a push constant, so that a readback
// shows every word was written by the right invocation.

layout(local_size_x = 64) in;

layout(push_constant) uniform Constants {
  uint seed;
} constants;

layout(std430, binding = 0) writeonly buffer Output {
  uint words[];
} output_buffer;

void main() {
  uint index = gl_GlobalInvocationID.x;
  uint value = index * 2654435761u + constants.seed;
  output_buffer.words[index] = value ^ (value >> 13u);
}

#version 450
// The vertex stage before the fixed tessellation control stage: the patches carry no per-vertex
// data, only their number.

void main() {
  gl_Position = vec4(0.0);
}

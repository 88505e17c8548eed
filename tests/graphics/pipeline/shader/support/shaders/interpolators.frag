#version 450
// Colour targets 0-3 receive the interpolators at locations 0-3.

layout(location = 0) in vec4 interpolators[4];
layout(location = 0) out vec4 colors[4];

void main() {
  for (int i = 0; i < 4; ++i) {
    colors[i] = interpolators[i];
  }
}

#version 450
// Colour target 0 receives the interpolator at location 0.

layout(location = 0) in vec4 interpolator;
layout(location = 0) out vec4 color;

void main() {
  color = interpolator;
}

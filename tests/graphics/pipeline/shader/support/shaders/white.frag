#version 450
// Colour target 0 receives white wherever the primitive covers.

layout(location = 0) out vec4 color;

void main() {
  color = vec4(1.0);
}

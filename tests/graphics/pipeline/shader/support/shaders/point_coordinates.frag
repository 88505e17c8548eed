#version 450
// Colour target 0 receives the interpolator at location 0, target 1 the point coordinates at
// location 1 (z 0, w 1).

layout(location = 0) in vec4 interpolator;
layout(location = 1) in vec2 point_coordinates;
layout(location = 0) out vec4 color;
layout(location = 1) out vec4 coordinates;

void main() {
  color = interpolator;
  coordinates = vec4(point_coordinates, 0.0, 1.0);
}

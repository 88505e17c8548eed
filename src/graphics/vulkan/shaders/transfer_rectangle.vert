#version 450
// The vertices of the rectangles that ownership transfers draw, already in normalized device
// coordinates.

layout(location = 0) in vec2 qov_position;

void main() { gl_Position = vec4(qov_position, 0.0, 1.0); }

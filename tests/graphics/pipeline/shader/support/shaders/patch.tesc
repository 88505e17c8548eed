#version 450
// The fixed tessellation control stage of the domain shaders: one invocation per patch, which
// gives the control point indices of the patch (10 * (patch + 1) + 0, 1, 2 and 3) and the
// tessellation levels 1 everywhere except the first outer edge, which is split in two, so that
// the tessellator's vertices tell the coordinate components apart.

layout(vertices = 1) out;

layout(location = 0) patch out vec4 control_point_indices;

void main() {
  gl_TessLevelOuter[0] = 2.0;
  gl_TessLevelOuter[1] = 1.0;
  gl_TessLevelOuter[2] = 1.0;
  gl_TessLevelOuter[3] = 1.0;
  gl_TessLevelInner[0] = 1.0;
  gl_TessLevelInner[1] = 1.0;
  control_point_indices = vec4(10.0 * float(gl_PrimitiveID + 1)) + vec4(0.0, 1.0, 2.0, 3.0);
}

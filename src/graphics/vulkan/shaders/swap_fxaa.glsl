// FXAA over the swap's gamma-corrected picture, whose alpha holds each pixel's luma (the luma
// variants of the gamma shaders write it). Compiled at set-up with "#version 450" in front, and
// "#define QOV_FXAA_EXTREME" too for the extreme-quality form, which finds fainter edges and
// follows them further.

layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform QovApplyGammaRampConstants {
  uvec2 qov_fxaa_size;
  vec2 qov_fxaa_size_inv;
};
layout(set = 0, binding = 0) uniform sampler2D qov_fxaa_source;
layout(set = 1, binding = 0, rgb10_a2) uniform writeonly image2D qov_fxaa_dest;

const vec3 kLumaWeights = vec3(0.299, 0.587, 0.114);
const float kDirReduceMul = 0.125;
const float kDirReduceMin = 1.0 / 128.0;
#ifdef QOV_FXAA_EXTREME
const float kEdgeThreshold = 0.063;
const float kEdgeThresholdMin = 0.0312;
const float kSpanMax = 12.0;
#else
const float kEdgeThreshold = 0.166;
const float kEdgeThresholdMin = 0.0833;
const float kSpanMax = 8.0;
#endif

float SampleLuma(vec2 uv) {
  return textureLod(qov_fxaa_source, uv, 0.0).a;
}

vec3 SampleColor(vec2 uv) {
  return textureLod(qov_fxaa_source, uv, 0.0).rgb;
}

void main() {
  uvec2 pixel = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(pixel, qov_fxaa_size))) {
    return;
  }
  vec2 t = qov_fxaa_size_inv;
  vec2 uv = (vec2(pixel) + 0.5) * t;
  vec4 center = textureLod(qov_fxaa_source, uv, 0.0);
  float luma_m = center.a;
  float luma_nw = SampleLuma(uv + vec2(-t.x, -t.y));
  float luma_ne = SampleLuma(uv + vec2(t.x, -t.y));
  float luma_sw = SampleLuma(uv + vec2(-t.x, t.y));
  float luma_se = SampleLuma(uv + vec2(t.x, t.y));
  float luma_min = min(luma_m, min(min(luma_nw, luma_ne), min(luma_sw, luma_se)));
  float luma_max = max(luma_m, max(max(luma_nw, luma_ne), max(luma_sw, luma_se)));
  vec3 result = center.rgb;
  // Flat areas and faint edges keep their colour.
  if (luma_max - luma_min >= max(kEdgeThresholdMin, luma_max * kEdgeThreshold)) {
    // Across the edge: the luma gradient of the four diagonal neighbours, stretched so that its
    // shorter component is one texel, and limited to the span.
    vec2 dir = vec2(-((luma_nw + luma_ne) - (luma_sw + luma_se)),
                    (luma_nw + luma_sw) - (luma_ne + luma_se));
    float dir_reduce =
        max((luma_nw + luma_ne + luma_sw + luma_se) * (0.25 * kDirReduceMul), kDirReduceMin);
    float rcp_dir_min = 1.0 / (min(abs(dir.x), abs(dir.y)) + dir_reduce);
    dir = clamp(dir * rcp_dir_min, vec2(-kSpanMax), vec2(kSpanMax)) * t;
    vec3 rgb_a = 0.5 * (SampleColor(uv + dir * (1.0 / 3.0 - 0.5)) +
                        SampleColor(uv + dir * (2.0 / 3.0 - 0.5)));
    vec3 rgb_b =
        rgb_a * 0.5 + 0.25 * (SampleColor(uv + dir * -0.5) + SampleColor(uv + dir * 0.5));
    float luma_b = dot(rgb_b, kLumaWeights);
    // The wider blend crossed another edge when its luma leaves the neighbourhood's range.
    result = (luma_b < luma_min || luma_b > luma_max) ? rgb_a : rgb_b;
  }
  imageStore(qov_fxaa_dest, ivec2(pixel), vec4(result, 1.0));
}

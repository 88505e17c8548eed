#version 450

// The bilinear effect followed by ordered dithering toward 8 bits per channel: each pixel gets a
// threshold between -0.5 and +0.5 of an 8-bit step from a 16x16 matrix, a permutation of 0-255,
// indexed by its position in the output rectangle.

layout(push_constant) uniform PushConstants {
  layout(offset = 16) ivec2 output_offset;
  layout(offset = 24) vec2 output_size_inv;
} push_constants;

// The image and the immutable linear clamp-to-edge sampler of the presenter's descriptor set.
layout(set = 0, binding = 0) uniform texture2D guest_output;
layout(set = 0, binding = 1) uniform sampler guest_output_sampler;

layout(location = 0) out vec4 color;

// Rows top to bottom, columns left to right.
const uint kThresholds[256] = uint[256](
    62u, 185u, 238u, 26u, 211u, 88u, 197u, 37u, 216u, 161u, 207u, 23u, 166u, 109u, 200u, 35u,
    222u, 92u, 136u, 49u, 156u, 59u, 168u, 96u, 250u, 56u, 121u, 93u, 221u, 1u, 82u, 130u,
    174u, 42u, 199u, 108u, 242u, 18u, 224u, 125u, 179u, 8u, 147u, 192u, 51u, 139u, 235u, 24u,
    150u, 249u, 12u, 71u, 186u, 138u, 67u, 28u, 85u, 212u, 75u, 32u, 245u, 72u, 183u, 98u,
    58u, 118u, 143u, 220u, 89u, 115u, 232u, 194u, 154u, 114u, 231u, 170u, 123u, 155u, 20u, 217u,
    188u, 84u, 205u, 33u, 165u, 4u, 177u, 43u, 253u, 19u, 60u, 95u, 6u, 206u, 106u, 38u,
    234u, 7u, 175u, 68u, 246u, 53u, 103u, 134u, 79u, 204u, 132u, 225u, 191u, 65u, 254u, 162u,
    131u, 46u, 110u, 228u, 127u, 148u, 215u, 13u, 160u, 50u, 178u, 40u, 145u, 31u, 119u, 77u,
    213u, 153u, 190u, 97u, 27u, 195u, 83u, 237u, 193u, 100u, 244u, 112u, 87u, 236u, 182u, 15u,
    57u, 243u, 76u, 11u, 172u, 63u, 41u, 116u, 29u, 149u, 0u, 171u, 22u, 203u, 157u, 99u,
    140u, 30u, 202u, 133u, 251u, 219u, 164u, 135u, 210u, 90u, 64u, 214u, 142u, 78u, 39u, 223u,
    184u, 104u, 163u, 54u, 111u, 91u, 9u, 240u, 52u, 176u, 230u, 120u, 48u, 247u, 129u, 2u,
    241u, 81u, 229u, 16u, 208u, 141u, 196u, 80u, 21u, 107u, 159u, 10u, 189u, 105u, 173u, 61u,
    25u, 126u, 44u, 180u, 69u, 34u, 167u, 122u, 187u, 255u, 36u, 86u, 226u, 74u, 209u, 144u,
    227u, 201u, 151u, 102u, 252u, 218u, 55u, 233u, 70u, 137u, 198u, 124u, 146u, 17u, 45u, 94u,
    117u, 5u, 73u, 169u, 128u, 3u, 113u, 152u, 14u, 101u, 47u, 239u, 66u, 181u, 248u, 158u);

void main() {
  uvec2 position = uvec2(ivec2(gl_FragCoord.xy) - push_constants.output_offset);
  vec2 coordinates = (vec2(position) + 0.5) * push_constants.output_size_inv;
  vec3 rgb = textureLod(sampler2D(guest_output, guest_output_sampler), coordinates, 0.0).rgb;
  uint rank = kThresholds[(position.y & 15u) * 16u + (position.x & 15u)];
  float threshold = ((float(rank) + 0.5) / 256.0 - 0.5) / 255.0;
  color = vec4(clamp(rgb + threshold, 0.0, 1.0), 1.0);
}

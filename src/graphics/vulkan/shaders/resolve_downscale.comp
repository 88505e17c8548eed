#version 450
// Resolved data brought down to one sample a pixel for read-back on the CPU: the source holds
// scale x times scale y samples of each pixel side by side (the resolution-scaled resolve
// output), the destination one pixel for each. A workgroup does one row of 1024 pixels, one
// invocation a pixel; it takes the centre sample of each pixel's block when asked, else the
// first. Pixels narrower than a word are merged into their destination word in shared memory, so
// that each word is written once, by its first pixel. The source offset is a multiple of the
// pixel size, and of 4 for 8-byte pixels.

layout(local_size_x = 32, local_size_y = 32, local_size_z = 1) in;

layout(push_constant) uniform QovResolveDownscaleConstants {
  uint qov_downscale_scale_x;
  uint qov_downscale_scale_y;
  // 0 to 3: 1, 2, 4 or 8 bytes a pixel.
  uint qov_downscale_bpp_log2;
  uint qov_downscale_row_count;
  uint qov_downscale_source_offset;
  uint qov_downscale_center_sample;
};

layout(set = 0, binding = 0, std430) readonly buffer QovDownscaleSource {
  uint qov_downscale_source[];
};
layout(set = 0, binding = 1, std430) writeonly buffer QovDownscaleDest {
  uint qov_downscale_dest[];
};

// One word for each 4-byte destination word of a row of 1-byte or 2-byte pixels.
shared uint row_words[512];

void main() {
  uint row = gl_WorkGroupID.x;
  if (row >= qov_downscale_row_count) {
    return;
  }
  uint pixel = gl_LocalInvocationIndex;
  uint bpp_log2 = qov_downscale_bpp_log2;
  uint bpp = 1u << bpp_log2;
  uint samples = qov_downscale_scale_x * qov_downscale_scale_y;
  uint sample_index = 0u;
  if (qov_downscale_center_sample != 0u && samples > 1u) {
    sample_index = (qov_downscale_scale_x >> 1u) +
                   (qov_downscale_scale_y >> 1u) * qov_downscale_scale_x;
  }
  uint source_byte = qov_downscale_source_offset + row * 1024u * bpp * samples +
                     pixel * bpp * samples + sample_index * bpp;
  uint dest_byte = (row * 1024u + pixel) * bpp;
  if (bpp_log2 >= 2u) {
    qov_downscale_dest[dest_byte >> 2u] = qov_downscale_source[source_byte >> 2u];
    if (bpp_log2 == 3u) {
      qov_downscale_dest[(dest_byte >> 2u) + 1u] = qov_downscale_source[(source_byte >> 2u) + 1u];
    }
    return;
  }
  uint mask = (1u << (bpp * 8u)) - 1u;
  uint value = (qov_downscale_source[source_byte >> 2u] >> ((source_byte & 3u) * 8u)) & mask;
  uint shifted = value << ((dest_byte & 3u) * 8u);
  uint word = (pixel * bpp) >> 2u;
  bool first_in_word = (dest_byte & 3u) == 0u;
  barrier();
  if (first_in_word) {
    row_words[word] = shifted;
  }
  barrier();
  if (!first_in_word) {
    atomicOr(row_words[word], shifted);
  }
  barrier();
  if (first_in_word) {
    qov_downscale_dest[dest_byte >> 2u] = row_words[word];
  }
}

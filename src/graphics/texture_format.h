#pragma once

// The static table of the 64 guest texture formats: block size, bits per pixel and kind.

#include <cstdint>

#include "graphics/xenos.h"

namespace qov::graphics {

enum class TextureFormatKind : uint32_t {
  kUncompressed = 0,
  // The 1-bit, EDRAM, depth, expanded, MPEG and interlaced formats, the 32-bit integer formats
  // and k_32_32_32_FLOAT.
  kSpecial = 1,
  // Block-compressed and packed formats: every format with blocks wider than one texel, and
  // k_32_AS_8_8_INTERLACED.
  kCompressed = 2,
};

struct TextureFormatInfo {
  xenos::TextureFormat format;
  const char* name;  // The enumerator's name ("k_DXT1").
  TextureFormatKind kind;
  uint32_t block_width;   // Texels.
  uint32_t block_height;  // Texels.
  uint32_t bits_per_pixel;

  // Bytes of one block, rounded down: 0 for the two 1-bit formats, 16 for the block-compressed
  // 4x4 formats of 8 bits per pixel and for the 128-bit formats.
  constexpr uint32_t bytes_per_block() const {
    return block_width * block_height * bits_per_pixel / 8;
  }

  // The row of a format. Only the low 6 bits count (the fetch constant's field is 6 bits wide),
  // so any value reads a row.
  static const TextureFormatInfo& Get(uint32_t format);
  static const TextureFormatInfo& Get(xenos::TextureFormat format) {
    return Get(static_cast<uint32_t>(format));
  }
};

}  // namespace qov::graphics

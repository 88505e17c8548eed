#pragma once

// The sample title's picture (sample_picture.h) as the binary PPM that a replay writes: its
// top-left `width` x `height` texels, red, green and blue.

#include <cstdint>
#include <string>

#include "sample_picture.h"

namespace qov::testing {

inline std::string PicturePpm(uint32_t width, uint32_t height) {
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t texel = sample::PictureTexel(x, y);
      ppm.push_back(static_cast<char>(texel & 0xFF));
      ppm.push_back(static_cast<char>((texel >> 8) & 0xFF));
      ppm.push_back(static_cast<char>((texel >> 16) & 0xFF));
    }
  }
  return ppm;
}

}  // namespace qov::testing

#pragma once

// The sample title's render client (kAudioClientRoad) and what SDL's disk driver writes of it:
// the pattern the title's callback renders, and the driver's file read back as floats.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_folder.h"

namespace qov::testing {

// Plane k, sample i of frame n is base k + ((n x 256 + i) mod 65,536) / 262,144, computed as the
// title's single-precision arithmetic does: a ramp that wraps, from 0.1 up to below 0.85.
inline float RenderPatternSample(uint32_t frame, uint32_t plane, uint32_t sample) {
  constexpr float kScale = 1.0f / 262144.0f;
  constexpr std::array<float, 6> kBases = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const uint32_t step = (frame * 256 + sample) & 0xFFFF;
  const float product = static_cast<float>(static_cast<double>(step) * kScale);
  return static_cast<float>(static_cast<double>(product) + static_cast<double>(kBases[plane]));
}

// True when every sample lies within full scale (-1 to 1): what a device plays unclipped.
inline bool WithinFullScale(const std::vector<float>& samples, float* worst = nullptr) {
  float largest = 0.0f;
  for (float v : samples)
    largest = std::max(largest, v < 0 ? -v : v);
  if (worst != nullptr)
    *worst = largest;
  return largest <= 1.0f;
}

// The disk driver's file as the host floats it holds (six interleaved channels).
inline std::vector<float> ReadFloatFile(const std::filesystem::path& path) {
  const std::string bytes = test::ReadWholeFile(path);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

}  // namespace qov::testing

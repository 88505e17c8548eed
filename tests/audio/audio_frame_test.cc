// The guest frame's conversions against plain per-sample references: the six-channel interleave,
// the stereo down-mix (its order of float operations included) and the silence test.

#include "audio/audio_frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qov::audio {
namespace {

// A guest frame of host floats, stored big-endian.
struct GuestFrame {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kAudioFrameSize + 1);
  // The conversions take unaligned frames: the frame starts one byte into the buffer.
  uint8_t* data() { return bytes.data() + 1; }
  void Set(uint32_t plane, uint32_t sample, float value) {
    const uint32_t word = __builtin_bswap32(std::bit_cast<uint32_t>(value));
    std::memcpy(data() + (plane * kAudioFrameSamples + sample) * 4, &word, 4);
  }
  float Get(uint32_t plane, uint32_t sample) {
    uint32_t word;
    std::memcpy(&word, data() + (plane * kAudioFrameSamples + sample) * 4, 4);
    return std::bit_cast<float>(__builtin_bswap32(word));
  }
};

GuestFrame RandomFrame(uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  GuestFrame frame;
  for (uint32_t k = 0; k < kAudioFrameChannels; ++k) {
    for (uint32_t i = 0; i < kAudioFrameSamples; ++i)
      frame.Set(k, i, value(random));
  }
  // Values whose bytes a wrong swap or lane order would give away.
  frame.Set(0, 0, -0.0f);
  frame.Set(3, 255, std::numeric_limits<float>::denorm_min());
  frame.Set(5, 7, std::numeric_limits<float>::infinity());
  return frame;
}

bool SameBits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

TEST(AudioFrameTest, SixChannelsInterleaveEveryPlaneInOrder) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    GuestFrame frame = RandomFrame(seed);
    std::vector<float> out(kAudioFrameChannels * kAudioFrameSamples + 1, 99.0f);
    // Unaligned output too.
    ConvertFrameToSixChannels(frame.data(), out.data() + 1);
    EXPECT_EQ(out[0], 99.0f);
    for (uint32_t i = 0; i < kAudioFrameSamples; ++i) {
      for (uint32_t k = 0; k < kAudioFrameChannels; ++k) {
        ASSERT_TRUE(SameBits(out[1 + i * 6 + k], frame.Get(k, i)))
            << "seed " << seed << " frame " << i << " channel " << k;
      }
    }
  }
}

TEST(AudioFrameTest, StereoDownMixAddsInItsOrderAndDropsPlaneThree) {
  GuestFrame frame = RandomFrame(7);
  std::vector<float> out(2 * kAudioFrameSamples);
  DownmixFrameToStereo(frame.data(), out.data());
  for (uint32_t i = 0; i < kAudioFrameSamples; ++i) {
    // Each step its own float operation: (p0 + p4) + 0.5 p2, then times the gain.
    volatile float centre = 0.5f * frame.Get(2, i);
    volatile float left_sum = frame.Get(0, i) + frame.Get(4, i);
    volatile float left_total = left_sum + centre;
    volatile float right_sum = frame.Get(1, i) + frame.Get(5, i);
    volatile float right_total = right_sum + centre;
    const float left = left_total * kDownmixGain;
    const float right = right_total * kDownmixGain;
    ASSERT_TRUE(SameBits(out[2 * i], left)) << i;
    ASSERT_TRUE(SameBits(out[2 * i + 1], right)) << i;
  }

  // Planes 0, 1, 2, 4 and 5 at 1.0 and plane 3 at 5.0: 2.5 x 0.4 is 1.0 on both sides.
  GuestFrame ones;
  for (uint32_t k = 0; k < kAudioFrameChannels; ++k) {
    for (uint32_t i = 0; i < kAudioFrameSamples; ++i)
      ones.Set(k, i, k == 3 ? 5.0f : 1.0f);
  }
  DownmixFrameToStereo(ones.data(), out.data());
  for (float v : out)
    ASSERT_EQ(v, 1.0f);
}

TEST(AudioFrameTest, SilenceIsEveryValueEqualToZero) {
  struct Case {
    const char* what;
    uint32_t plane, sample;
    float value;
    bool silent;
  };
  const Case cases[] = {
      {"all zero", 0, 0, 0.0f, true},
      {"negative zero", 2, 100, -0.0f, true},
      {"the last value", 5, 255, 1e-30f, false},
      {"the first value", 0, 0, -1.0f, false},
      {"a NaN", 4, 3, std::numeric_limits<float>::quiet_NaN(), false},
      {"a denormal", 1, 128, std::numeric_limits<float>::denorm_min(), false},
  };
  for (const Case& c : cases) {
    GuestFrame frame;
    frame.Set(c.plane, c.sample, c.value);
    EXPECT_EQ(IsSilentFrame(frame.data()), c.silent) << c.what;
  }
}

}  // namespace
}  // namespace qov::audio
